/*
 * Checks the inbox from its smallest part outwards: first the memory of recent items, then one
 * envelope at a time through dispatch, then each background task on its own, and last a whole
 * inbox being dropped. The task tests share a fixture with three test servers on a manual clock,
 * so a pause of hours passes in one call. They follow one pattern: wait until the task sleeps,
 * advance the clock, then wait in real time for the request counts or the outcome counters to
 * change. Short real sleeps give a task the chance to act too early before a count is checked.
 */
#include "quindrel/inbox/inbox.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quindrel/block_list/block_list.h"
#include "quindrel/inbox/inbox_test_support.h"
#include "quindrel/rendezvous/labels.h"

namespace quindrel::inbox {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::new_identity;
using testing::sealed_signal;

// The age runs from the first sighting and a copy does not renew it. The copy at 301,000 would
// otherwise keep the id known until 901,000, yet at 601,001 it counts as new again.
TEST(Seen, ForgetsByAgeAndByCount) {
  Seen s;
  EXPECT_TRUE(s.first_sighting("a", "p", 1000));
  EXPECT_FALSE(s.first_sighting("a", "p", 1000 + 300'000));
  EXPECT_FALSE(s.first_sighting("a", "p", 1000 + 600'000));  // exactly the age: still a copy
  EXPECT_TRUE(s.first_sighting("a", "p", 1000 + 600'001));
  EXPECT_TRUE(s.first_sighting("", "p", 5)) << "items without an id are never de-duplicated";
  EXPECT_TRUE(s.first_sighting("", "p", 5));

  // Asking for "old" again does not move it to the front either: with x0 to x510 it is the oldest
  // of 512, and x511 alone pushes it out although it was asked for just before.
  Seen n;
  EXPECT_TRUE(n.first_sighting("old", "p", 0));
  for (int i = 0; i < 511; ++i) n.first_sighting("x" + std::to_string(i), "p", 1);
  EXPECT_FALSE(n.first_sighting("old", "p", 2)) << "511 newer ids keep it";
  EXPECT_TRUE(n.first_sighting("x511", "p", 2));
  EXPECT_TRUE(n.first_sighting("old", "p", 2)) << "after 512 newer ids it is forgotten";
  EXPECT_LE(n.size(), Seen::kCapacity + 1);
}

// A relay that restarted with its memory gone numbers its items from the start again.
TEST(Seen, AnOldIdWithANewPayloadIsANewItem) {
  // Id and payload together make a copy. The second payload also replaces the first under that id,
  // so its own copy at 15 is recognised.
  Seen s;
  EXPECT_TRUE(s.first_sighting("offer-1", "before the restart", 0));
  EXPECT_FALSE(s.first_sighting("offer-1", "before the restart", 5));
  EXPECT_TRUE(s.first_sighting("offer-1", "after the restart", 10));
  EXPECT_FALSE(s.first_sighting("offer-1", "after the restart", 15));
}

// Every way an item is delivered or dropped, in one table over one Shared.
TEST(Dispatch, DeliversOnlyNewReadableItemsFromHonestUnblockedSenders) {
  runtime::Runtime rt;
  auto me = new_identity(), peer = new_identity(), other = new_identity(), liar = new_identity();
  std::set<std::string> blocked{liar->identity.fingerprint().hex()};
  auto [tx, rx] = channel(rt.executor());
  // Endpoints and clients are null because dispatch is called directly here and no server is
  // asked. The predicate reads the set by reference, so clearing the set later unblocks the sender
  // for this same Shared.
  Shared s(
      rt, me, nullptr, nullptr,
      [&](std::string_view k) { return blocked.contains(std::string(k)); }, std::move(tx));

  const std::string good = sealed_signal(peer->identity, me->identity);
  const std::string from_liar = sealed_signal(liar->identity, me->identity);
  signal::SignalMessage bad_from(signal::SignalType::Busy, "not a fingerprint");
  // Each half is well formed by itself, but the key belongs to another identity than the one named
  // as sender.
  signal::SignalMessage wrong_key(signal::SignalType::Busy, peer->identity.fingerprint().uri());
  wrong_key.key = other->identity.public_key();
  // Seals arbitrary text to the own key, so the envelope opens and the outcome depends on the text
  // alone.
  auto seal = [&](const std::string& text) {
    return *nq::identity::seal(me->identity.public_key(), text);
  };
  struct Case {
    std::string id, payload;
    Outcome want;
  };
  // The order matters, since all cases run against one memory: the second "1" is a duplicate only
  // because the first was dispatched before it. Cases 2 and 3 fail to open, while 4 opens but does
  // not decode; all three count as unreadable. Case 7o is sealed to the own identity but its proof
  // names another one.
  const Case cases[] = {
      {"1", good, Outcome::Delivered},
      {"1", good, Outcome::Duplicate},
      {"2", sealed_signal(peer->identity, other->identity), Outcome::Unreadable},
      {"3", "bm90IHNlYWxlZA==", Outcome::Unreadable},
      {"4", seal("v=1\ntype=busy\n"), Outcome::Unreadable},
      {"5", seal(bad_from.encode()), Outcome::BadSender},
      {"6", seal(wrong_key.encode()), Outcome::BadSender},
      // A call signal proves its sender, for this pair, or is dropped.
      {"7", sealed_signal(peer->identity, me->identity, testing::Proof::NoKey), Outcome::Unproven},
      {"7k", sealed_signal(peer->identity, me->identity, testing::Proof::KeyOnly),
       Outcome::Unproven},
      {"7o",
       sealed_signal(peer->identity, me->identity, testing::Proof::Proven, &other->identity),
       Outcome::Unproven},
      {"8", from_liar, Outcome::Blocked},
      {"", good, Outcome::Delivered},
      {"", good, Outcome::Delivered},
  };
  for (const Case& c : cases)
    EXPECT_EQ(s.dispatch({c.payload, "x", c.id, "https://s", 7}), c.want) << c.id;
  blocked.clear();
  // The id was remembered when the blocked item was dropped, so remembering does not depend on the
  // item being delivered.
  EXPECT_EQ(s.dispatch({from_liar, "", "8", "https://s", 0}), Outcome::Duplicate)
      << "a remembered copy stays dropped after the sender is unblocked";

  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message.from, peer->identity.fingerprint().uri());
  EXPECT_EQ(first->server, "https://s");
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(first->age_ms, 7);
  int more = 0;
  while (rx.try_receive()) ++more;
  // Three deliveries in all: "1" and the two items without an id. One was taken above, which
  // leaves two, and nothing that was dropped reached the channel.
  EXPECT_EQ(more, 2);
  const Counts n = s.counts();
  EXPECT_EQ(n.delivered, 3u);
  EXPECT_EQ(n.unproven, 3u);
  // One from the repeated "1", one from "8" sent again after the unblocking.
  EXPECT_EQ(n.duplicate, 2u);
  EXPECT_EQ(n.unreadable, 3u);
  EXPECT_EQ(n.bad_sender, 2u);
  EXPECT_EQ(n.blocked, 1u);

  // Replacing the receiver drops the consumer's end of the channel. The id is a new one, as a
  // known id would end as a duplicate before delivery is tried.
  rx = Receiver();
  EXPECT_EQ(s.dispatch({good, "", "9", "https://s", 0}), Outcome::ReceiverGone);
}

// Three servers on a manual clock; each task is run on its own.
struct Tasks : ::testing::Test {
  // The members build on each other in this order: the runtime and the servers take their time
  // from these timers, and the block list opens its file in the servers' directory. Reordering
  // them would use a member before it exists.
  std::shared_ptr<runtime::ManualTimers> timers = std::make_shared<runtime::ManualTimers>();
  runtime::Runtime rt{runtime::Options{2, 4, timers}};
  // The second argument points at the clock but shares ownership of the timers, so the clock lives
  // as long as anyone holds it.
  testing::Servers servers{timers->clock(),
                           std::shared_ptr<const nq::util::Clock>(timers, &timers->clock())};
  std::shared_ptr<session::SharedIdentity> me = new_identity();
  Receiver items;
  std::shared_ptr<Shared> shared;
  Timings timings = kDesktopTimings;

  Tasks() {
    auto [tx, rx] = channel(rt.executor());
    items = std::move(rx);
    shared = std::make_shared<Shared>(
        rt, me, servers.endpoints, servers.clients,
        [this](std::string_view k) { return blocked.contains(k); }, std::move(tx));
  }
  // Runs before any member is destroyed, so a request still in flight ends instead of holding up
  // the end of the runtime.
  ~Tasks() override { shared->stop.request_stop(); }
  size_t asked(const std::string& op) const {
    size_t n = 0;
    for (const auto& s : servers.servers) n += s->requests_of(op);
    return n;
  }
  // Registers directly through the clients, without the registration task, so that a first wait or
  // collect is not refused. Tests that count registrations leave it out, as these requests would
  // be counted too.
  void register_on_all() {
    for (size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(servers.clients->get(servers.floor_of(i))->register_identity(me->identity));
  }
  quindrel::block_list::BlockList blocked =
      quindrel::block_list::BlockList::open(servers.dir.path() / "blocked.nq");
};

TEST_F(Tasks, RegistrationBacksOffThenWaitsForThePeriodOrAWakeUp) {
  for (size_t i = 0; i < 3; ++i) servers[i].fault("register", {.status = 500});
  auto wake = std::make_shared<Wake>(rt.executor());
  auto task = rt.spawn(stay_registered(shared, wake, timings));
  // One attempt asks all three servers, so the count grows in steps of three while none accepts.
  size_t want = 3;
  ASSERT_TRUE(eventually([&] { return asked("register") == want; }));
  // Seven pauses separate the eight attempts. The last would double from 64 to 128 seconds and is
  // held at the cap of 120.
  for (int pause : {2, 4, 8, 16, 32, 64, 120}) {
    // The clock may move only once the task sleeps. Moved earlier, the pause would start from the
    // later time and not be over after the advance.
    ASSERT_TRUE(timers->wait_for_sleepers(1));
    timers->advance(std::chrono::seconds(pause) - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(asked("register"), want) << "early at " << pause;
    timers->advance(1ms);
    want += 3;
    ASSERT_TRUE(eventually([&] { return asked("register") == want; })) << pause;
  }
  // Eight attempts, then the period.
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  // 480 seconds are far beyond any back-off but well short of the six-hour period, so the count
  // stays at 8 times 3.
  timers->advance(kBackoffCap * 4);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(asked("register"), 24u);

  // A wake-up starts a new pass at once, its back-off from the start; the second server
  // accepting ends the pass after one attempt, the third still asked.
  servers[1].clear_faults();
  wake->notify();
  ASSERT_TRUE(eventually([&] { return asked("register") == 27; }));
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  EXPECT_EQ(servers.endpoints->current()->url, servers[1].url());
  // Wake-ups given while a pass runs are kept as one: the pass held on the first server,
  // three wake-ups give exactly one more pass after it.
  servers[0].fault("register", {.status = 500, .delay = 300ms});
  wake->notify();
  // 28 means that the first server holds the request of the new pass, so the three wake-ups below
  // fall into a running pass.
  ASSERT_TRUE(eventually([&] { return asked("register") == 28; }));
  wake->notify();
  wake->notify();
  wake->notify();
  // 27 before, three for the pass that was held and three for the single pass the wake-ups leave
  // behind; a pass for each wake-up would go on to 39.
  ASSERT_TRUE(eventually([&] { return asked("register") == 33; }));
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(asked("register"), 33u);
  timers->advance(timings.registration_period);
  ASSERT_TRUE(eventually([&] { return asked("register") == 36; }));
}

TEST_F(Tasks, LongPollDeliversOnceAndFailsOverWhenTheServerStops) {
  register_on_all();
  auto peer = new_identity();
  servers[0].reserve_ids(true);  // the same offer comes back on every wait
  servers.post(0, me->identity, peer->identity, sealed_signal(peer->identity, me->identity));
  auto task = rt.spawn(long_poll(shared, timings));
  auto item = items.receive_for(10s);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->server, servers[0].url());
  EXPECT_EQ(item->message.from, peer->identity.fingerprint().uri());
  // Waits follow each other after the minimum gap only, on the manual clock.
  for (int i = 0; i < 3; ++i) {
    // Each round releases one more wait. The first wait brought the item, so three further ones
    // give enough copies for the two duplicates expected below.
    ASSERT_TRUE(timers->wait_for_sleepers(1));
    timers->advance(rendezvous::WaitGap::kMinimum);
  }
  ASSERT_TRUE(eventually([&] { return shared->counts().duplicate >= 2; }));
  EXPECT_FALSE(items.try_receive());
  EXPECT_GE(servers[0].requests_of("fleet"), 1u) << "the list was due: fetched after a wait";

  servers[0].close();
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  timers->advance(rendezvous::WaitGap::kMinimum);
  // The failed wait alone makes the second server current, before the failure pause has passed.
  ASSERT_TRUE(eventually([&] { return servers.endpoints->current()->url == servers[1].url(); }));
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  // The new server is not asked until the pause is over, even though it is already known to be the
  // current one.
  EXPECT_EQ(servers[1].requests_of("wait"), 0u);
  timers->advance(timings.failure_pause);
  ASSERT_TRUE(eventually([&] { return servers[1].requests_of("wait") >= 1; }));
  EXPECT_EQ(servers[2].requests_of("wait"), 0u);
}

// On a fresh server the first wait can come before the first registration and is refused:
// the poll registers there itself and waits again at once, not after the failure pause.
TEST_F(Tasks, AWaitRefusedBeforeTheFirstRegistrationRegistersAndWaitsAgainAtOnce) {
  auto peer = new_identity();
  servers.post(0, me->identity, peer->identity, sealed_signal(peer->identity, me->identity));
  auto task = rt.spawn(long_poll(shared, timings));
  auto item = items.receive_for(10s);
  ASSERT_TRUE(item) << "no item without the clock moving";
  EXPECT_EQ(item->server, servers[0].url());
  EXPECT_EQ(servers[0].requests_of("register"), 1u);
  // The refused wait and its repeat. That the first server is still current shows that a refusal
  // is not taken as a server failure.
  EXPECT_EQ(servers[0].requests_of("wait"), 2u);
  EXPECT_EQ(servers.endpoints->current()->url, servers[0].url());

  // Later, a refusal means the server forgot us (it restarted with its memory gone): the
  // poll registers again at once; a second refusal in a row gets the failure pause.
  servers[0].fault("wait", {.status = 401});
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  timers->advance(rendezvous::WaitGap::kMinimum);
  // The fault stays on: the third wait is refused, the poll registers a second time, and the
  // fourth wait is refused as well. After that the poll sleeps, so neither count moves further
  // without the clock.
  ASSERT_TRUE(eventually([&] { return servers[0].requests_of("wait") == 4; }));
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  EXPECT_EQ(servers[0].requests_of("wait"), 4u);
  EXPECT_EQ(servers[0].requests_of("register"), 2u);
}

TEST_F(Tasks, SweepAsksTheOtherServersEachPeriodAndDropsForeignAndBlockedItems) {
  register_on_all();
  auto peer = new_identity(), foe = new_identity(), stranger = new_identity();
  ASSERT_TRUE(blocked.block(foe->identity.fingerprint().hex()));
  // Three items on a server that is not current: one from a blocked sender, one sealed to somebody
  // else, and one good one posted last, which must arrive despite the two before it.
  servers.post(1, me->identity, foe->identity, sealed_signal(foe->identity, me->identity));
  servers.post(1, me->identity, peer->identity, sealed_signal(peer->identity, stranger->identity));
  servers.post(1, me->identity, peer->identity, sealed_signal(peer->identity, me->identity));
  auto task = rt.spawn(sweep(shared, timings));
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  timers->advance(timings.sweep_period - 1ms);
  std::this_thread::sleep_for(20ms);
  // The sweep starts with its pause, so nothing is collected before the first full period.
  EXPECT_EQ(asked("collect"), 0u);
  timers->advance(1ms);
  ASSERT_TRUE(eventually([&] { return asked("collect") == 2; }));
  EXPECT_EQ(servers[0].requests_of("collect"), 0u) << "never the current server";
  auto item = items.receive_for(10s);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->message.from, peer->identity.fingerprint().uri());
  EXPECT_EQ(item->server, servers[1].url());
  // The sweep sleeps again only after finishing its round, so the counters read below are settled.
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  EXPECT_FALSE(items.try_receive());
  EXPECT_EQ(shared->counts().blocked, 1u);
  EXPECT_EQ(shared->counts().unreadable, 1u);
  timers->advance(timings.sweep_period);
  ASSERT_TRUE(eventually([&] { return asked("collect") == 4; }));
}

// A server answering boxes that do not open costs a few decryptions, paused longer each
// time; a contact's backlog larger than other answers may be arrives whole, beyond the rate
// of opens as the clock moves.
TEST_F(Tasks, BoxesThatDoNotOpenCostLittleWhileAContactsBacklogArrivesWhole) {
  register_on_all();
  auto peer = new_identity(), other = new_identity();
  signal::SignalMessage padded(signal::SignalType::Busy, peer->identity.fingerprint().uri());
  // The padding makes each item large enough for the backlog to exceed the bound on other answers,
  // which the assertion below confirms.
  padded.body = std::string(1500, 'b');
  const auto sealer = chat::send::BatchSealer::make(
      peer->identity, me->identity.fingerprint().uri(), {me->identity.public_key(), {}, {}});
  const std::string item = *sealer->seal_signal(padded);
  constexpr int kBacklog = 400;
  ASSERT_GT(item.size() * kBacklog, rendezvous::kMaxAnswerBytes);
  // The same sealed text each time, so the items need ids of their own to count as 400 rather than
  // as copies.
  for (int i = 0; i < kBacklog; ++i) servers.post(1, me->identity, peer->identity, item);

  // Sealed to another identity, so the own one can open none of them.
  const std::string box = sealed_signal(peer->identity, other->identity);
  std::string boxes = R"({"offers":[)";
  int sent_boxes = 0;
  // The 40 spare bytes cover the JSON around one box, which is 24 characters and the digits of its
  // number, and the closing two. The answer thus stays within the bound and its boxes reach the
  // gate.
  for (; boxes.size() + box.size() + 40 < rendezvous::kMaxAnswerBytes; ++sent_boxes)
    boxes += (sent_boxes ? "," : "") + std::string(R"({"id":"h)") + std::to_string(sent_boxes) +
             R"(","payload":")" + box + "\"}";
  boxes += "]}";
  servers[2].fault("collect", {.body = boxes});

  auto sweeping = rt.spawn(sweep(shared, timings));
  auto draining = rt.spawn(drain(shared));
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  timers->advance(timings.sweep_period);
  const GateLimits limits;
  // Both limits are reached in full side by side, because each server has its own gate: the boxes
  // that fail on the third server take nothing from the opens allowed to the second.
  ASSERT_TRUE(eventually([&] {
    return shared->counts().delivered == limits.opens_per_minute &&
           shared->counts().unreadable == uint64_t(limits.failures_before_pause);
  }));
  EXPECT_EQ(shared->counts().waiting, kBacklog + sent_boxes - limits.opens_per_minute -
                                          limits.failures_before_pause);
  // Later sweeps must bring no further boxes; those already queued stay and are what the drain
  // tries next.
  servers[2].clear_faults();
  // Both the sweep and the drain must be asleep, or the minute would pass without one of them.
  ASSERT_TRUE(timers->wait_for_sleepers(2));
  timers->advance(std::chrono::minutes(1));
  ASSERT_TRUE(eventually([&] { return shared->counts().delivered == uint64_t(kBacklog); }));
  int arrived = 0;
  while (auto got = items.try_receive()) {
    EXPECT_EQ(got->message.from, peer->identity.fingerprint().uri());
    ++arrived;
  }
  EXPECT_EQ(arrived, kBacklog);
  // The minute may end the first pause of the failing server, which allows one more run of
  // failures but not the whole queue.
  EXPECT_LE(shared->counts().unreadable, 2u * limits.failures_before_pause);
  EXPECT_EQ(shared->counts().overflowed, 0u);
}

TEST_F(Tasks, ARefusedListRecordsOneFetchAndNoHealth) {
  register_on_all();
  servers[0].fault("fleet", {.status = 500});
  // The second server's list is signed by a key other than the deployment's.
  auto task = rt.spawn(long_poll(shared, timings));
  ASSERT_TRUE(eventually([&] { return servers[1].requests_of("fleet") == 1; }));
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  // A server that fails is passed over for the next one, but a list refused for its signature ends
  // the fetch, so the third server is not asked. Version 0 below means that no list was adopted.
  EXPECT_EQ(servers[2].requests_of("fleet"), 0u);
  EXPECT_EQ(servers.endpoints->version(), 0);
  EXPECT_EQ(servers.endpoints->current()->url, servers[0].url());
  EXPECT_TRUE(std::filesystem::exists(servers.dir.path() / "fleet.json")) << "fetch recorded";
}

TEST_F(Tasks, DroppingTheInboxEndsItsTasksAndClosesTheChannel) {
  register_on_all();
  servers[0].wait_limit(30s);  // a wait is held open when the inbox goes
  auto [inbox, rx] = Inbox::start(rt, me, servers.endpoints, servers.clients, nullptr, timings);
  ASSERT_TRUE(eventually([&] { return servers[0].requests_of("wait") >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  inbox.reset();
  // Measured in real time, as the server holds the wait for up to 30 seconds. Staying under 5
  // shows that the request was abandoned, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rt.running(), 0u);
}

TEST_F(Tasks, TheRuntimesEndDoesNotWaitOutAWaitHeldOpen) {
  register_on_all();
  servers[0].wait_limit(30s);
  // The program ends its runtime first and drops the inbox only after.
  auto [inbox, rx] = Inbox::start(rt, me, servers.endpoints, servers.clients, nullptr, timings);
  ASSERT_TRUE(eventually([&] { return servers[0].requests_of("wait") >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  // The inbox is still alive here and goes at the end of the test, so its destructor must cope
  // with tasks that have already ended.
  rt.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(rt.running(), 0u);
}

}  // namespace
}  // namespace quindrel::inbox
