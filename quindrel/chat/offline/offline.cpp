#include "quindrel/chat/offline/offline.h"

#include <algorithm>
#include <memory>
#include <thread>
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

bool retrying(const Post& post, size_t index, const Pause& pause) {
  for (uint32_t attempt = 1; attempt <= kAttempts; ++attempt) {
    if (post(index)) return true;
    if (attempt < kAttempts) pause(retry_pause(attempt));
  }
  return false;
}

size_t deliver_all(size_t n, const Post& post, const Pause& pause, const OnWave& on_wave) {
  const size_t size = n < kOneByOneBelow ? 1 : kWave;
  size_t total = 0;
  for (size_t s = 0; s < n; s += size) {
    const size_t count = std::min(size, n - s);
    // std::vector<bool> packs bits: threads writing neighbours would race.
    auto results = std::make_unique<bool[]>(count);
    if (count == 1) {
      results[0] = retrying(post, s, pause);
    } else {
      std::vector<std::jthread> wave;
      wave.reserve(count);
      for (size_t i = 0; i < count; ++i)
        wave.emplace_back([&, i] { results[i] = retrying(post, s + i, pause); });
    }
    const size_t ok = accepted_prefix(std::span<const bool>(results.get(), count));
    total += ok;
    if (on_wave) on_wave(s, ok);
    if (ok < count) break;
  }
  return total;
}

}  // namespace quindrel::chat::offline
