/*
 * Queues jobs under one mutex and runs them with it released, adding a thread only when the
 * waiting ones cannot cover the queue. A thread that idles out leaves its id in ended_, and a
 * later post() joins it. join() lets the queue drain first.
 */
#include "quindrel/runtime/long_pool.h"

namespace quindrel::runtime {

void LongPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  if (closing_) return;
  reap(lock);
  jobs_.push_back(std::move(job));
  // A notified thread counts as waiting until it retakes the lock, so the test is against the
  // whole queue: one waiter and two jobs give 1 >= 2, false, and a thread is added.
  if (waiting_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  std::thread t([this] { run(); });
  threads_.emplace(t.get_id(), std::move(t));
}

void LongPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    const bool got = cv_.wait_for(lock, idle_, [&] { return !jobs_.empty() || closing_; });
    --waiting_;
    if (jobs_.empty()) {
      // Idle for long enough, or closing: a closing pool keeps its threads for join().
      if (!got && !closing_) ended_.push_back(std::this_thread::get_id());
      if (!got || closing_) return;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys the job's captures while the lock is free, so their destructors may call post().
    job = nullptr;
    lock.lock();
  }
}

void LongPool::reap(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::thread> done;
  for (auto id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.clear();
  // An ended thread has only its return left to run.
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void LongPool::join() {
  std::unordered_map<std::thread::id, std::thread> all;
  {
    std::unique_lock lock(mu_);
    if (closing_ && threads_.empty()) return;
    closing_ = true;
    // Taken out of the table so that the joins below run unlocked; the threads need the mutex to
    // drain the queue.
    all.swap(threads_);
    ended_.clear();
  }
  cv_.notify_all();
  for (auto& [id, t] : all) t.join();
}

size_t LongPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - ended_.size();
}

}  // namespace quindrel::runtime
