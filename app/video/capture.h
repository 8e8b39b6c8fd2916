// The camera thread: each turn applies the page's lens values, reads one frame, shows it
// mirrored as the own picture and, while the call sends our video, paces it to the tier,
// follows the call's bit rate through the tiers, encodes and submits it.
//
// Thread model: a CaptureLoop belongs to the camera thread; it shares only LENS, FOUND,
// the screens (through show), its stop flag and the call.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "app/video/port.h"
#include "media/h264/codec.h"
#include "media/mf/mf.h"
#include "media/video_policy/video_policy.h"
#include "util/clock.h"

namespace quindrel_desktop::video {

// Records the opened camera's focus range and how many cameras are present.
void found(media::mf::Camera& camera);

class CaptureLoop {
 public:
  CaptureLoop(std::shared_ptr<CallPort> call, bool data_saver, const nq::util::Clock& clock);
  // Opens the camera for the first tier; false when it cannot be opened.
  bool begin();
  // One turn; false when the thread must end (the camera could not be reopened).
  bool turn();

  const media::video_policy::Tier& tier() const { return tier_; }
  bool has_encoder() const { return encoder_.has_value(); }
  uint32_t last_rate() const { return last_rate_; }

 private:
  bool change_tier(const media::video_policy::Tier& next);

  std::shared_ptr<CallPort> call_;
  const bool data_saver_;
  const nq::util::Clock& clock_;
  media::video_policy::Tier tier_;
  std::optional<media::mf::Camera> camera_;
  std::optional<media::h264::Encoder> encoder_;
  nq::util::TimePoint tier_since_{}, rate_since_{}, start_{};
  std::optional<nq::util::TimePoint> last_sent_;
  int64_t last_sent_capture_ = 0;  // the camera's time of that frame, 100 ns units
  uint32_t last_rate_ = 0;
  float applied_zoom_ = -1.0f;
  bool manual_focus_ = false;
  uint32_t seen_switches_ = 0, seen_taps_ = 0;
  std::optional<int32_t> seen_focus_;
  uint32_t shown_ = 0;
};

// The camera thread's body: returns when `stop` is seen or the camera cannot be opened.
void capture_loop(std::shared_ptr<CallPort> call, std::shared_ptr<std::atomic<bool>> stop,
                  bool data_saver, const nq::util::Clock& clock);

}  // namespace quindrel_desktop::video
