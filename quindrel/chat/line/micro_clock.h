// The ordering stamp of stored lines: wall time in microseconds, strictly increasing
// within a run even when the wall clock stands still or goes back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace quindrel::chat::line {

// Thread model: any thread, lock-free; concurrent callers receive distinct, increasing stamps.
class MicroClock {
 public:
  using WallMs = std::function<int64_t()>;

  // `clock` gives wall-clock milliseconds; it is called once per stamp.
  explicit MicroClock(WallMs clock);
  // Moving is not safe while another thread takes stamps.
  MicroClock(MicroClock&& other) noexcept
      : clock_(std::move(other.clock_)), last_(other.last_.load()) {}
  MicroClock& operator=(MicroClock&& other) noexcept {
    clock_ = std::move(other.clock_);
    last_ = other.last_.load();
    return *this;
  }

  int64_t next();
  // The last stamp handed out, 0 before the first.
  int64_t last() const { return last_.load(); }

 private:
  WallMs clock_;
  std::atomic<int64_t> last_{0};
};

}  // namespace quindrel::chat::line
