/*
 * Drives a batch through callbacks supplied by the caller. For each wave, deliver_all posts the
 * items not yet accepted, spaces the attempts with retry_pause, then uses accepted_prefix to
 * decide how many count and whether another wave starts.
 */
#include "quindrel/chat/offline/offline.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace quindrel::chat::offline {

std::chrono::milliseconds retry_pause(uint32_t attempt) {
  return std::chrono::milliseconds(300) * std::max<uint32_t>(attempt, 1);
}

size_t accepted_prefix(std::span<const bool> accepted) {
  size_t n = 0;
  while (n < accepted.size() && accepted[n]) ++n;
  return n;
}

size_t deliver_all(size_t n, const PostWave& post, const Pause& pause, const OnWave& on_wave) {
  const size_t size = n < kOneByOneBelow ? 1 : kWave;
  std::array<bool, kWave> accepted{};  // by position in the wave
  std::array<bool, kWave> now{};       // by position in this attempt's items
  std::vector<size_t> items;
  items.reserve(kWave);
  size_t total = 0;
  for (size_t s = 0; s < n; s += size) {
    const size_t count = std::min(size, n - s);
    accepted.fill(false);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      items.clear();
      for (size_t i = 0; i < count; ++i)
        if (!accepted[i]) items.push_back(s + i);
      if (items.empty()) break;
      if (attempt > 1) pause(retry_pause(static_cast<uint32_t>(attempt - 1)));
      // Cleared for each attempt, so a flag that post leaves unset reads as a refusal.
      now.fill(false);
      bool thrown = false;
      try {
        post(items, std::span<bool>(now.data(), items.size()));
      } catch (...) {
        thrown = true;
      }
      // items[k] - s turns a batch index back into a wave position: with s = 6 and only item 7
      // retried, now[0] sets accepted[1]. This also runs after a throw, to keep flags already set.
      for (size_t k = 0; k < items.size(); ++k)
        if (now[k]) accepted[items[k] - s] = true;
      if (thrown) break;
    }
    const size_t ok = accepted_prefix(std::span<const bool>(accepted.data(), count));
    total += ok;
    if (on_wave) on_wave(s, ok);
    if (ok < count) break;
  }
  return total;
}

}  // namespace quindrel::chat::offline
