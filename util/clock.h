// Time as types: an injectable monotonic clock and one deadline helper, so no code does
// time-out arithmetic by hand and no test waits out real seconds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace nq::util {

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Thread model: any thread; implementations must be safe to call concurrently.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Wall-clock milliseconds since the Unix epoch (stamps that leave the process).
  virtual int64_t wall_ms() const = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  int64_t wall_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The process's real clock.
inline const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

class Deadline {
 public:
  Deadline(TimePoint at, const Clock& clock) : at_(at), clock_(&clock) {}
  static Deadline in(Duration d, const Clock& clock = steady_clock()) {
    return Deadline(clock.now() + d, clock);
  }
  // A negative time-out from the flat interface means "wait without end".
  static Deadline in_ms(int timeout_ms, const Clock& clock = steady_clock()) {
    if (timeout_ms < 0) return never(clock);
    return in(Duration(timeout_ms), clock);
  }
  static Deadline never(const Clock& clock = steady_clock()) {
    return Deadline(TimePoint::max(), clock);
  }

  bool passed() const { return clock_->now() >= at_; }
  bool endless() const { return at_ == TimePoint::max(); }
  Duration remaining() const {
    if (endless()) return Duration::max();
    auto left = std::chrono::duration_cast<Duration>(at_ - clock_->now());
    return std::max(left, Duration::zero());
  }
  // For poll(2): rounds up so a wake-up never lands just before the deadline; -1 when endless.
  int poll_ms() const {
    if (endless()) return -1;
    auto left = at_ - clock_->now();
    if (left <= TimePoint::duration::zero()) return 0;
    auto ms = std::chrono::ceil<Duration>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
  }
  TimePoint at() const { return at_; }
  const Clock& clock() const { return *clock_; }

 private:
  TimePoint at_;
  const Clock* clock_;
};

}  // namespace nq::util
