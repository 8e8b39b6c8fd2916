// Posting a batch of relay items: each item gets up to three attempts with pauses of 300 and
// 600 ms; under 9 items go one at a time, more go in waves of 6 posted at once; only the
// leading accepted items count, and the first refusal ends the batch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace quindrel::chat::offline {

inline constexpr int kAttempts = 3;
inline constexpr size_t kWave = 6;
inline constexpr size_t kOneByOneBelow = 9;

// max(attempt, 1) x 300 ms.
std::chrono::milliseconds retry_pause(uint32_t attempt);
// Leading true values.
size_t accepted_prefix(std::span<const bool> accepted);

// Posts the items whose indexes it is given, at once, and sets accepted[k] for items[k].
using PostWave = std::function<void(std::span<const size_t> items, std::span<bool> accepted)>;
// Waits for a retry pause; tests pass a recorder instead of a real wait.
using Pause = std::function<void(std::chrono::milliseconds)>;
// Told after each wave: the index of its first item and how many of it were accepted.
using OnWave = std::function<void(size_t first, size_t accepted)>;
// Blocking: each wave's items are handed to `post` together; the refused ones go again, after
// the pause, up to the third attempt. A post that throws keeps what it accepted and counts
// the rest of its wave as refused, not to be tried again.
size_t deliver_all(size_t n, const PostWave& post, const Pause& pause, const OnWave& on_wave = {});

}  // namespace quindrel::chat::offline
