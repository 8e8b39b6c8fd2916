// A camera this machine does not have: scripted names, modes and controls, frames from the
// moving test pattern or a given NV12 clip, and every call to it recorded. A device already
// held refuses a second open as V4L2 does (EBUSY). Installed with `install_backend`.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/mf/seam.h"

namespace media::mf {

struct SyntheticDevice {
  std::string name;
  std::vector<NativeMode> modes;
  std::optional<Size> delivers;            // a device that ignores the asked size
  std::optional<uint32_t> delivers_fps;    // a device that ignores the asked rate
  uint32_t row_padding = 0;                // bytes after each row of both planes
  std::vector<std::vector<uint8_t>> clip;  // tight NV12 of the delivered size, looped
  std::map<LensControl, RawRange> controls;
  std::optional<size_t> stops_after;  // frames before "the camera stopped"
  // Each read waits for the frame's time at the started rate, as a device's does; unpaced,
  // a reader loops as fast as the pattern is drawn.
  bool paced = false;
};

// Thread model: any thread; `mu_` guards the devices' state and the record.
class SyntheticBackend : public Backend, public std::enable_shared_from_this<SyntheticBackend> {
 public:
  explicit SyntheticBackend(std::vector<SyntheticDevice> devices);
  Result<std::vector<std::string>> names() override;
  Result<std::unique_ptr<Source>> open(size_t index) override;
  // "start NV12 640x480@30 -> 640x480", "set zoom 5", "auto focus", "close <name>".
  std::vector<std::string> calls() const;

 private:
  friend class SyntheticSource;
  void record(std::string call);
  mutable std::mutex mu_;
  std::vector<SyntheticDevice> devices_;
  std::vector<bool> held_;
  std::vector<std::string> calls_;
};

}  // namespace media::mf
