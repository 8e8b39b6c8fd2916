/*
 * Runs a camera for one call: capture_loop() opens it through begin() and repeats turn() until the
 * stop flag is set or the camera is lost. A turn takes one snapshot of the lens values, reads a
 * frame and shows it before asking whether the call wants video, so the preview goes on without
 * sending. Only frames that pass the pacing reach the tier choice and the encoder. Wherever the
 * encoder is dropped, the next frame sent makes a new one and starts with a key frame.
 */
#include "app/video/capture.h"

#include <algorithm>
#include <chrono>

#include "app/video/state.h"
#include "media/devices/devices.h"
#include "media/lens/lens.h"
#include "media/video/i420.h"

namespace quindrel_desktop::video {

namespace {

using namespace std::chrono_literals;
namespace policy = media::video_policy;
using media::mf::LensControl;

constexpr auto kRateStep = 500ms;
constexpr int64_t kPacingAllowanceMs = 3;

int64_t ms_between(nq::util::TimePoint from, nq::util::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

// Asks the camera before taking the lock, so no device call runs while FOUND is held.
void found(media::mf::Camera& camera) {
  const auto range = camera.range(LensControl::Focus);
  const auto names = media::mf::cameras();
  auto f = lock(FOUND);
  f->focus_range = range
                       ? std::optional<FocusRange>(FocusRange{range->min, range->max, range->step})
                       : std::nullopt;
  f->cameras = uint32_t(names.size());
}

CaptureLoop::CaptureLoop(std::shared_ptr<CallPort> call, bool data_saver,
                         const nq::util::Clock& clock)
    : call_(std::move(call)),
      data_saver_(data_saver),
      clock_(clock),
      tier_(data_saver ? policy::low() : policy::medium()) {}

bool CaptureLoop::begin() {
  auto cam = media::mf::Camera::open(tier_);
  if (!cam) return false;
  camera_.emplace(std::move(*cam));
  found(*camera_);
  {
    // Switches and taps counted before the camera opened are taken as seen, so turn() does not act
    // on them.
    auto lens = lock(LENS);
    seen_switches_ = lens->switches;
    seen_taps_ = lens->taps;
    seen_focus_ = lens->focus;
    manual_focus_ = lens->focus.has_value();
  }
  tier_since_ = rate_since_ = start_ = clock_.now();
  return true;
}

// tier_since_ restarts even when the new tier is refused, so the time held counts from zero again.
// After false, camera_ is empty and turn() must not be called.
bool CaptureLoop::change_tier(const policy::Tier& next) {
  const policy::Tier old = tier_;
  tier_ = next;
  tier_since_ = clock_.now();
  encoder_.reset();
  // The device refuses a second open while held: release it before opening it again.
  const std::string name = camera_->name();
  camera_.reset();
  auto cam = media::mf::Camera::open_named(tier_, name);
  if (!cam) {
    tier_ = old;
    cam = media::mf::Camera::open_named(tier_, name);
    if (!cam) return false;
  }
  camera_.emplace(std::move(*cam));
  manual_focus_ = false;
  // Makes the next turn write the zoom again, as the reopened camera has not had it.
  applied_zoom_ = -1.0f;
  return true;
}

bool CaptureLoop::turn() {
  const Lens lens = *lock(LENS);

  if (lens.switches != seen_switches_) {
    // Several switches since the last turn count as one step. A camera that does not open leaves
    // the old one running.
    seen_switches_ = lens.switches;
    const auto names = media::mf::cameras();
    if (auto next = media::devices::next_camera(names, camera_->name())) {
      auto cam = media::mf::Camera::open_named(tier_, *next);
      if (cam) {
        camera_.emplace(std::move(*cam));  // the old one is released here
        found(*camera_);
        encoder_.reset();
        manual_focus_ = false;
        applied_zoom_ = -1.0f;
      }
    }
  }

  const auto zoom_range = camera_->range(LensControl::Zoom);
  if (zoom_range && lens.zoom != applied_zoom_)
    (void)camera_->set(LensControl::Zoom,
                       media::lens::hardware_zoom(lens.zoom, zoom_range->min, zoom_range->max));
  applied_zoom_ = lens.zoom;

  if (lens.focus) {
    if (!manual_focus_ || lens.focus != seen_focus_)
      (void)camera_->set(LensControl::Focus, *lens.focus);
    manual_focus_ = true;
  } else if (manual_focus_) {
    (void)camera_->automatic(LensControl::Focus);
    // A tap in the same turn as the return to automatic starts one more run.
    if (lens.taps != seen_taps_) (void)camera_->automatic(LensControl::Focus);
    manual_focus_ = false;
  } else if (lens.taps != seen_taps_) {
    (void)camera_->automatic(LensControl::Focus);
  }
  seen_focus_ = lens.focus;
  seen_taps_ = lens.taps;

  auto read = camera_->read();
  // A failed or empty read ends just this turn, so capture_loop() gets back to its stop flag.
  if (!read || !*read) return true;
  media::mf::CameraFrame frame = std::move(**read);
  const uint32_t w = frame.width, h = frame.height;

  if (!zoom_range && lens.zoom > 1.0f)
    frame.data = media::lens::zoom_nv12(
        frame.data, w, h, std::min(lens.zoom, media::lens::kMaxZoom), lens.point_x, lens.point_y);

  const std::span<const uint8_t> all(frame.data);
  // NV12 is w * h bytes of luma, then chroma in rows of w bytes: 640 x 480 has 307200 and 153600.
  // first(luma) needs that many bytes, hence the check.
  const size_t luma = size_t(w) * h;
  if (all.size() >= luma) {
    if (auto own = media::video::I420::from_nv12(w, h, all.first(luma), w, all.subspan(luma), w)) {
      ++shown_;
      show(false, media::video::pack_turned(*own, shown_, wall_us(), 0, true));
    }
  }

  if (!call_->active()) {
    encoder_.reset();
    return true;
  }

  const auto now = clock_.now();
  const int64_t interval = 1000 / std::max<int64_t>(tier_.fps, 1);
  // Frames are as far apart as the camera took them: the thread's own delays under load
  // would otherwise skip a frame of a camera at the tier's rate. The clock serves a camera
  // that gives no times, and the first frame of a camera opened again.
  if (last_sent_) {
    const int64_t since = frame.time > last_sent_capture_
                              ? (frame.time - last_sent_capture_) / 10000
                              : ms_between(*last_sent_, now);
    if (since + kPacingAllowanceMs < interval) return true;
  }

  const uint32_t target = call_->target_bitrate();
  const auto held = uint64_t(std::max<int64_t>(ms_between(tier_since_, now), 0));
  const policy::Tier next = policy::tier_for(target, tier_, held, data_saver_);
  // The frame in hand still has the old tier's size, so it is not sent.
  if (next != tier_) return change_tier(next);

  const uint32_t rate = policy::encoder_bitrate(target, tier_);
  bool made = false;
  if (!encoder_) {
    auto e = media::h264::Encoder::create(w, h, tier_.fps, rate);
    last_rate_ = rate;
    if (!e) return true;
    encoder_.emplace(std::move(*e));
    made = true;
  }
  // The difference is taken larger minus smaller so that it cannot wrap, and widened to 64 bits
  // before the multiplication by 10.
  if (now - rate_since_ >= kRateStep &&
      10 * uint64_t(rate > last_rate_ ? rate - last_rate_ : last_rate_ - rate) > last_rate_) {
    encoder_->set_bitrate(rate);
    rate_since_ = now;
    last_rate_ = rate;
  }
  const bool key = made ? true : call_->keyframe_wanted();
  const auto since_us = uint64_t(std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count(), 0));
  auto encoded = encoder_->encode(frame.data, since_us, key);
  if (!encoded) {
    encoder_.reset();
    return true;
  }
  const auto stamp = uint32_t(since_us / 1000);
  for (const auto& e : *encoded) {
    // Later frames build on a refused one, so the encoder is dropped and the next frame is a key
    // frame.
    if (!call_->submit(e.data, e.key, 0, stamp) && !e.key) {
      encoder_.reset();
      break;
    }
  }
  last_sent_ = now;
  last_sent_capture_ = frame.time;
  return true;
}

void capture_loop(std::shared_ptr<CallPort> call, std::shared_ptr<std::atomic<bool>> stop,
                  bool data_saver, const nq::util::Clock& clock) {
  // Declared before the loop, so it outlives the camera and the encoder the loop holds.
  auto mf = media::mf::Mf::start();
  if (!mf) return;
  if (stop->load()) return;
  CaptureLoop loop(std::move(call), data_saver, clock);
  if (!loop.begin()) return;
  while (!stop->load())
    if (!loop.turn()) return;
}

}  // namespace quindrel_desktop::video
