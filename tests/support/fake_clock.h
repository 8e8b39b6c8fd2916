// A clock that moves only when the test says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "util/clock.h"

namespace nq::testing {

class FakeClock final : public nq::util::Clock {
 public:
  explicit FakeClock(int64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}
  nq::util::TimePoint now() const override {
    return nq::util::TimePoint(std::chrono::nanoseconds(ns_.load()));
  }
  int64_t wall_ms() const override { return wall_ms_.load() + ns_.load() / 1'000'000; }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  void set_wall_ms(int64_t ms) { wall_ms_ = ms - ns_.load() / 1'000'000; }

 private:
  // Starts well away from zero so "before the start" is representable.
  std::atomic<int64_t> ns_{int64_t{1'000'000'000'000}};
  std::atomic<int64_t> wall_ms_;
};

}  // namespace nq::testing
