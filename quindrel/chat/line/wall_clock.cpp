/*
 * Reads the system clock as whole milliseconds, with times before the epoch clamped to 0.
 */
#include "quindrel/chat/line/wall_clock.h"

namespace quindrel::chat::line {

int64_t wall_ms_of(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // The cast truncates toward zero but keeps the sign, so negatives must be caught first.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

int64_t wall_ms() { return wall_ms_of(std::chrono::system_clock::now()); }

}  // namespace quindrel::chat::line
