/*
 * Reports and ticks drive a two-state machine. on_report() stores what the peer said, then starts
 * or breaks a run of good reports, or counts bad ones and falls. The step up to wide happens only
 * in tick(), once the run has lasted hold_. Silence is noticed only there too, so tick() has to be
 * called regularly.
 */
#include "native/call/quality/controller.h"

#include <algorithm>

namespace nq::call::quality {
namespace {

constexpr uint8_t kNeeded = kCapWideAudio | kCapWideAllowed;

// Time since `then`; a clock that seems to run backwards counts as no time.
uint64_t since(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace

bool QualityController::eligible() const {
  return allowed_ && peer_reported_ && (peer_capability_ & kNeeded) == kNeeded;
}

void QualityController::set_allowed(bool allowed, uint64_t) {
  // Repeating the current value must not restart a good run.
  if (allowed == allowed_) return;
  allowed_ = allowed;
  qualifying_ = false;
  bad_reports_ = 0;
  if (!allowed && mode_ == kModeWide) mode_ = kModeNarrow;
}

void QualityController::fall(uint64_t) {
  mode_ = kModeNarrow;
  bad_reports_ = 0;
  qualifying_ = false;
  // The first fall sets 10 s whatever the starting hold was; further ones double it, 20000, 40000,
  // 80000, and then stay at the cap.
  hold_ = fallen_ ? std::min(2 * hold_, kMaxHoldMs) : kFallHoldMs;
  fallen_ = true;
}

uint8_t QualityController::tick(uint64_t now_ms) {
  if (!eligible()) {
    mode_ = kModeNarrow;
    return kModeNarrow;
  }
  if (mode_ == kModeWide) {
    if (since(now_ms, last_report_) >= kSilenceMs) {
      fall(now_ms);
      return kModeNarrow;
    }
    return kModeWide;
  }
  if (qualifying_ && since(now_ms, good_since_) >= hold_) {
    mode_ = kModeWide;
    wide_since_ = now_ms;
    bad_reports_ = 0;
    return kModeWide;
  }
  return kModeNarrow;
}

void QualityController::recover(uint64_t now_ms) {
  if (fallen_ && since(now_ms, wide_since_) >= kRecoveryMs) {
    fallen_ = false;
    hold_ = kFallHoldMs;
  }
}

void QualityController::on_report(const Report& report, uint64_t now_ms) {
  peer_reported_ = true;
  last_report_ = now_ms;
  peer_capability_ = report.capability;
  // An interval without frames proves nothing even at loss 0: it breaks a run in narrow mode, yet
  // in wide mode it clears the bad count.
  const bool good = report.frames != 0 && report.loss <= kGoodLoss;
  if (mode_ == kModeNarrow) {
    if (!good) {
      qualifying_ = false;
    } else if (!qualifying_) {
      qualifying_ = true;
      good_since_ = now_ms;
    }
    return;
  }
  if (good || report.loss < kBadLoss) {
    bad_reports_ = 0;
  } else if (++bad_reports_ >= kBadReportsToFall) {
    fall(now_ms);
    return;
  }
  recover(now_ms);
}

}  // namespace nq::call::quality
