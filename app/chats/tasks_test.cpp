// The background tasks one by one on manual time, over two installations on the
// rendezvous test server: a scripted route, a pass the test watches, a scripted session.
#include "app/chats/task_bodies.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/chats/callbacks.h"
#include "app/handle/recording_handle.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/protect/protect.h"
#include "quindrel/conversations/test_installation.h"
#include "tests/support/eventually.h"

namespace quindrel_desktop::chats::tasks {
namespace {

using namespace std::chrono_literals;
using nq::identity::Fingerprint;
using quindrel_desktop::handle::Json;
using quindrel_desktop::handle::RecordingHandle;
using quindrel::conversations::testing::Installation;
using quindrel::inbox::Incoming;
using quindrel::runtime::ManualTimers;
using quindrel::runtime::Runtime;
namespace env = quindrel::chat::envelope;

// Returns the JSON payloads of the recorded "emit" calls for one event, in the order they were
// made. The space that ends the prefix keeps an event whose name merely begins with the given one
// from matching.
std::vector<Json> told(const RecordingHandle& app, const std::string& event) {
  std::vector<Json> out;
  const std::string head = "emit " + event + " ";
  for (const auto& c : app.calls())
    if (c.starts_with(head)) out.push_back(Json::parse(c.substr(head.size())));
  return out;
}

// The passes a task asked for; a pass may be held until the test lets it end.
struct Passes {
  using Seen = std::pair<std::optional<Fingerprint>, ResendCause>;
  // Guards seen and hold, which the test thread and the runtime's threads both touch. at_pass is
  // outside it, so it must be set before the task is spawned.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  bool hold = false;
  // Runs before the pass is recorded, so whatever it writes is there to read once wait_for has
  // returned.
  std::function<void()> at_pass;

