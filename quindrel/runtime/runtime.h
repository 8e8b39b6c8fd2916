// The core's asynchronous runtime: one multi-threaded worker pool for tasks (C++20
// coroutines on asio), a blocking pool for file system, key store, database and codec work,
// and the clock and sleep every task reads (injectable: tests use ManualTimers).
//
//   Runtime rt;
//   Task<int> t = rt.spawn(work());           // runs on its own strand of the worker pool
//   int v = co_await rt.blocking([] { ... });  // inside a task: off to the blocking pool and back
//   auto r = co_await rt.long_job([&](std::stop_token stop) { ... });  // seconds or minutes
//   co_await rt.sleep(2s);                      // through the injected timers
//   auto r = co_await rt.timeout(15s, call());  // nullopt when the time ran out (call cancelled)
//
// Dropping a Task cancels it and waits for its end; the Runtime's destructor cancels every
// task still running and waits for all of them before the pools stop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quindrel/runtime/long_pool.h"
#include "quindrel/runtime/timers.h"

namespace quindrel::runtime {

class Runtime;

// Called with the exception that ended a detached task (nobody joins it to see it), other
// than its cancellation; the shell installs its crash log here. Thread model: set once at
// start-up, before any task runs.
void set_unjoined_hook(std::function<void(std::exception_ptr)> hook);

namespace detail {

void report_unjoined(std::exception_ptr e);

// What a task's owner and the runtime share about one running task.
struct TaskCore : std::enable_shared_from_this<TaskCore> {
  explicit TaskCore(asio::io_context& io) : strand(asio::make_strand(io)), done_ch(io, 1) {}
  virtual ~TaskCore() = default;

  void cancel() {
    asio::post(strand, [self = shared_from_this()] {
      self->signal.emit(asio::cancellation_type::terminal);
    });
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  bool finished() {
    std::lock_guard lock(mu);
    return done;
  }
  asio::awaitable<void> join() {
    if (finished()) co_return;
    co_await done_ch.async_receive(asio::use_awaitable);
  }
  void finish(std::exception_ptr e) {
    {
      std::lock_guard lock(mu);
      error = e;
      done = true;
    }
    if (e) report_if_unjoined();
    cv.notify_all();
    done_ch.try_send(std::error_code{}, 0);
  }

  // A failed task that nobody will join hands its exception to the hook, once, whichever of
  // its end and its detaching comes second.
  void report_if_unjoined() {
    std::exception_ptr e;
    {
      std::lock_guard lock(mu);
      if (!done || !detached || reported) return;
      reported = true;
      e = error;
    }
    if (e) report_unjoined(e);
  }

  uint64_t id = 0;
  bool detached = false;  // guarded by mu
  bool reported = false;  // guarded by mu
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  // (void(error_code) alone is ambiguous in this asio's channel traits)
  asio::experimental::concurrent_channel<void(std::error_code, int)> done_ch;
};

template <class T>
struct TaskState final : TaskCore {
  using TaskCore::TaskCore;
  std::optional<T> value;
};
template <>
struct TaskState<void> final : TaskCore {
  using TaskCore::TaskCore;
};

}  // namespace detail

// The handle of one spawned task. Thread model: one owner at a time; the task itself runs on
// its own strand. Handles are dropped before their Runtime.
template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      end();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { end(); }

