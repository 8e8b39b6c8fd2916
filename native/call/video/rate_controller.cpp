/*
 * Keeps one target bit rate that every signal adjusts by a factor through scaled, which also
 * applies the bounds. Reports can raise or cut it, while queue delay, voice loss and silence only
 * cut, each with its own minimum spacing. Call reset with the current time first, as the silence
 * timer counts from there.
 */
#include "native/call/video/rate_controller.h"

#include <algorithm>

namespace nq::call::video {

namespace {

uint32_t scaled(uint32_t bps, uint64_t numerator, uint64_t denominator) {
  const uint64_t v = uint64_t{bps} * numerator / denominator;
  return static_cast<uint32_t>(std::clamp<uint64_t>(v, kMinBps, kMaxBps));
}

}  // namespace

void RateController::reset(uint64_t now) {
  target_bps_ = kStartBps;
  last_report_ms_ = last_decay_ms_ = now;
  last_delay_cut_ms_ = last_voice_cut_ms_ = 0;
  // The flags let the first cut of each sort happen at once; the zeroed times alone would not say
  // that none has happened yet.
  delay_cut_done_ = voice_cut_done_ = false;
}

void RateController::on_report(const Report& report, uint32_t measured_bps, uint64_t now) {
  last_report_ms_ = now;
  // A loss of 150 leaves 1000 - 75 = 925 per mille of the target; losses from 20 to 100 leave it
  // unchanged.
  if (report.loss > 100) {
    // At most a halving, at a loss of 1000 per mille or more.
    target_bps_ = scaled(target_bps_, 1000 - std::min<uint64_t>(report.loss, 1000) / 2, 1000);
  } else if (report.loss <= 19 && 2 * uint64_t{measured_bps} >= target_bps_) {
    // Only raise a budget the sender actually used at least half of.
    target_bps_ = scaled(target_bps_, 108, 100);
  }
}

void RateController::on_queue_delay(uint64_t delay_ms, uint64_t now) {
  if (delay_ms < 250 || (delay_cut_done_ && now < last_delay_cut_ms_ + 500)) return;
  target_bps_ = scaled(target_bps_, 85, 100);
  last_delay_cut_ms_ = now;
  delay_cut_done_ = true;
}

void RateController::on_voice_loss(uint16_t loss_permille, uint64_t now) {
  if (loss_permille < 30 || (voice_cut_done_ && now < last_voice_cut_ms_ + 1000)) return;
  target_bps_ = scaled(target_bps_, 75, 100);
  last_voice_cut_ms_ = now;
  voice_cut_done_ = true;
}

void RateController::tick(uint64_t now) {
  // Waiting from the later of report and decay spaces repeated halvings 3 s apart.
  if (now < std::max(last_report_ms_, last_decay_ms_) + 3000) return;
  target_bps_ = scaled(target_bps_, 50, 100);
  last_decay_ms_ = now;
}

void RateController::cut(uint32_t percent) { target_bps_ = scaled(target_bps_, percent, 100); }

}  // namespace nq::call::video