  // A static coroutine with its state as parameters: they are copied into the coroutine frame, so
  // it does not depend on the captures of the lambda that started it.
  static asio::awaitable<void> one(Runtime& rt, Passes* p, std::optional<Fingerprint> peer,
                                   ResendCause cause) {
    if (p->at_pass) p->at_pass();
    {
      // The lock ends with this block, before the co_await below: a mutex held across a suspension
      // could be unlocked on a different thread.
      std::lock_guard l(p->mu);
      p->seen.emplace_back(peer, cause);
    }
    p->cv.notify_all();
    // The wait for release sits on the blocking pool, so a held pass takes up one blocking thread
    // and leaves the runtime's workers free for other tasks.
    co_await rt.blocking([p] {
      std::unique_lock l(p->mu);
      p->cv.wait(l, [p] { return !p->hold; });
      return 0;
    });
  }
  Pass pass(Runtime& rt) {
    // Keeps pointers to this object and the runtime, so both must outlive every task that was
    // given the returned function.
    return [this, &rt](std::optional<Fingerprint> peer, ResendCause cause) {
      return one(rt, this, std::move(peer), cause);
    };
  }
  // True once n passes have been seen since the start of the test, not since the last call. Gives
  // up after ten seconds of real time, whatever the manual clock shows.
  bool wait_for(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return seen.size() >= n; });
  }
  std::vector<Seen> got() {
    std::lock_guard l(mu);
    return seen;
  }
  // Lets the held pass end, and the later ones too, because hold stays false.
  void release() {
    {
      std::lock_guard l(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

// A live session whose received texts wait in a queue; counts what was taken.
class ScriptedSession : public quindrel::roads::RoadCall {
 public:
  int state() const override { return quindrel::roads::kActive; }
  std::optional<uint64_t> send(std::string_view) override { return std::nullopt; }
  bool delivered(uint64_t) const override { return false; }
  std::optional<uint64_t> next_failed() override { return std::nullopt; }
  std::optional<std::string> next_text() override {
    std::lock_guard l(mu);
    if (texts.empty()) return std::nullopt;
    // Counts only texts handed out; a poll that finds the queue empty leaves the count as it was.
    ++taken;
    auto t = std::move(texts.front());
    texts.erase(texts.begin());
    return t;
  }
  void close() override {}
  size_t taken_now() {
    std::lock_guard l(mu);
    return taken;
  }
  std::mutex mu;
  std::vector<std::string> texts;
  size_t taken = 0;
};

class Tasks : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so the runtime is shut down while
  // app, passes and the installations still exist. Several tests end with their task still looping
  // over them.
  ~Tasks() override { rt.shutdown(); }
  void SetUp() override {
    ann.befriend(bob, "Bob");
    bob.befriend(ann, "Ann");
  }
  // Lets the task run to its next sleep, then moves the clock.
  void advance(quindrel::runtime::Duration d) {
    // The task must be asleep before the clock moves: a sleep begun after the jump would count
    // from the new time and end too late. A failure here leaves only this helper, not the calling
    // test.
    ASSERT_TRUE(timers->wait_for_sleepers(1));
    timers->advance(d);
  }
  // What reached Ann from Bob, as the inbox delivers it.
  std::vector<Incoming> from_bob() {
    std::vector<Incoming> out;
    for (auto& m : ann.collect()) out.push_back(Incoming{std::move(m), server.url(), "", 0});
    return out;
  }

  // Members are built in this order and the later ones use the earlier: the installations need the
  // server, rt needs timers, and app needs rt and dir.
  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  Runtime rt{{.workers = 2, .blocking = 3, .timers = timers}};
  nq::testing::TempDir dir;
  RecordingHandle app{rt, dir.path()};
  Passes passes;
};

// The next expiry is an absolute time and now is 1'000, so 1'300 gives a wait of 300 and 400,
// already past, gives 0. INT64_MIN is there because taking now from it would overflow unless it is
// clamped first.
TEST(SweepWait, ClampedToASecondAndNeverNegative) {
  const struct {
    // A failed sweep waits the full second even when a next time is known: 1'300 gives 1'000 here,
    // not 300.
    bool failed;
    std::optional<int64_t> next;
    int64_t wait_ms;
  } cases[] = {{true, 1'300, 1'000},    {false, std::nullopt, 1'000}, {false, 1'300, 300},
               {false, 1'000, 0},       {false, 400, 0},              {false, 99'000, 1'000},
               {false, INT64_MAX, 1'000}, {false, INT64_MIN, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(sweep_wait(c.failed, c.next, 1'000), std::chrono::milliseconds(c.wait_ms))
        << c.failed << " " << c.next.value_or(-1);
}

TEST_F(Tasks, TheNetworkWatchWakesOnARouteChangeOrASleepAndNeverOnALostRoute) {
  using quindrel::network::IpAddress;
  // The watch reads the route on a runtime thread while the test replaces it.
  std::mutex mu;
  std::optional<IpAddress> route = IpAddress{false, {10, 0, 0, 2}};
  int wakes = 0;
  auto watch = rt.spawn(network_watch(
      app, [&] { ++wakes; },
      [&] {
        std::lock_guard l(mu);
        return route;
      },
      passes.pass(rt)));
  auto set = [&](std::optional<IpAddress> r) {
    std::lock_guard l(mu);
    route = r;
  };
  // The rows build on one another, so their order matters: "cable back" has the address from
  // before the loss and still wakes. The running total of wakes after each row is 0, 1, 1, 1, 2,
  // 3, 4.
  const struct {
    const char* what;
    std::optional<IpAddress> route;
    // How far the clock jumps in one go: 2 s is an ordinary look, while 40 s and 60 s look to the
    // watch like a machine that slept.
    quindrel::runtime::Duration gap;
    bool wakes;
  } steps[] = {
      {"unchanged", IpAddress{false, {10, 0, 0, 2}}, 2s, false},
      {"a sleep with the same route", IpAddress{false, {10, 0, 0, 2}}, 40s, true},
      {"cable out", std::nullopt, 2s, false},
      {"still out after a sleep", std::nullopt, 60s, false},
      {"cable back", IpAddress{false, {10, 0, 0, 2}}, 2s, true},
      {"another address", IpAddress{false, {10, 0, 0, 3}}, 2s, true},
      {"the same bytes as IPv6", IpAddress{true, {10, 0, 0, 3}}, 2s, true},
  };
  size_t expected = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    set(s.route);
    // The new route is already set when the clock moves, so the look that this jump triggers sees
    // it.
    advance(s.gap);
    if (s.wakes) {
      ++expected;
      ASSERT_TRUE(passes.wait_for(expected));
    }
    // Once the watch sleeps again its look is over, so a row that should not wake can be checked
    // without waiting for a timeout.
    ASSERT_TRUE(timers->wait_for_sleepers(1));
    EXPECT_EQ(passes.got().size(), expected);
    EXPECT_EQ(wakes, static_cast<int>(expected));
  }
  for (const auto& [peer, cause] : passes.got()) {
    EXPECT_EQ(peer, std::nullopt);
    EXPECT_EQ(cause, ResendCause::NetworkChange);
  }
}

TEST_F(Tasks, TheResendLoopPassesAtOnceThenEveryThirtySeconds) {
  auto loop = rt.spawn(resend_loop(app, passes.pass(rt)));
  // The first pass comes with the clock untouched.
  ASSERT_TRUE(passes.wait_for(1));
  // One millisecond short of the interval: the loop must still be in the same sleep, with no
  // second pass. The 1 ms below completes the 30 s.
  advance(29'999ms);
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  EXPECT_EQ(passes.got().size(), 1u);
  timers->advance(1ms);
  ASSERT_TRUE(passes.wait_for(2));
  const auto got = passes.got();
  EXPECT_EQ(got[0].second, ResendCause::Startup);
  EXPECT_EQ(got[1].second, ResendCause::Tick);
}

TEST_F(Tasks, ADisappearingLineGoesAtItsTimeNotAfterAFullSecond) {
  quindrel::chat::line::ChatLine l("00000000000000d1", true, "soon", 1'700'000'000'000);
  l.ttl = 5;
  // The sweep goes by this time, 300 ms ahead on the runtime's clock, and not by the ttl.
  l.expire_at = rt.clock().wall_ms() + 300;
  // Recorded before the sweep is spawned, so its first look finds the line and sleeps 300 ms
  // instead of the full second.
  ASSERT_TRUE(ann.history()->record(bob.key(), l, false).value());
  auto sweep = rt.spawn(disappearing_sweep(app, ann.conversations));
  advance(299ms);
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  EXPECT_TRUE(told(app, "chat-change").empty());
  timers->advance(1ms);
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  const auto changes = told(app, "chat-change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["key"], bob.key());
  EXPECT_EQ(changes[0]["removed"], Json::array({"00000000000000d1"}));
  // Nothing left to expire: the next sweep comes a second later.
  timers->advance(999ms);
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  EXPECT_EQ(timers->sleeping(), 1u);
}

TEST_F(Tasks, TheSessionPollTakesAtMostSixteenTextsAPass) {
  auto session = std::make_shared<ScriptedSession>();
  for (int i = 0; i < 40; ++i) {
    // Sixteen hex digits and the terminating zero. Each id differs, since a text with an id
    // already held would show no change.
    char id[17];
    std::snprintf(id, sizeof id, "%016x", 0x5000 + i);
    session->texts.push_back(env::ChatEnvelope(env::Text{id, std::nullopt, false, "t"}).encode());
  }
  ann.messenger->roads().set_call(bob.key(), session);
  auto poll = rt.spawn(session_text_poll(app, ann.conversations));
  // Running totals for 40 texts: two full passes of 16, then the remaining 8, then a pass that
  // finds the queue empty.
  for (size_t want : {16u, 32u, 40u, 40u}) {
    advance(50ms);
    ASSERT_TRUE(timers->wait_for_sleepers(1));
    EXPECT_EQ(session->taken_now(), want);
  }
  EXPECT_EQ(told(app, "chat-change").size(), 40u);
  size_t announced = 0;
  for (const auto& c : app.calls()) announced += c.starts_with("announce ");
  EXPECT_EQ(announced, 40u);
}

TEST_F(Tasks, AChatFromTheInboxIsAnnouncedShownAndStartsAPassForItsSender) {
  ASSERT_TRUE(bob.conversations->send_text(ann.key(), "hi Ann"));
  auto items = from_bob();
  ASSERT_EQ(items.size(), 1u);
  // A forged copy first: it fails verification and leaves no trace.
  Incoming forged = items[0];
  // Only the body is replaced; the rest of the message is still what Bob sent, so the two no
  // longer agree.
  forged.message.body = env::ChatEnvelope(env::Text{"00000000000000ee", std::nullopt, false, "forged"}).encode();
  auto [tx, rx] = quindrel::inbox::channel(rt.executor());
  auto router = quindrel::calls::router::CallRouter::make();
  auto loop = rt.spawn(inbox_loop(app, std::move(rx), router, nullptr, ann.conversations,
                                  passes.pass(rt)));
  // Chat items are handled in order, so by the time the real message's pass is seen the forged one
  // has been dealt with, and the exact counts below cover both.
  ASSERT_TRUE(tx.send(forged));
  ASSERT_TRUE(tx.send(items[0]));
  ASSERT_TRUE(passes.wait_for(1));
  const auto got = passes.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, bob.self);
  EXPECT_EQ(got[0].second, ResendCause::HeardFrom);
  const auto calls = app.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("announce ")) << calls[0];
  const auto changes = told(app, "chat-change");
  ASSERT_EQ(changes.size(), 1u);
  // Destroying the only sender closes the channel; the loop then ends and the wait below returns.
  EXPECT_EQ(changes[0]["changed"][0]["text"], "hi Ann");
  { auto closed = std::move(tx); }
  loop.wait();
}

TEST_F(Tasks, ACallSignalIsRoutedWhileAChatItemsPassStillWaits) {
  ASSERT_TRUE(bob.conversations->send_text(ann.key(), "first"));
  ASSERT_TRUE(bob.conversations->send_text(ann.key(), "second"));
  auto items = from_bob();
  ASSERT_EQ(items.size(), 2u);
  // Set before the loop is spawned, so the very first pass is held.
  passes.hold = true;
  auto [tx, rx] = quindrel::inbox::channel(rt.executor());
  auto router = quindrel::calls::router::CallRouter::make();
  auto loop = rt.spawn(inbox_loop(app, std::move(rx), router, nullptr, ann.conversations,
                                  passes.pass(rt)));
  ASSERT_TRUE(tx.send(items[0]));
  ASSERT_TRUE(passes.wait_for(1));  // the first chat's pass now waits
  ASSERT_TRUE(tx.send(items[1]));
  quindrel::signal::SignalMessage candidate(quindrel::signal::SignalType::Candidate, bob.key());
  // No call with this id exists, so the router keeps the signal for later, and the held count
  // shows that it got there.
  candidate.call = "call-1";
  ASSERT_TRUE(tx.send(Incoming{candidate, server.url(), "", 0}));
  ASSERT_TRUE(nq::testing::eventually([&] { return router->held_peers() > 0; }));
  EXPECT_EQ(router->held_from(bob.key()), 1u);
  // Chat items keep their one-at-a-time order: the second waits for the first's pass.
  EXPECT_EQ(passes.got().size(), 1u);
  // The first chat's change was told before its pass began; the second chat has not been applied
  // at all yet.
  EXPECT_EQ(told(app, "chat-change").size(), 1u);
  passes.release();
  ASSERT_TRUE(passes.wait_for(2));
  const auto changes = told(app, "chat-change");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1]["changed"][0]["text"], "second");
  { auto closed = std::move(tx); }
  loop.wait();
}

TEST_F(Tasks, APeerOnTheDeliveredChannelGetsAPassThenItsOwedReceipts) {
  ASSERT_TRUE(bob.conversations->send_text(ann.key(), "hello"));
  // Ann's delivery receipt does not get through: she still owes it.
  server.fault("offer", {500, {}, {}});
  // Taking the message applies it while the fault is on, so the receipt's offer fails and stays
  // owed.
  EXPECT_EQ(ann.take().size(), 1u);
  server.clear_faults();
  (void)bob.collect();
  size_t offers_at_pass = 0;
  // Notes the number of offers as the pass begins. If it equals the count from before the peer was
  // sent, no receipt went out ahead of the pass.
  passes.at_pass = [&] { offers_at_pass = server.requests_of("offer"); };
  const size_t before = server.requests_of("offer");
  auto [tx, rx] = quindrel::lan::feed<Fingerprint>();
  auto acks = rt.spawn(delivery_acks(app, std::move(rx), ann.conversations, passes.pass(rt)));
  ASSERT_TRUE(tx.send(bob.self));
  ASSERT_TRUE(passes.wait_for(1));
  EXPECT_EQ(passes.got()[0], (Passes::Seen{bob.self, ResendCause::LanLinked}));
  EXPECT_EQ(offers_at_pass, before);
  std::vector<std::string> kinds;
  // The receipt goes out after the pass, on a runtime thread, so Bob's side is polled in real time
  // for about five seconds at most.
  for (int i = 0; i < 500 && kinds.empty(); ++i) {
    kinds = bob.collect_kinds();
    if (kinds.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(kinds, std::vector<std::string>{"dlv"});
  { auto closed = std::move(tx); }
  acks.wait();
}

TEST_F(Tasks, TheTransferSweepAsksOnceForEachIdleIncomingTransfer) {
  const std::vector<uint8_t> key(32, 0x11);
  auto store = quindrel::chat::transfer_in::store::Store::open(
      ann.dir.path(), quindrel::protect::Protect::with_key(key));
  ann.messenger->set_transfer_in(store);
  // Two clocks are at work: Ann's wall clock decides how long a transfer has been idle, and the
  // manual timers decide when the sweep wakes. The test moves both.
  const int64_t t = ann.wall->load();
  quindrel::chat::transfer_in::Announced a;
  a.size = 3'000;
  a.resumable = true;
  for (const char* id : {"00000000000000a7", "00000000000000a8"})
    (void)store->announce(bob.key(), id, a, t);
  auto sweep = rt.spawn(transfer_sweep(app, ann.messenger));
  ann.wall->store(t + 13'000);  // both quiet long enough to be asked about
  advance(4s);
  std::vector<std::string> kinds;
  // The two requests may arrive in separate collections, so they are gathered until both are
  // there.
  for (int i = 0; i < 500 && kinds.size() < 2; ++i) {
    for (auto& k : bob.collect_kinds()) kinds.push_back(k);
    if (kinds.size() < 2) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"fneed", "fneed"}));
  // Just asked: the next sweep 4 s later asks nobody.
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  ann.wall->store(t + 17'000);
  timers->advance(4s);
  // The sweep is asleep again, so its second look is complete and an empty collection means that
  // it asked for nothing.
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  EXPECT_TRUE(bob.collect_kinds().empty());
}

TEST_F(Tasks, SessionTextsFromTheFeedAreAppliedInOrder) {
  auto [tx, rx] = quindrel::lan::feed<SessionTexts>();
  auto feed = rt.spawn(session_text_feed(app, std::move(rx), ann.conversations));
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", 0x7000 + i);
    texts.push_back(env::ChatEnvelope(env::Text{id, std::nullopt, false, "n" + std::to_string(i)}).encode());
  }
  // A copy of a text already held changes nothing shown: the page is not told of it.
  texts.push_back(texts[1]);
  ASSERT_TRUE(tx.send(SessionTexts{bob.self, texts}));
  { auto closed = std::move(tx); }
  // Returns when the feed has drained and ended, so the changes can be read without polling.
  feed.wait();
  const auto changes = told(app, "chat-change");
  // Four texts went in and three changes come out; the order of the changes is the order within
  // the batch.
  ASSERT_EQ(changes.size(), 3u) << Json(changes).dump();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(changes[i]["changed"][0]["text"], "n" + std::to_string(i));
}

}  // namespace
}  // namespace quindrel_desktop::chats::tasks
