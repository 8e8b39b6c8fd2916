#include "quindrel/chat/offline/offline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

namespace {

// The threads of one batch's waves: made once and reused by every wave, since a thread
// per post costs more than a post to a near server. The caller takes item 0 of a wave,
// worker k takes item k + 1.
class Crew {
 public:
  explicit Crew(size_t workers) {
    threads_.reserve(workers);
    for (size_t k = 0; k < workers; ++k)
      threads_.emplace_back([this, k](std::stop_token stop) { work(k + 1, stop); });
  }
  // The jthreads ask their workers to stop and join them.
  ~Crew() = default;

  // job(i) for every i below count; returns when all ran.
  void wave(size_t count, const std::function<void(size_t)>& job) {
    {
      std::lock_guard l(mu_);
      job_ = &job;
      count_ = count;
      pending_ = count - 1;
      ++generation_;
    }
    go_.notify_all();
    job(0);
    std::unique_lock l(mu_);
    done_.wait(l, [this] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void work(size_t slot, std::stop_token stop) {
    uint64_t seen = 0;
    std::unique_lock l(mu_);
    for (;;) {
      if (!go_.wait(l, stop, [&] { return generation_ != seen; })) return;
      seen = generation_;
      if (slot >= count_) continue;
      const auto* job = job_;
      l.unlock();
      (*job)(slot);
      l.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable_any go_;
  std::condition_variable done_;
  const std::function<void(size_t)>* job_ = nullptr;
  size_t count_ = 0;
  size_t pending_ = 0;
  uint64_t generation_ = 0;
  std::vector<std::jthread> threads_;  // last: its workers end before the state goes
};

}  // namespace

size_t deliver_all(size_t n, const Post& post, const Pause& pause, const OnWave& on_wave) {
  const size_t size = n < kOneByOneBelow ? 1 : kWave;
  std::unique_ptr<Crew> crew;
  if (size > 1) crew = std::make_unique<Crew>(size - 1);
  // std::vector<bool> packs bits: threads writing neighbours would race.
  auto results = std::make_unique<bool[]>(size);
  size_t total = 0;
  for (size_t s = 0; s < n; s += size) {
    const size_t count = std::min(size, n - s);
    const std::function<void(size_t)> one = [&, s](size_t i) {
      bool ok = false;
      try {
        ok = retrying(post, s + i, pause);
      } catch (...) {
        // A post that throws counts as refused; the wave still ends.
      }
      results[i] = ok;
    };
    if (crew)
      crew->wave(count, one);
    else
      one(0);
    const size_t ok = accepted_prefix(std::span<const bool>(results.get(), count));
    total += ok;
    if (on_wave) on_wave(s, ok);
    if (ok < count) break;
  }
  return total;
}

}  // namespace quindrel::chat::offline
