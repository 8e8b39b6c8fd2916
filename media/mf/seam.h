// The seam between the camera door and its back ends: V4L2 in the program, the synthetic
// camera in tests (installed with `install_backend`, which only tests call).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/mf/mf.h"

namespace media::mf {

// Pixel formats a device may offer, as V4L2 four-character codes.
inline constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}
inline constexpr uint32_t kNv12 = fourcc('N', 'V', '1', '2');
inline constexpr uint32_t kYuyv = fourcc('Y', 'U', 'Y', 'V');
inline constexpr uint32_t kMjpeg = fourcc('M', 'J', 'P', 'G');

struct NativeMode {
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool operator==(const NativeMode&) const = default;
};

// NV12 0, YUYV 1, any other 2: lower is better.
int preference(uint32_t format);
// Appends `mode` unless the list holds its size and rate; then it takes that entry's place
// only when its format is preferred. A mode of height 0 is no mode.
void add_mode(std::vector<NativeMode>& modes, const NativeMode& mode);

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
};
struct Sample {
  std::vector<uint8_t> nv12;  // of the delivered size; rows may be padded
  int64_t time = 0;           // 100-nanosecond units
};
struct RawRange {
  int32_t min = 0, max = 0, step = 0, default_value = 0;
  bool automatic = false;
};

// One opened device. Thread model: the opening thread only.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::vector<NativeMode> modes() = 0;
  // Starts capture in `mode`, delivering NV12 scaled to width × height where the device
  // gives the mode's size; answers the size actually delivered.
  virtual Result<Size> start(const NativeMode& mode, uint32_t width, uint32_t height,
                             uint32_t fps) = 0;
  virtual Result<std::optional<Sample>> read() = 0;
  virtual std::optional<RawRange> control_range(LensControl control) = 0;
  virtual bool control_set(LensControl control, int32_t value) = 0;
  virtual bool control_auto(LensControl control) = 0;
};

// Thread model: any thread (the list and opening may run at the same time).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::vector<std::string>> names() = 0;
  virtual Result<std::unique_ptr<Source>> open(size_t index) = 0;
};

// Replaces the back end every later call uses; nullptr brings back V4L2.
void install_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();

}  // namespace media::mf
