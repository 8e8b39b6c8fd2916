// Threads for jobs that hold their thread for seconds or minutes (a transfer leg, a
// data-path answer, a call negotiation, a LAN wait), apart from the short blocking pool so
// they never starve it. The pool grows with demand; a thread idle for `idle` ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quindrel::runtime {

// Thread model: any thread; join() once, from a thread that is not one of the pool's.
class LongPool {
 public:
  explicit LongPool(std::chrono::milliseconds idle = std::chrono::seconds(30)) : idle_(idle) {}
  ~LongPool() { join(); }
  LongPool(const LongPool&) = delete;
  LongPool& operator=(const LongPool&) = delete;

  // Runs job on an idle thread, or on a new one when none is idle. After join() a job is
  // dropped unrun.
  void post(std::move_only_function<void()> job);
  // Runs every job already posted to its end, then ends the threads.
  void join();
  // Threads alive now (for tests).
  size_t threads() const;

 private:
  void run();
  void reap(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;
  size_t waiting_ = 0;
  bool closing_ = false;
};

}  // namespace quindrel::runtime
