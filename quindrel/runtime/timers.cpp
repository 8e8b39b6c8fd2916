#include "quindrel/runtime/timers.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

namespace quindrel::runtime {

asio::awaitable<void> RealTimers::sleep_until(TimePoint at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

bool RealTimers::sleep_blocking_until(TimePoint at, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Only a stop request wakes the wait early; spurious wake-ups go back to waiting.
  return !cv.wait_until(lock, stop, at, [] { return false; }) && !stop.stop_requested();
}

asio::awaitable<void> ManualTimers::sleep_until(TimePoint at) {
  if (clock_.now() >= at) co_return;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    // advance() may have run since the check above; then the sleep is due already.
    sleepers_.emplace(id, Sleeper{at, timer, clock_.now() >= at});
  }
  cv_.notify_all();
  std::error_code ec;
  if (clock_.now() < at) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(mu_);
    sleepers_.erase(id);
  }
  cv_.notify_all();
  // advance() wakes a due sleep by cancelling its timer; any other wake-up is the task's
  // own cancellation.
  if (clock_.now() < at) throw asio::system_error(asio::error::operation_aborted);
}

bool ManualTimers::sleep_blocking_until(TimePoint at, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (clock_.now() >= at) return true;
  const uint64_t id = next_++;
  sleepers_.emplace(id, Sleeper{at, nullptr, false});
  cv_.notify_all();
  const bool due = cv_.wait(lock, stop, [&] { return clock_.now() >= at; });
  sleepers_.erase(id);
  cv_.notify_all();
  return due;
}

void ManualTimers::advance(Duration d) {
  std::vector<std::shared_ptr<asio::steady_timer>> due;
  {
    std::lock_guard lock(mu_);
    clock_.ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    const TimePoint now = clock_.now();
    for (auto& [id, s] : sleepers_) {
      if (!s.woken && s.at <= now) {
        s.woken = true;
        if (s.timer) due.push_back(s.timer);
      }
    }
  }
  // A timer is touched only on its own strand.
  for (auto& t : due) asio::post(t->get_executor(), [t] { t->cancel(); });
  cv_.notify_all();
}

size_t ManualTimers::sleeping() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, s] : sleepers_) n += s.woken ? 0 : 1;
  return n;
}

bool ManualTimers::wait_for_sleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    size_t k = 0;
    for (const auto& [id, s] : sleepers_) k += s.woken ? 0 : 1;
    return k >= n;
  });
}

}  // namespace quindrel::runtime
