// The service's state guard, shared by the files that make up `Calls`.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "quindrel/calls/service/calls.h"

namespace quindrel::calls::service {

// The state under its mutex. Whatever the service lets go of (a native call, an audio
// handle) is moved into a local declared before the guard, so that its destructor (a
// hang-up that may wait 1.5 s for the call's thread) runs after the mutex is released.
class Calls::Guard {
 public:
  explicit Guard(Calls& c) : c_(&c), lock_(c.mu_), since_(std::chrono::steady_clock::now()) {
    c.owner_.store(std::this_thread::get_id());
  }
  Guard(Guard&& o) noexcept : c_(o.c_), lock_(std::move(o.lock_)), since_(o.since_) {}
  Guard& operator=(Guard&&) = delete;
  ~Guard() { unlock(); }
  void unlock() {
    if (!lock_.owns_lock()) return;
    const int64_t held = (std::chrono::steady_clock::now() - since_).count();
    int64_t longest = c_->longest_hold_ns_.load();
    while (held > longest && !c_->longest_hold_ns_.compare_exchange_weak(longest, held)) {
    }
    c_->owner_.store(std::thread::id());
    lock_.unlock();
  }
  State* operator->() { return &c_->state_; }
  State& operator*() { return c_->state_; }

 private:
  Calls* c_;
  std::unique_lock<std::mutex> lock_;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace quindrel::calls::service
