// A conversation's disappearing-message setting and the values offered to the user.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace quindrel::chat::disappearing {

struct Timer {
  // Time to live of new lines, in seconds; 0 is off.
  int64_t seconds = 0;
  // Count of changes; the code that applies a peer's setting decides which one wins.
  int32_t version = 0;
  friend bool operator==(const Timer&, const Timer&) = default;
};

// The largest time to live that may join the offered values: 365 days.
inline constexpr int64_t kLongestChoice = 31'536'000;

// Off, 30 s, 5 min, 1 h, 8 h, 1 day, 1 week, 4 weeks; plus the current value, in order,
// when it is another one within (0, kLongestChoice].
std::vector<int64_t> choices_with(int64_t current_seconds);

// `expire_at` is running and not after `now_ms`.
constexpr bool expired(int64_t expire_at, int64_t now_ms) {
  return expire_at > 0 && expire_at <= now_ms;
}

// The wall time at which a countdown of `ttl_seconds` started at `now_ms` runs out. A time to
// live can come from a peer: the sum saturates rather than overflow.
constexpr int64_t expiry_of(int64_t now_ms, int64_t ttl_seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (ttl_seconds > (kMax - (now_ms > 0 ? now_ms : 0)) / 1000) return kMax;
  return now_ms + ttl_seconds * 1000;
}

}  // namespace quindrel::chat::disappearing
