/*
 * Starts the worker threads, keeps a registry of running tasks and takes everything down in order.
 * spawn() enrols a task and its completion handler removes it, so shutdown() can cancel what is
 * left and sleep until the registry is empty. The destructor stops the pools and workers only
 * after that, because a cancelled task still needs them to reach its end.
 */
#include "quindrel/runtime/runtime.h"

#include <algorithm>

namespace quindrel::runtime {

namespace {
std::function<void(std::exception_ptr)>& unjoined_hook() {
  static std::function<void(std::exception_ptr)> hook;
  return hook;
}
}  // namespace

void set_unjoined_hook(std::function<void(std::exception_ptr)> hook) {
  unjoined_hook() = std::move(hook);
}

void detail::report_unjoined(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& s) {
    if (s.code() == asio::error::operation_aborted) return;  // cancelled, not failed
  } catch (...) {
  }
  if (auto& hook = unjoined_hook()) hook(e);
}

Runtime::Runtime(Options options)
    : guard_(asio::make_work_guard(io_)),
      blocking_(std::max(1u, options.blocking)),
      timers_(options.timers ? std::move(options.timers) : std::make_shared<RealTimers>()) {
  const unsigned n = std::max(1u, options.workers);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  shutdown();
  long_.join();
  blocking_.join();
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
}

bool Runtime::enrol(const std::shared_ptr<detail::TaskCore>& st) {
  std::lock_guard lock(mu_);
  st->id = next_id_++;
  live_.emplace(st->id, st);
  // Read under the same lock as the insertion: a task that shutdown() was too late to collect gets
  // true here, and spawn() cancels it.
  return closing_;
}

void Runtime::leave(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    live_.erase(id);
  }
  cv_.notify_all();
}

void Runtime::shutdown() {
  std::vector<std::shared_ptr<detail::TaskCore>> tasks;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, w] : live_)
      if (auto st = w.lock()) tasks.push_back(std::move(st));
  }
  // Cancelling only posts to each strand; the tasks end later on the workers, whose leave() needs
  // mu_, which the wait below releases.
  for (auto& st : tasks) st->cancel();
  tasks.clear();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return live_.empty(); });
}

size_t Runtime::running() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

}  // namespace quindrel::runtime
