/*
 * Hands out stamps by raising one shared atomic: the wall time when it is ahead, otherwise the
 * last stamp plus 1.
 */
#include "quindrel/chat/line/micro_clock.h"

#include <limits>
#include <utility>

#include "quindrel/chat/line/chat_line.h"

namespace quindrel::chat::line {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

}  // namespace

MicroClock::MicroClock(WallMs clock) : clock_(std::move(clock)) {}

int64_t MicroClock::next() {
  const int64_t now = micros_of(clock_());
  int64_t seen = last_.load();
  for (;;) {
    const int64_t candidate = now > seen ? now : (seen == kMax ? kMax : seen + 1);
    // A failed exchange reloads `seen`, so the next candidate builds on the stamp another thread
    // just took.
    if (last_.compare_exchange_weak(seen, candidate)) return candidate;
  }
}

}  // namespace quindrel::chat::line
