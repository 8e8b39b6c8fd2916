// Wall-clock milliseconds since the Unix epoch, as lines carry them.
#pragma once

#include <chrono>
#include <cstdint>

namespace quindrel::chat::line {

// Truncated to whole milliseconds; 0 for a time before the epoch.
int64_t wall_ms_of(std::chrono::system_clock::time_point t);

// The system clock now.
int64_t wall_ms();

}  // namespace quindrel::chat::line
