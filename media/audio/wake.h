// A wake-up for one waiting thread that the waker reaches without a lock: a futex word.
// `wake` is one system call and never blocks, so device handlers may call it.
//
// Thread model: one waiter, any number of wakers.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace media::audio {

class Wake {
 public:
  void wake() noexcept {
    word_.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // The count to pass to wait_for; take it before checking for work.
  uint32_t ticket() const noexcept { return word_.load(std::memory_order_acquire); }
  // Sleeps until woken after `ticket` was taken, or until `timeout` passed.
  void wait_for(uint32_t ticket, std::chrono::microseconds timeout) noexcept {
    if (word_.load(std::memory_order_acquire) != ticket) return;
    timespec ts{time_t(timeout.count() / 1'000'000), long(timeout.count() % 1'000'000) * 1000};
    syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, ticket, &ts, nullptr, 0);
  }

 private:
  std::atomic<uint32_t> word_{0};
  static_assert(sizeof(std::atomic<uint32_t>) == 4);
};

}  // namespace media::audio
