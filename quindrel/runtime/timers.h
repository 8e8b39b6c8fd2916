// Clock and sleep of the runtime, behind one interface so tests move time by hand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "util/clock.h"

namespace quindrel::runtime {

using nq::util::Clock;
using nq::util::Duration;
using nq::util::TimePoint;

// Thread model: any thread. Sleeps are awaited from tasks of a Runtime (each runs on its
// own strand); a sleep whose task is cancelled throws asio::system_error(operation_aborted).
// Blocking sleeps are for code that runs on a blocking or long-job worker (a pump, a
// negotiation): never call one on a task's strand.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual const Clock& clock() const = 0;
  virtual asio::awaitable<void> sleep_until(TimePoint at) = 0;
  // Blocks the calling thread until `at` or until `stop` is requested; false when stopped.
  virtual bool sleep_blocking_until(TimePoint at, std::stop_token stop = {}) = 0;
  bool sleep_blocking(Duration d, std::stop_token stop = {}) {
    return sleep_blocking_until(clock().now() + d, std::move(stop));
  }
};

// The process's steady clock and asio's timers.
class RealTimers final : public Timers {
 public:
  const Clock& clock() const override { return nq::util::steady_clock(); }
  asio::awaitable<void> sleep_until(TimePoint at) override;
  bool sleep_blocking_until(TimePoint at, std::stop_token stop = {}) override;
};

// Time that moves only when advance() is called; for tests, so no test waits out a period.
class ManualTimers final : public Timers {
 public:
  const Clock& clock() const override { return clock_; }
  asio::awaitable<void> sleep_until(TimePoint at) override;
  bool sleep_blocking_until(TimePoint at, std::stop_token stop = {}) override;

  // Moves the clock on and wakes every sleep that has come due, blocking ones too.
  void advance(Duration d);
  // Sleeps (awaited or blocking) waiting for a later time.
  size_t sleeping() const;
  // Blocks (real time, at most `limit`) until at least n sleeps wait: a test advances the
  // clock only once its tasks have reached their sleep.
  bool wait_for_sleepers(size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Manual final : public Clock {
   public:
    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(ns.load())); }
    int64_t wall_ms() const override { return 1'700'000'000'000 + ns.load() / 1'000'000; }
    std::atomic<int64_t> ns{int64_t{1'000'000'000'000}};
  };
  struct Sleeper {
    TimePoint at;
    std::shared_ptr<asio::steady_timer> timer;  // null for a blocking sleep
    bool woken = false;
  };

  Manual clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::map<uint64_t, Sleeper> sleepers_;
  uint64_t next_ = 0;
};

}  // namespace quindrel::runtime
