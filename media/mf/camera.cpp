/*
 * Opens a camera through a replaceable backend and turns its buffers into tightly packed, cropped
 * NV12 frames. Camera::open_named picks a device, reduces its modes to one per size and rate, lets
 * the video policy plan the capture and then fixes the crop from the size the source really
 * delivers. Camera::read applies that crop to each sample. Lens controls go through Camera::range,
 * so setting a value and switching to automatic obey the same checks.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "media/devices/devices.h"
#include "media/mf/mf.h"
#include "media/mf/seam.h"
#include "media/mf/v4l2.h"

namespace media::mf {

namespace {

std::mutex backend_mu;
std::shared_ptr<Backend> installed;

Error own_error(Failure kind, std::string_view message, uint32_t code) {
  return {kind, failed(message, code)};
}

}  // namespace

std::string failed(std::string_view message, int64_t code) {
  char hex[16];
  // The cast prints a negative code as its 32-bit pattern, so −1 becomes ffffffff; eight digits
  // fit the buffer.
  std::snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(code));
  return std::string(message) + " (0x" + hex + ")";
}

Error system_error(int err) {
  char buf[128];
  // This form of strerror_r may return a static string and leave buf unused, so only the returned
  // pointer is read.
  const char* text = strerror_r(err, buf, sizeof buf);
  return {Failure::System, failed(text, err)};
}

void install_backend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(backend_mu);
  installed = std::move(b);
}

// Creating the default under the lock gives concurrent first callers the same backend. The shared
// pointer keeps it alive for its holder even if another is installed meanwhile; installing null
// makes the next call create the default again.
std::shared_ptr<Backend> backend() {
  std::lock_guard lock(backend_mu);
  if (!installed) installed = v4l2_backend(system_device_files());
  return installed;
}

Result<std::vector<Device>> devices() {
  auto names = backend()->names();
  if (!names) return std::unexpected(names.error());
  std::vector<Device> out;
  for (size_t i = 0; i < names->size(); ++i) out.push_back({i, std::move((*names)[i])});
  return out;
}

std::string name_of(const Device& device) { return device.name; }

std::vector<std::string> cameras() {
  std::vector<std::string> out;
  if (auto list = devices())
    for (const auto& d : *list) out.push_back(name_of(d));
  return out;
}

bool camera_present() {
  auto list = devices();
  return list && !list->empty();
}

int preference(uint32_t format) {
  if (format == kNv12) return 0;
  if (format == kYuyv) return 1;
  return 2;
}

void add_mode(std::vector<NativeMode>& modes, const NativeMode& mode) {
  if (mode.height == 0 || mode.width == 0) return;
  for (auto& m : modes) {
    if (m.width == mode.width && m.height == mode.height && m.fps == mode.fps) {
      // Replacing in place keeps the list's order: NV12 at 640 × 480 and 30 fps takes the slot of
      // an equal YUYV mode. On equal preference the earlier mode stays.
      if (preference(mode.format) < preference(m.format)) m = mode;
      return;
    }
  }
  modes.push_back(mode);
}

std::optional<std::vector<uint8_t>> crop_nv12(std::span<const uint8_t> buffer, uint32_t width,
                                              uint32_t height, uint32_t crop_width,
                                              uint32_t crop_height) {
  const uint64_t len = buffer.size();
  if (height == 0 || crop_width > width || crop_height > height || crop_width % 2 ||
      crop_height % 2 || len < uint64_t{width} * height * 3 / 2)
    return std::nullopt;
  // The row length is derived from the buffer's size, since rows may be padded: 506880 bytes at
  // height 480 give 337920 / 480 = 704, even if the width is 640.
  const uint64_t stride = (len * 2 / 3) / height;
  // Both offsets are rounded down to even, so the crop starts on a U sample and on a whole chroma
  // row. A margin of 6 pixels gives 2, not 3.
  const uint64_t x0 = ((width - crop_width) / 2) & ~1u;
  const uint64_t y0 = ((height - crop_height) / 4) * 2;
  std::vector<uint8_t> out(uint64_t{crop_width} * crop_height * 3 / 2);
  uint8_t* to = out.data();
  for (uint64_t r = 0; r < crop_height; ++r, to += crop_width)
    std::memcpy(to, buffer.data() + (y0 + r) * stride + x0, crop_width);
  // Chroma has half the rows, hence y0 / 2, but a UV pair spans two pixels in two bytes, so x0
  // applies unchanged.
  const uint64_t chroma = stride * (height + y0 / 2) + x0;
  for (uint64_t r = 0; r < crop_height / 2; ++r, to += crop_width)
    std::memcpy(to, buffer.data() + chroma + r * stride, crop_width);
  return out;
}

Camera::Camera(Camera&&) noexcept = default;
Camera& Camera::operator=(Camera&&) noexcept = default;
Camera::~Camera() = default;

Result<Camera> Camera::open(const video_policy::Tier& tier) {
  return open_named(tier, devices::camera());
}

Result<Camera> Camera::open_named(const video_policy::Tier& tier,
                                  const std::optional<std::string>& name) {
  auto b = backend();
  auto names = b->names();
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return std::unexpected(own_error(Failure::NoCamera, "no camera", kNotFound));
  // Falls back to the first camera when pick yields no index; the list is known not to be empty
  // here.
  const size_t index = devices::pick(*names, name).value_or(0);
  auto source = b->open(index);
  if (!source) return std::unexpected(source.error());

  std::vector<NativeMode> modes;
  for (const auto& m : (*source)->modes()) add_mode(modes, m);
  std::vector<video_policy::CameraMode> triples;
  // Built in the order of modes, so the plan's index is valid for both lists.
  for (const auto& m : modes) triples.push_back({m.width, m.height, m.fps});
  const auto plan = video_policy::capture_plan(tier, triples);
  if (!plan) return std::unexpected(own_error(Failure::NoMode, "no camera mode", kInvalidMediaType));

  auto delivered = (*source)->start(modes[plan->index], plan->width, plan->height, tier.fps);
  if (!delivered) return std::unexpected(delivered.error());

  Camera c;
  c.name_ = (*names)[index];
  c.source_ = std::move(*source);
  c.width_ = delivered->width;
  c.height_ = delivered->height;
  // The planned crop holds only for the planned size. For another size the largest even 4:3 area
  // is taken: 1280 × 720 gives 960 × 720, and 720 × 1280 gives 720 × 540.
  if (c.width_ == plan->width && c.height_ == plan->height) {
    c.crop_width_ = plan->crop_width;
    c.crop_height_ = plan->crop_height;
  } else if (uint64_t{c.width_} * 3 < uint64_t{c.height_} * 4) {
    c.crop_width_ = c.width_ & ~1u;
    c.crop_height_ = static_cast<uint32_t>(uint64_t{c.width_} * 3 / 4) & ~1u;
  } else {
    c.crop_width_ = static_cast<uint32_t>(uint64_t{c.height_} * 4 / 3) & ~1u;
    c.crop_height_ = c.height_ & ~1u;
  }
  return c;
}

// An empty optional means no frame this time, either because the source had none or because the
// buffer was too short to crop; only a source failure is an error.
Result<std::optional<CameraFrame>> Camera::read() {
  auto sample = source_->read();
  if (!sample) return std::unexpected(sample.error());
  if (!*sample) return std::nullopt;
  auto cut = crop_nv12((*sample)->nv12, width_, height_, crop_width_, crop_height_);
  if (!cut) return std::nullopt;
  return CameraFrame{std::move(*cut), (*sample)->time, crop_width_, crop_height_};
}

std::optional<ControlRange> Camera::range(LensControl control) {
  const auto raw = source_->control_range(control);
  // A range with a single value offers nothing to adjust and counts as absent. Requiring min below
  // max also meets the precondition of std::clamp in set.
  if (!raw || raw->min >= raw->max) return std::nullopt;
  return ControlRange{raw->min, raw->max, std::max(raw->step, 1), raw->default_value,
                      raw->automatic};
}

bool Camera::set(LensControl control, int32_t value) {
  const auto r = range(control);
  if (!r) return false;
  return source_->control_set(control, std::clamp(value, r->min, r->max));
}

bool Camera::automatic(LensControl control) {
  const auto r = range(control);
  if (!r || !r->automatic) return false;
  return source_->control_auto(control);
}

}  // namespace media::mf