  explicit operator bool() const { return state_ != nullptr; }
  // Asks the task to stop at its next suspension; returns at once.
  void cancel() {
    if (state_) state_->cancel();
  }
  // Lets the task run on without this handle; the Runtime still cancels it when it stops.
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->detached = true;
    }
    state_->report_if_unjoined();  // it may have ended before it was let go
    state_.reset();
  }
  bool finished() const { return state_ && state_->finished(); }

  // Awaits the outcome: the value, the task's exception, or asio::system_error
  // (operation_aborted) when it was cancelled. The value is moved out: join once.
  asio::awaitable<T> join() {
    auto st = state_;
    co_await st->join();
    co_return take(*st);
  }
  // Cancels and awaits the end, from a coroutine; the outcome is dropped.
  asio::awaitable<void> stop() {
    if (auto st = state_) {
      st->cancel();
      co_await st->join();
    }
  }
  // Blocks the calling thread for the outcome; never call it on the task's own strand.
  T wait() {
    state_->wait();
    return take(*state_);
  }

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  static T take(detail::TaskState<T>& st) {
    std::lock_guard lock(st.mu);
    if (st.error) std::rethrow_exception(st.error);
    if constexpr (!std::is_void_v<T>) return std::move(*st.value);
  }
  void end() {
    if (!state_) return;
    state_->cancel();
    // A task dropping its own handle cannot wait for itself.
    if (!state_->strand.running_in_this_thread()) state_->wait();
    state_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Whether a timed wait finished in time: the value, or nothing when it ran out.
template <class T>
using Timed = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

struct Options {
  unsigned workers = 2;            // threads of the worker pool (at least 1)
  unsigned blocking = 4;           // threads of the blocking pool (at least 1)
  std::shared_ptr<Timers> timers;  // null: the real clock
};

// Thread model: any thread. The destructor must not run on one of its own threads.
class Runtime {
 public:
  explicit Runtime(Options options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  Timers& timers() { return *timers_; }
  const Clock& clock() const { return timers_->clock(); }

  template <class T>
  Task<T> spawn(asio::awaitable<T> work) {
    auto st = std::make_shared<detail::TaskState<T>>(io_);
    const bool closing = enrol(st);
    asio::co_spawn(st->strand, std::move(work),
                   asio::bind_cancellation_slot(st->signal.slot(), Done<T>{this, st}));
    if (closing) st->cancel();
    return Task<T>(std::move(st));
  }

  // Runs f on the blocking pool; the awaiting task resumes on its own strand with f's result
  // or exception. A blocking call is not interrupted: a cancelled task waits for it.
  //
  // g++ 12 destroys a brace-initialised temporary (a lambda with captures is one) twice when
  // it appears inside a co_await expression, as in `co_await rt.blocking([p] { ... })`. A
  // capture that owns something (a shared_ptr, a string) would then be freed twice, so f
  // may hold only references, raw pointers and plain values; whatever it points to must
  // outlive the await.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
    static_assert(std::is_trivially_destructible_v<F>,
                  "capture only references, raw pointers and plain values: see above");
    using R = std::invoke_result_t<F&>;
    return asio::co_spawn(
        blocking_.get_executor(),
        [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
  }

  // Runs f on the pool for long jobs (see long_pool.h), with the same rules for f as
  // blocking(). An f that takes a std::stop_token sees a stop requested when the awaiting
  // task is cancelled; the task still waits for f's end.
  template <class F>
  auto long_job(F f) {
    static_assert(std::is_trivially_destructible_v<F>,
                  "capture only references, raw pointers and plain values: see blocking()");
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return run_long<std::invoke_result_t<F&, std::stop_token>>(f);
    } else {
      auto g = [f](std::stop_token) mutable { return f(); };
      return run_long<std::invoke_result_t<F&>>(g);
    }
  }

  asio::awaitable<void> sleep(Duration d) { return timers_->sleep_until(clock().now() + d); }
  asio::awaitable<void> sleep_until(TimePoint at) { return timers_->sleep_until(at); }

  // Runs work with a time limit; when the limit comes first, work is cancelled and awaited.
  // Exceptions of work (and the task's own cancellation) pass through.
  template <class T>
  asio::awaitable<Timed<T>> timeout(Duration limit, asio::awaitable<T> work) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, std::move(work), asio::experimental::deferred),
        asio::co_spawn(ex, sleep(limit), asio::experimental::deferred));
    if constexpr (std::is_void_v<T>) {
      auto [order, e0, e1] =
          co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] == 0) {
        if (e0) std::rethrow_exception(e0);
        co_return true;
      }
      if (e1) std::rethrow_exception(e1);
      co_return false;
    } else {
      auto [order, e0, v0, e1] =
          co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] == 0) {
        if (e0) std::rethrow_exception(e0);
        co_return std::optional<T>(std::move(v0));
      }
      if (e1) std::rethrow_exception(e1);
      co_return std::optional<T>();
    }
  }

  // Runs work as a task and blocks the calling thread (never a runtime thread) for its
  // outcome: for start-up code and tests.
  template <class T>
  T block_on(asio::awaitable<T> work) {
    return spawn(std::move(work)).wait();
  }

  // Cancels every task still running and waits for all of them; later spawns start
  // cancelled. The destructor calls it.
  void shutdown();
  size_t running() const;

 private:
  // Leaves the registry before waking the owner, so an owner that saw the end also sees
  // the task gone.
  template <class T>
  struct Done {
    Runtime* rt;
    std::shared_ptr<detail::TaskState<T>> st;
    void operator()(std::exception_ptr e) const requires std::is_void_v<T> {
      rt->leave(st->id);
      st->finish(e);
    }
    template <class V>
    void operator()(std::exception_ptr e, V&& v) const {
      if (!e) {
        std::lock_guard lock(st->mu);
        st->value.emplace(std::forward<V>(v));
      }
      rt->leave(st->id);
      st->finish(e);
    }
  };

  template <class R, class G>
  asio::awaitable<R> run_long(G g) {
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    std::exception_ptr err;
    std::stop_source stop;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected())
            slot.assign([&stop](asio::cancellation_type) { stop.request_stop(); });
          long_.post([&, g, slot, h = std::move(handler)]() mutable {
            try {
              if constexpr (std::is_void_v<R>) {
                g(stop.get_token());
                out.emplace(true);
              } else {
                out.emplace(g(stop.get_token()));
              }
            } catch (...) {
              err = std::current_exception();
            }
            // Back on the task's strand, where the slot is emitted, before it resumes.
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [slot, h = std::move(h)]() mutable {
              if (slot.is_connected()) slot.clear();
              std::move(h)();
            });
          });
        },
        asio::use_awaitable);
    if (err) std::rethrow_exception(err);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
  }

  bool enrol(const std::shared_ptr<detail::TaskCore>& st);
  void leave(uint64_t id);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  LongPool long_;
  std::shared_ptr<Timers> timers_;
  std::vector<std::thread> workers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, std::weak_ptr<detail::TaskCore>> live_;
  uint64_t next_id_ = 1;
  bool closing_ = false;
};

}  // namespace quindrel::runtime
