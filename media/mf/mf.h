// The one door to the camera: the list of capture devices and their names, opening one for
// a quality tier in the mode the capture plan chooses, reading tight NV12 cut to 4:3, and
// the camera's own zoom and focus. Also the failure texts every camera and codec call uses.
//
// Thread model: a Camera belongs to the thread that opened it; `cameras` and
// `camera_present` may run on any thread, also while a camera is open.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/video_policy/video_policy.h"
#include "util/error.h"

namespace media::mf {

inline constexpr uint32_t kNotFound = 0xc00d36d5;          // "no camera"
inline constexpr uint32_t kInvalidMediaType = 0xc00d36b4;  // "no camera mode", "no I420 out"

enum class Failure { NoCamera, NoMode, Stopped, System, Codec };
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

// "message (0x…)": the code's 32-bit pattern in lower-case hexadecimal.
std::string failed(std::string_view message, int64_t code);
// The errno's text with the errno in hexadecimal.
Error system_error(int err);

// Nothing to start on Linux: kept so a thread that uses a camera or codec says so.
class Mf {
 public:
  static Result<Mf> start() { return Mf{}; }
};

// One capture device of the list, in the system's order.
struct Device {
  size_t index = 0;
  std::string name;
};
// The capture devices; a failure to list them is kept apart from an empty list.
Result<std::vector<Device>> devices();
// The device's name; the empty text when it has none.
std::string name_of(const Device& device);
// The names of `devices`; empty on any failure.
std::vector<std::string> cameras();
bool camera_present();

enum class LensControl { Zoom, Focus };

struct ControlRange {
  int32_t min = 0;
  int32_t max = 0;
  int32_t step = 1;
  int32_t default_value = 0;
  bool automatic = false;
  bool operator==(const ControlRange&) const = default;
};

struct CameraFrame {
  std::vector<uint8_t> data;  // tight NV12 of width × height
  int64_t time = 0;           // capture time in 100-nanosecond units
  uint32_t width = 0;
  uint32_t height = 0;
};

class Source;

class Camera {
 public:
  // The camera chosen in the settings, or the first.
  static Result<Camera> open(const video_policy::Tier& tier);
  // The first device named `name` exactly; the first device when none matches.
  static Result<Camera> open_named(const video_policy::Tier& tier,
                                   const std::optional<std::string>& name);

  Camera(Camera&&) noexcept;
  Camera& operator=(Camera&&) noexcept;
  ~Camera();

  // Blocks until a frame arrives; nothing when this one is missing or short.
  Result<std::optional<CameraFrame>> read();
  std::optional<ControlRange> range(LensControl control);
  bool set(LensControl control, int32_t value);
  bool automatic(LensControl control);

  const std::string& name() const { return name_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t crop_width() const { return crop_width_; }
  uint32_t crop_height() const { return crop_height_; }

 private:
  Camera() = default;
  std::string name_;
  std::unique_ptr<Source> source_;
  uint32_t width_ = 0, height_ = 0, crop_width_ = 0, crop_height_ = 0;
};

// The centred 4:3 cut of tight-or-strided NV12 `buffer` of width × height (the stride
// follows from the length); nothing for a buffer shorter than the frame or height 0.
std::optional<std::vector<uint8_t>> crop_nv12(std::span<const uint8_t> buffer, uint32_t width,
                                              uint32_t height, uint32_t crop_width,
                                              uint32_t crop_height);

}  // namespace media::mf
