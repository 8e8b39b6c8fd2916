/*
 * Runs the runtime and both timer sources through whole scenarios on real threads. Most tests
 * spawn coroutines, wait until these have registered a sleep, and then move a manual clock, so an
 * hour of program time costs next to nothing. That order matters: a sleep that starts after
 * advance() counts from the later time and would not come due. Results come back through
 * block_on(), join() or wait(), and state shared with worker threads is atomic or guarded by a
 * mutex.
 */
#include "quindrel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using quindrel::runtime::ManualTimers;
using quindrel::runtime::Options;
using quindrel::runtime::Runtime;
using quindrel::runtime::Task;

namespace {

// Members initialise in declaration order, so time must stand before rt, whose options copy the
// pointer. Destruction runs the other way and ends the runtime first.
struct ManualRuntime {
  std::shared_ptr<ManualTimers> time = std::make_shared<ManualTimers>();
  Runtime rt{Options{.workers = 2, .blocking = 2, .timers = time}};
};

// Sets the flag when the coroutine frame is destroyed, however it ended.
struct Ended {
  std::atomic<bool>* flag;
  ~Ended() { *flag = true; }
};

// An exception_ptr can be inspected only by rethrowing it. An asio error with another code, or an
// exception of another type, gives false.
bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& s) {
    return s.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace

TEST(Runtime, TasksGiveValuesAndExceptionsAndJoinOneAnother) {
  Runtime rt;
  auto answer = []() -> asio::awaitable<int> { co_return 42; };
  auto broken = []() -> asio::awaitable<std::string> {
    throw std::runtime_error("broken");
    // Never reached, but a co_return is what makes the lambda a coroutine. Without it the
    // exception would leave the call broken() itself, before block_on() had anything to run.
    co_return "";
  };
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_THROW(rt.block_on(broken()), std::runtime_error);

  Task<int> inner = rt.spawn(answer());
  // The captures live in the lambda object, not in the coroutine frame, so outer must outlive the
  // coroutine it starts. The same holds for the other capturing lambdas in these tests.
  auto outer = [&]() -> asio::awaitable<int> { co_return 1 + co_await inner.join(); };
  EXPECT_EQ(rt.block_on(outer()), 43);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndComesBack) {
  Runtime rt;
  auto work = [&]() -> asio::awaitable<bool> {
    auto strand = co_await asio::this_coro::executor;
    const auto caller = std::this_thread::get_id();
    const auto where = co_await rt.blocking([] { return std::this_thread::get_id(); });
    // Asks the strand itself, because a thread id would prove little: with several workers the
    // coroutine may rightly resume on a different one from where it began.
    bool back =
        strand.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
    bool threw = false;
    try {
      co_await rt.blocking([]() -> int { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    co_return where != caller&& back&& threw;
  };
  EXPECT_TRUE(rt.block_on(work()));
}

TEST(Runtime, ManualTimeWakesSleepsOnlyWhenDue) {
  ManualRuntime m;
  std::atomic<int> stage{0};
  auto sleeper = [&]() -> asio::awaitable<void> {
    co_await m.rt.sleep(30s);
    stage = 1;
  };
  Task<void> t = m.rt.spawn(sleeper());
  ASSERT_TRUE(m.time->wait_for_sleepers(1));
  // The sleep is due at 30 s, so after 29 s it must still count as waiting; the one further second
  // below makes it due exactly.
  m.time->advance(29s);
  std::this_thread::sleep_for(20ms);  // give a wrong wake-up the chance to show
  EXPECT_EQ(stage, 0);
  EXPECT_EQ(m.time->sleeping(), 1u);
  m.time->advance(1s);
  t.wait();
  EXPECT_EQ(stage, 1);
}

TEST(Runtime, TimeoutCancelsSlowWorkAndPassesFastOutcomes) {
  ManualRuntime m;
  std::atomic<bool> slow_ended{false};
  auto slow = [&]() -> asio::awaitable<int> {
    Ended e{&slow_ended};
    co_await m.rt.sleep(60s);
    co_return 1;
  };
  auto run_slow = [&]() -> asio::awaitable<std::optional<int>> {
    co_return co_await m.rt.timeout(15s, slow());
  };
  Task<std::optional<int>> t = m.rt.spawn(run_slow());
  // Two sleeps must be registered: the 60 s one inside slow() and the 15 s limit of the timeout.
  // After 15 s the slow sleep still has 45 s to go, so slow() can end only by being cancelled.
  ASSERT_TRUE(m.time->wait_for_sleepers(2));
  m.time->advance(15s);
  EXPECT_EQ(t.wait(), std::nullopt);
  EXPECT_TRUE(slow_ended);

  // A quick failure is not held back until the limit.
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("refused");
    co_return;
  };
  auto run_failing = [&]() -> asio::awaitable<bool> {
    co_return co_await m.rt.timeout(15s, failing());
  };
  // Nothing moves the clock from here on, so a timeout that waited out its 15 s would hang the
  // test. The same goes for the quick value below.
  EXPECT_THROW(m.rt.block_on(run_failing()), std::runtime_error);

  auto quick = []() -> asio::awaitable<int> { co_return 7; };
  auto run_quick = [&]() -> asio::awaitable<std::optional<int>> {
    co_return co_await m.rt.timeout(15s, quick());
  };
  EXPECT_EQ(m.rt.block_on(run_quick()), 7);
}

TEST(Runtime, DroppingATaskCancelsAndAwaitsIt) {
  ManualRuntime m;
  std::atomic<bool> ended{false};
  auto forever = [&]() -> asio::awaitable<void> {
    Ended e{&ended};
    // The loop has no exit of its own; only the exception thrown by a cancelled sleep leaves it
    // and destroys the frame.
    for (;;) co_await m.rt.sleep(1h);
  };
  {
    Task<void> t = m.rt.spawn(forever());
    ASSERT_TRUE(m.time->wait_for_sleepers(1));
  }
  EXPECT_TRUE(ended);  // the destructor returned only after the frame was gone
  EXPECT_EQ(m.rt.running(), 0u);

  Task<void> joined = m.rt.spawn(forever());
  auto stopper = [&]() -> asio::awaitable<void> { co_await joined.stop(); };
  m.rt.block_on(stopper());
  // stop() ends the task but keeps its outcome, so a later wait() still returns at once and
  // rethrows the cancellation.
  EXPECT_TRUE(joined.finished());
  std::exception_ptr e;
  try {
    joined.wait();
  } catch (...) {
    e = std::current_exception();
  }
  EXPECT_TRUE(is_aborted(e));
}

TEST(Runtime, ShutdownCancelsDetachedTasksAndWaitsForBlockingWork) {
  std::atomic<bool> blocking_started{false}, blocking_done{false};
  {
    auto time = std::make_shared<ManualTimers>();
    Runtime rt(Options{.timers = time});
    std::atomic<bool> flag_a{false}, flag_b{false};
    auto sleeper = [&](std::atomic<bool>* f) -> asio::awaitable<void> {
      Ended e{f};
      co_await rt.sleep(1h);
    };
    auto blocker = [&]() -> asio::awaitable<void> {
      co_await rt.blocking([&] {
        blocking_started = true;
        std::this_thread::sleep_for(50ms);
        blocking_done = true;
      });
    };
    rt.spawn(sleeper(&flag_a)).detach();
    rt.spawn(sleeper(&flag_b)).detach();
    rt.spawn(blocker()).detach();
    // Both sleeps and the blocking job must be under way before shutdown(), or the checks would
    // say nothing about interrupting running work.
    ASSERT_TRUE(time->wait_for_sleepers(2));
    while (!blocking_started) std::this_thread::sleep_for(1ms);
    // The sleeps would last an hour on a clock nobody moves, so they end only by cancellation. The
    // job needs 50 ms of real time and ignores cancellation, so blocking_done is true here only if
    // shutdown() waited for it.
    rt.shutdown();
    EXPECT_TRUE(flag_a && flag_b);
    EXPECT_TRUE(blocking_done);
    EXPECT_EQ(rt.running(), 0u);
    // A task spawned after shutdown starts cancelled.
    std::atomic<bool> late{false};
    Task<void> t = rt.spawn(sleeper(&late));
    EXPECT_THROW(t.wait(), asio::system_error);
  }
}

TEST(Runtime, LongJobsGrowTheirPoolAndNeverStarveTheBlockingPool) {
  Runtime rt(Options{.workers = 2, .blocking = 1});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  auto hold = [&]() -> asio::awaitable<int> {
    co_return co_await rt.long_job([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return 1;
    });
  };
  // The handles are kept because dropping a Task cancels it.
  std::vector<Task<int>> held;
  for (int i = 0; i < 6; ++i) held.push_back(rt.spawn(hold()));
  {
    std::unique_lock lock(mu);
    // A job counts itself and then waits for release, which is still false, so a count of six
    // means six jobs are blocked at the same moment. The limit turns a pool that fails to grow
    // into a failed test instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == 6; }));
  }
  // Six long jobs run at once while the one blocking thread still serves short work.
  auto quick = [&]() -> asio::awaitable<int> { co_return co_await rt.blocking([] { return 2; }); };
  EXPECT_EQ(rt.block_on(quick()), 2);
  {
    // Setting release under the mutex keeps a job from testing the old value and then missing the
    // notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  int sum = 0;
  for (auto& t : held) sum += t.wait();
  EXPECT_EQ(sum, 6);

  auto broken = [&]() -> asio::awaitable<void> {
    co_await rt.long_job([]() -> void { throw std::runtime_error("leg"); });
  };
  EXPECT_THROW(rt.block_on(broken()), std::runtime_error);
}

TEST(Runtime, CancellingATaskStopsItsLongJobAndWaitsForIt) {
  ManualRuntime m;
  std::atomic<bool> job_started{false}, job_saw_stop{false}, ended{false};
  auto pump = [&]() -> asio::awaitable<void> {
    Ended e{&ended};
    co_await m.rt.long_job([&](std::stop_token stop) {
      job_started = true;
      // An hour on the manual clock: only the stop can end it.
      job_saw_stop = !m.time->sleep_blocking(std::chrono::hours(1), stop);
    });
    co_await m.rt.sleep(1s);  // the task's cancellation shows at its next suspension
  };
  Task<void> t = m.rt.spawn(pump());
  // A blocking sleep counts as a sleeper too. The job sets job_started before it sleeps, so the
  // flag is certain once the sleeper is seen.
  ASSERT_TRUE(m.time->wait_for_sleepers(1));
  EXPECT_TRUE(job_started);
  t = Task<void>();  // drop: cancel and wait
  EXPECT_TRUE(job_saw_stop);
  EXPECT_TRUE(ended);
}

TEST(Timers, BlockingSleepsFollowTheirClock) {
  ManualTimers time;
  // -1 means still asleep, 1 that the time came, 0 that a stop ended the sleep.
  std::atomic<int> woke{-1};
  std::jthread sleeper([&] { woke = time.sleep_blocking(6s) ? 1 : 0; });
  ASSERT_TRUE(time.wait_for_sleepers(1));
  time.advance(5s);
  std::this_thread::sleep_for(20ms);  // give a wrong wake-up the chance to show
  EXPECT_EQ(woke, -1);
  EXPECT_EQ(time.sleeping(), 1u);
  time.advance(1s);
  sleeper.join();
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(time.sleep_blocking(0s));  // due already: no wait

  // A stop request ends a blocking sleep early, on either clock.
  std::stop_source stop;
  std::jthread stopped([&] { woke = time.sleep_blocking(1h, stop.get_token()) ? 1 : 0; });
  // Makes sure the stop reaches a thread already asleep, not one that has yet to start.
  ASSERT_TRUE(time.wait_for_sleepers(1));
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(woke, 0);

  quindrel::runtime::RealTimers real;
  EXPECT_TRUE(real.sleep_blocking(5ms));
  std::stop_source real_stop;
  std::jthread real_sleeper([&] { woke = real.sleep_blocking(1h, real_stop.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  real_stop.request_stop();
  real_sleeper.join();
  EXPECT_EQ(woke, 0);
}

TEST(Runtime, ADetachedTaskThatFailsReachesTheHookOnceAndACancelledOneNever) {
  // The hook can run on worker threads, hence the mutex. It captures both locals by reference, so
  // the runtime lives in an inner block and the hook is cleared before they go.
  std::mutex mu;
  std::vector<std::string> seen;
  quindrel::runtime::set_unjoined_hook([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::lock_guard lock(mu);
      seen.emplace_back(x.what());
    }
  });
  {
    ManualRuntime m;
    auto failing = []() -> asio::awaitable<void> {
      throw std::runtime_error("lost");
      co_return;
    };
    auto joined = m.rt.spawn(failing());
    EXPECT_THROW(joined.wait(), std::runtime_error);  // joined: its owner saw it
    auto early = m.rt.spawn(failing());
    while (!early.finished()) std::this_thread::sleep_for(1ms);
    early.detach();  // ended before it was let go
    m.rt.spawn(failing()).detach();
    auto forever = [&]() -> asio::awaitable<void> { co_await m.rt.sleep(1h); };
    m.rt.spawn(forever()).detach();
    ASSERT_TRUE(m.time->wait_for_sleepers(1));
    m.rt.shutdown();  // cancels the sleeper: a cancellation is no failure
  }
  quindrel::runtime::set_unjoined_hook(nullptr);
  // One entry comes from the task that failed before detach() and one from the task detached
  // straight away. The joined failure and the cancelled sleeper add nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"lost", "lost"}));
}
