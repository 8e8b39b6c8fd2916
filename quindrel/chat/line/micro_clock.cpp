#include "quindrel/chat/line/micro_clock.h"

#include <limits>
#include <utility>

namespace quindrel::chat::line {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Saturating, so a broken clock cannot make the stamp arithmetic overflow.
int64_t to_micros(int64_t ms) {
  if (ms > kMax / 1000) return kMax;
  if (ms < kMin / 1000) return kMin;
  return ms * 1000;
}

}  // namespace

MicroClock::MicroClock(WallMs clock) : clock_(std::move(clock)) {}

int64_t MicroClock::next() {
  const int64_t now = to_micros(clock_());
  int64_t seen = last_.load();
  for (;;) {
    const int64_t candidate = now > seen ? now : (seen == kMax ? kMax : seen + 1);
    if (last_.compare_exchange_weak(seen, candidate)) return candidate;
  }
}

}  // namespace quindrel::chat::line
