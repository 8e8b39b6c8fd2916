/*
 * Plays a scripted camera behind the same interfaces as a real one. The back end's `open` marks a
 * device as held and returns a source with its own copy of the script; destroying the source
 * releases the device. Sources write what they are asked to do into the back end's shared record,
 * under its mutex. `start` must come before `read`, as it fixes the delivered size, the rate and
 * the time origin that frames are made from.
 */
#include "media/mf/synthetic.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "media/video/i420.h"

namespace media::mf {

namespace {

// Undoes `fourcc`: the first character sits in the lowest byte.
std::string format_name(uint32_t f) {
  return {char(f & 0xFF), char(f >> 8 & 0xFF), char(f >> 16 & 0xFF), char(f >> 24 & 0xFF)};
}
const char* control_name(LensControl c) { return c == LensControl::Zoom ? "zoom" : "focus"; }

}  // namespace

class SyntheticSource : public Source {
 public:
  SyntheticSource(std::shared_ptr<SyntheticBackend> owner, size_t index)
      : owner_(std::move(owner)), index_(index), device_(owner_->devices_[index]) {}
  ~SyntheticSource() override {
    std::lock_guard lock(owner_->mu_);
    owner_->held_[index_] = false;
    // Written directly, since `record` would lock the mutex already held here.
    owner_->calls_.push_back("close " + device_.name);
  }

  std::vector<NativeMode> modes() override { return device_.modes; }

  Result<Size> start(const NativeMode& mode, uint32_t width, uint32_t height,
                     uint32_t fps) override {
    size_ = device_.delivers.value_or(Size{width, height});
    // A rate of 0 becomes 1 because `read` divides by it.
    fps_ = device_.delivers_fps.value_or(fps ? fps : 1);
    started_ = std::chrono::steady_clock::now();
    owner_->record("start " + format_name(mode.format) + " " + std::to_string(mode.width) + "x" +
                   std::to_string(mode.height) + "@" + std::to_string(mode.fps) + " -> " +
                   std::to_string(size_.width) + "x" + std::to_string(size_.height));
    return size_;
  }

  Result<std::optional<Sample>> read() override {
    if (device_.stops_after && frames_ >= *device_.stops_after)
      return std::unexpected(Error{Failure::Stopped, "the camera stopped"});
    // Paced, the frame is drawn before its time and handed over at it, as a device's is.
    const auto due = started_ + std::chrono::microseconds(int64_t(frames_) * 1000000 / fps_);
    // Stays empty when there is no clip and I420 can't make a picture of this size; `black` serves
    // only as that test.
    std::vector<uint8_t> tight;
    if (!device_.clip.empty()) {
      tight = device_.clip[frames_ % device_.clip.size()];
    } else if (video::I420::black(size_.width, size_.height)) {
      tight = video::test_pattern(size_.width, size_.height, uint32_t(frames_)).to_nv12();
    }
    Sample s;
    // Counted from the frame number, not the clock, so tests get exact times. Multiplying first
    // keeps rounding from adding up: at 24 fps frame 3 is at 1250000, not 3 * 416666.
    s.time = int64_t(frames_) * 10000000 / fps_;
    ++frames_;
    const uint64_t w = size_.width, rows = uint64_t{size_.height} * 3 / 2;
    const uint64_t stride = w + device_.row_padding;
    // Copying rows from a short clip would read past its end, so it goes out unpadded and the
    // caller sees the truncated frame.
    if (tight.size() < w * rows) {  // short: as given
      s.nv12 = std::move(tight);
    } else {
      s.nv12.assign(stride * rows, 0);
      for (uint64_t r = 0; r < rows; ++r)
        std::memcpy(s.nv12.data() + r * stride, tight.data() + r * w, w);
    }
    // The wait is until a fixed time, not for a length, so drawing time does not slow the rate and
    // a late reader is served at once.
    if (device_.paced) std::this_thread::sleep_until(due);
    return s;
  }

  std::optional<RawRange> control_range(LensControl c) override {
    const auto it = device_.controls.find(c);
    if (it == device_.controls.end()) return std::nullopt;
    return it->second;
  }
  bool control_set(LensControl c, int32_t value) override {
    // The value is recorded unclamped, so a test sees exactly what the door sent.
    owner_->record(std::string("set ") + control_name(c) + " " + std::to_string(value));
    return true;
  }
  bool control_auto(LensControl c) override {
    owner_->record(std::string("auto ") + control_name(c));
    return true;
  }

 private:
  // Keeps the back end alive as long as the source, whose destructor still needs its mutex and
  // lists.
  std::shared_ptr<SyntheticBackend> owner_;
  size_t index_;
  SyntheticDevice device_;
  Size size_;
  uint32_t fps_ = 1;
  size_t frames_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// `held_` takes its size from `devices_`, not from the parameter, which has been moved from by
// then. This relies on `devices_` being declared first.
SyntheticBackend::SyntheticBackend(std::vector<SyntheticDevice> devices)
    : devices_(std::move(devices)), held_(devices_.size(), false) {}

Result<std::vector<std::string>> SyntheticBackend::names() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& d : devices_) out.push_back(d.name);
  return out;
}

Result<std::unique_ptr<Source>> SyntheticBackend::open(size_t index) {
  {
    // The test and the setting of `held_` share one lock, so of two threads opening the same
    // device just one gets it and the other gets EBUSY.
    std::lock_guard lock(mu_);
    if (index >= devices_.size()) return std::unexpected(system_error(ENODEV));
    if (held_[index]) return std::unexpected(system_error(EBUSY));
    held_[index] = true;
    calls_.push_back("open " + devices_[index].name);
  }
  // `shared_from_this` needs the back end to be owned by a shared_ptr already, as `make_shared` in
  // the tests provides.
  return std::make_unique<SyntheticSource>(shared_from_this(), index);
}

std::vector<std::string> SyntheticBackend::calls() const {
  // Returns a copy, so the caller can walk the list while sources go on recording.
  std::lock_guard lock(mu_);
  return calls_;
}

void SyntheticBackend::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

}  // namespace media::mf
