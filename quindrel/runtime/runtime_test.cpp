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

struct ManualRuntime {
  std::shared_ptr<ManualTimers> time = std::make_shared<ManualTimers>();
  Runtime rt{Options{.workers = 2, .blocking = 2, .timers = time}};
};

// Sets the flag when the coroutine frame is destroyed, however it ended.
struct Ended {
  std::atomic<bool>* flag;
  ~Ended() { *flag = true; }
};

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
    co_return "";
  };
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_THROW(rt.block_on(broken()), std::runtime_error);

  Task<int> inner = rt.spawn(answer());
  auto outer = [&]() -> asio::awaitable<int> { co_return 1 + co_await inner.join(); };
  EXPECT_EQ(rt.block_on(outer()), 43);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndComesBack) {
  Runtime rt;
  auto work = [&]() -> asio::awaitable<bool> {
    auto strand = co_await asio::this_coro::executor;
    const auto caller = std::this_thread::get_id();
    const auto where = co_await rt.blocking([] { return std::this_thread::get_id(); });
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
    ASSERT_TRUE(time->wait_for_sleepers(2));
    while (!blocking_started) std::this_thread::sleep_for(1ms);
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
