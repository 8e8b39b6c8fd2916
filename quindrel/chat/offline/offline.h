// Posting a batch of relay items: each item gets up to three attempts with pauses of 300 and
// 600 ms; under 9 items go one at a time, more go in concurrent waves of 6; only the leading
// accepted items count, and the first refusal ends the batch.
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

using Post = std::function<bool(size_t index)>;
// Waits for a retry pause; tests pass a recorder instead of a real wait.
using Pause = std::function<void(std::chrono::milliseconds)>;

// Up to three attempts of post(index); true when one succeeded.
bool retrying(const Post& post, size_t index, const Pause& pause);
// Told after each wave: the index of its first item and how many of it were accepted.
using OnWave = std::function<void(size_t first, size_t accepted)>;
// Blocking: the posts of a wave run at once (on threads made once per batch) and are all
// awaited; a post that throws counts as refused.
size_t deliver_all(size_t n, const Post& post, const Pause& pause, const OnWave& on_wave = {});

}  // namespace quindrel::chat::offline
