// Chooses, for this end's sending direction, narrowband or wideband voice from the peer's
// quality reports and the local permission: up only after a run of good reports, down at
// once, with a hold time that grows after each fall and recovers after a good minute.
//
// Thread model: owned by one call; every method on that call's media thread.
#pragma once

#include <cstdint>

#include "native/call/quality/report.h"

namespace nq::call::quality {

inline constexpr uint8_t kModeNarrow = 0;
inline constexpr uint8_t kModeWide = 1;

class QualityController {
 public:
  static constexpr uint64_t kFirstHoldMs = 4000;
  static constexpr uint64_t kFallHoldMs = 10000;
  static constexpr uint64_t kMaxHoldMs = 80000;
  static constexpr uint64_t kSilenceMs = 3000;    // no report for this long: fall
  static constexpr uint64_t kRecoveryMs = 60000;  // wideband this long: hold back to 10 s
  static constexpr uint16_t kGoodLoss = 9;        // per mille, at most
  static constexpr uint16_t kBadLoss = 30;        // per mille, at least
  static constexpr int32_t kBadReportsToFall = 2;

  void set_allowed(bool allowed, uint64_t now_ms);
  // The mode to send with now.
  uint8_t tick(uint64_t now_ms);
  void on_report(const Report& report, uint64_t now_ms);
  void fall(uint64_t now_ms);
  // Allowed here, and the peer reported 16 kHz audio with wideband allowed.
  bool eligible() const;

  uint8_t mode() const { return mode_; }
  uint64_t hold_ms() const { return hold_; }
  bool qualifying() const { return qualifying_; }
  int32_t bad_reports() const { return bad_reports_; }

 private:
  void recover(uint64_t now_ms);

  uint8_t mode_ = kModeNarrow;
  bool allowed_ = false;
  bool peer_reported_ = false;
  uint8_t peer_capability_ = 0;
  bool qualifying_ = false;
  uint64_t good_since_ = 0;
  int32_t bad_reports_ = 0;
  uint64_t last_report_ = 0;
  uint64_t wide_since_ = 0;
  uint64_t hold_ = kFirstHoldMs;
  bool fallen_ = false;
};

}  // namespace nq::call::quality
