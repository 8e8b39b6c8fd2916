/*
 * Drives a Dispatcher with small test rows on a two-worker runtime and a recording handle, and
 * checks what comes back through the responders. The fixture's Answers makes a Responder for a
 * call and collects the outcomes under a lock, since async entries answer from runtime threads. A
 * test adds its rows, dispatches, lets the answers it expects arrive and then looks at them.
 */
#include "app/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/handle/recording_handle.h"
#include "tests/support/eventually.h"

namespace quindrel_desktop::commands {
namespace {

// Answers recorded per call, from whatever thread answered.
struct Answers {
  std::mutex mu;
  std::vector<std::pair<std::string, Outcome>> got;
  // The responder points back at this object, so Answers has to outlive the calls it was made for;
  // a test must have its answers in before it ends.
  Responder make(std::string name) {
    return Responder(name, [this, name](Outcome o) {
      std::lock_guard lock(mu);
      got.emplace_back(name, std::move(o));
    });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  bool wait(size_t n) {
    return nq::testing::eventually([&] { return count() >= n; });
  }
};

Incoming call(std::string name, Json body = Json::object()) {
  Incoming c;
  c.name = std::move(name);
  c.window = "main";
  c.body = std::move(body);
  return c;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: app is built on rt, and d keeps a reference to app.
  quindrel::runtime::Runtime rt{{.workers = 2, .blocking = 1}};
  handle::RecordingHandle app{rt};
  Dispatcher d{app};
  Answers answers;
};

TEST_F(DispatcherTest, DeclinesNamesWithoutARowAndRefusesASecondRowOrOneWithoutAHandler) {
  SyncEntry sync = [](const Request&, handle::Handle&) { return Outcome(nullptr); };
  d.add({.name = "me", .entry = sync});
  auto r = answers.make("Me");
  // "Me" is not "me": names are compared exactly. dispatch moves from r only when it takes the
  // call, so r can still be used after a declined one.
  EXPECT_FALSE(d.dispatch(call("Me"), std::move(r)));
  EXPECT_FALSE(r.answered());  // still the caller's to answer
  // Otherwise r would answer a rejection as it goes out of scope.
  r.forsake();
  EXPECT_THROW(d.add({.name = "me", .entry = sync}), std::logic_error);
  EXPECT_THROW(d.add({.name = "contacts", .entry = SyncEntry()}), std::logic_error);
  EXPECT_EQ(d.body_limit("me"), kJsonBodyLimit);
  EXPECT_EQ(d.body_limit("no_such_command"), kJsonBodyLimit);
  d.add({.name = "backup_kind", .body_limit = 1024 * kMiB, .entry = sync});
  EXPECT_EQ(d.body_limit("backup_kind"), 1024 * kMiB);
  EXPECT_EQ(d.find("me")->mode(), Mode::Sync);
}

NQ_ARGS(Older, (std::string, key), (int64_t, before));
NQ_ARGS(Reason, (std::string, reason));

TEST_F(DispatcherTest, ArgumentsAreRefusedBeforeTheHandlerRunsAndThrowsBecomeRejections) {
  std::atomic<int> ran{0};
  // The unnamed request pointer still matters: it lives in the coroutine's frame and keeps the
  // record behind a alive.
  d.add({.name = "chat_older",
         .entry = async([&](const Older& a, std::shared_ptr<const Request>,
                            handle::Handle&) -> asio::awaitable<Outcome> {
           ++ran;
           co_return Json(a.key + " " + std::to_string(a.before));
         })});
  d.add({.name = "chat_open",
         .entry = sync([&](const Older& a, const Request&, handle::Handle&) -> Outcome {
           ++ran;
           return Json(a.key);
         })});
  d.add({.name = "contacts",
         .entry = AsyncEntry(
             [](std::shared_ptr<const Request>, handle::Handle&) -> asio::awaitable<Outcome> {
               throw std::runtime_error("boom");
               // Never reached, but it makes the lambda a coroutine, so the exception comes out of
               // the co_await and not out of the call that creates the task.
               co_return nullptr;
             })});
  d.add({.name = "core_info", .entry = SyncEntry([](const Request&, handle::Handle&) -> Outcome {
                                throw std::runtime_error("sync boom");
                              })});
  d.dispatch(call("chat_older", {{"key", "k"}, {"before", "5"}}), answers.make("bad"));
  d.dispatch(call("chat_older", {{"key", "k"}, {"before", 5}}), answers.make("good"));
  d.dispatch(call("contacts"), answers.make("contacts"));
  d.dispatch(call("core_info"), answers.make("core_info"));
  d.dispatch(call("chat_open", {{"before", 5}}), answers.make("sync bad"));
  d.dispatch(call("contacts", Json::array()), answers.make("not an object"));
  ASSERT_TRUE(answers.wait(6));
  std::map<std::string, Outcome> by;
  // Read without the lock: the six answers expected are in, so nothing writes to got any more.
  for (auto& [n, o] : answers.got) by.emplace(n, o);
  EXPECT_EQ(by["bad"].error(),
            Json(R"(command "chat_older": argument "before" is not a signed 64-bit whole number)"));
  EXPECT_EQ(by["good"].value(), Json("k 5"));
  EXPECT_EQ(by["sync bad"].error(), Json(R"(command "chat_open": argument "key" is missing)"));
  EXPECT_EQ(by["not an object"].error(),
            Json(R"(command "contacts": the arguments are not an object)"));
  // Of the three calls to counting handlers, "bad" and "sync bad" were refused while their
  // arguments were read, which leaves "good".
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(by["contacts"].error(), Json(R"(command "contacts": the handler failed: boom)"));
  EXPECT_EQ(by["core_info"].error(), Json(R"(command "core_info": the handler failed: sync boom)"));
}

// The lock is kept here, not by the page: a data command sent while locked (from the page's
// console, say) never reaches its handler.
TEST_F(DispatcherTest, WhileLockedOnlyTheLockAndACallAreTaken) {
  std::atomic<int> ran{0};
  std::atomic<bool> unlock_answer{false};
  SyncEntry sync = [&](const Request&, handle::Handle&) {
    ++ran;
    return Outcome(true);
  };
  auto answering = [&](Json answer) {
    return AsyncEntry(
        [&, answer](std::shared_ptr<const Request>, handle::Handle&) -> asio::awaitable<Outcome> {
          ++ran;
          co_return answer;
        });
  };
  d.add({.name = "app_lock", .while_locked = true, .entry = sync});
  // The one row here without while_locked, so it stands for the data commands.
  d.add({.name = "contacts", .entry = answering(Json::array())});
  d.add({.name = "call_answer", .while_locked = true, .entry = answering(nullptr)});
  d.add({.name = "app_lock_available", .while_locked = true, .entry = answering(false)});
  d.add({.name = "app_unlock",
         .while_locked = true,
         .entry = async([&](const Reason&, std::shared_ptr<const Request>,
                            handle::Handle&) -> asio::awaitable<Outcome> {
           ++ran;
           co_return Json(unlock_answer.load());
         })});
  auto send = [&](const char* name, Json body = Json::object()) {
    // Taken before the dispatch, because a sync entry has answered by the time dispatch returns.
    // One call is under way at a time, so the last answer recorded is this call's.
    const size_t before = answers.count();
    d.dispatch(call(name, std::move(body)), answers.make(name));
    EXPECT_TRUE(answers.wait(before + 1)) << name;
    std::lock_guard lock(answers.mu);
    return answers.got.back().second;
  };
  EXPECT_TRUE(send("contacts").has_value());
  EXPECT_EQ(send("app_lock").value(), Json(true));
  EXPECT_TRUE(d.lock_gate().closed());
  const int ran_before = ran.load();
  EXPECT_EQ(send("contacts").error(), locked_failure());
  EXPECT_EQ(ran.load(), ran_before) << "the handler never ran";
  EXPECT_TRUE(send("call_answer").has_value());
  // The call is taken while locked and succeeds, but its answer is false, and it takes true to
  // open the gate.
  EXPECT_EQ(send("app_unlock", {{"reason", "r"}}).value(), Json(false));
  EXPECT_TRUE(d.lock_gate().closed()) << "a refused sign-in leaves it locked";
  EXPECT_EQ(send("contacts").error(), locked_failure());
  unlock_answer = true;
  EXPECT_EQ(send("app_unlock", {{"reason", "r"}}).value(), Json(true));
  // No wait is needed: the gate opens before the answer is passed on, and send returns after that
  // answer is recorded.
  EXPECT_FALSE(d.lock_gate().closed());
  EXPECT_TRUE(send("contacts").has_value());
  // A lock that cannot be opened locks nothing.
  d.lock_gate().close();
  EXPECT_EQ(send("app_lock_available").value(), Json(false));
  EXPECT_FALSE(d.lock_gate().closed());
}

TEST_F(DispatcherTest, EveryTakenCallIsAnsweredOnceEvenWhenCancelledAtShutdown) {
  d.add({.name = "call_wait",
         .entry = AsyncEntry(
             [](std::shared_ptr<const Request>, handle::Handle& h) -> asio::awaitable<Outcome> {
               // Long enough that the cancellation at shutdown is what ends it.
               co_await h.runtime().sleep(std::chrono::hours(1));
               co_return nullptr;
             })});
  d.add(
      {.name = "app_restart", .entry = SyncEntry([](const Request&, handle::Handle& h) -> Outcome {
                                h.restart();
                                return nullptr;
                              })});
  for (int i = 0; i < 5; ++i) d.dispatch(call("call_wait"), answers.make("call_wait"));
  d.dispatch(call("app_restart"), answers.make("app_restart"));
  rt.shutdown();
  // Six calls were made, but app_restart succeeded and is never answered. The five waits are
  // expected to be answered by the time shutdown returns, so the count is checked without waiting.
  ASSERT_EQ(answers.count(), 5u);
  for (auto& [n, o] : answers.got) {
    EXPECT_EQ(n, "call_wait");
    EXPECT_EQ(o.error(), Json(R"(command "call_wait": cancelled: the program is closing)"));
  }
  EXPECT_EQ(app.calls(), std::vector<std::string>{"restart"});
  // A spawn after shutdown starts cancelled and still answers.
  d.dispatch(call("call_wait"), answers.make("late"));
  // Five from before the shutdown and the late one.
  ASSERT_TRUE(answers.wait(6));
}

TEST_F(DispatcherTest, ARestartThatCouldNotBeMadeAnswersItsFailure) {
  d.add({.name = "app_restart", .entry = SyncEntry([](const Request&, handle::Handle&) -> Outcome {
                                  // A throw turns the outcome into an error, so dispatch answers
                                  // it, where a successful restart would be forsaken.
                                  throw std::runtime_error("the restart failed");
                                })});
  d.dispatch(call("app_restart"), answers.make("app_restart"));
  ASSERT_TRUE(answers.wait(1));
  ASSERT_FALSE(answers.got[0].second);
  // Looks for a part of the text, as dispatch puts the command's name and "the handler failed"
  // before it.
  EXPECT_NE(answers.got[0].second.error().dump().find("the restart failed"), std::string::npos)
      << answers.got[0].second.error().dump();
}

}  // namespace
}  // namespace quindrel_desktop::commands
