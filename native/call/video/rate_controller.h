// The video target bit rate: follows the peer's receiver reports, gives way to sender
// queue delay and to loss on the voice path, and halves while reports stay away.
#pragma once

#include <cstdint>

#include "native/call/video/fragment.h"

namespace nq::call::video {

inline constexpr uint32_t kStartBps = 300000;
inline constexpr uint32_t kMinBps = 100000;
inline constexpr uint32_t kMaxBps = 2500000;

// Thread model: not thread-safe; the video channel calls it under the call's video lock.
class RateController {
 public:
  void reset(uint64_t now);
  // measured_bps: what our sender actually sent over the report's interval.
  void on_report(const Report& report, uint32_t measured_bps, uint64_t now);
  void on_queue_delay(uint64_t delay_ms, uint64_t now);
  void on_voice_loss(uint16_t loss_permille, uint64_t now);
  void tick(uint64_t now);
  void cut(uint32_t percent);

  uint32_t target_bps() const { return target_bps_; }

 private:
  uint32_t target_bps_ = kStartBps;
  uint64_t last_report_ms_ = 0;
  uint64_t last_decay_ms_ = 0;
  uint64_t last_delay_cut_ms_ = 0;
  uint64_t last_voice_cut_ms_ = 0;
  bool delay_cut_done_ = false;
  bool voice_cut_done_ = false;
};

}  // namespace nq::call::video
