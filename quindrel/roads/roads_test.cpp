/*
 * Exercises the road table with a fake call whose state a test can change at any moment, so no
 * network is needed. The cases check the order in which a lookup tries the current call, the link
 * and the opener, removal by object identity, release of replaced links and the stored send times.
 * The last one runs several threads against a single table and checks only what holds in any
 * interleaving.
 */
#include "quindrel/roads/roads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/fake_clock.h"

namespace quindrel::roads {
namespace {

struct FakeCall {
  std::atomic<int> st{kActive};
  int state() const { return st.load(); }
};
using Roads = BasicRoads<FakeCall>;
using CallPtr = std::shared_ptr<FakeCall>;

CallPtr call(int state = kActive) {
  auto c = std::make_shared<FakeCall>();
  c->st = state;
  return c;
}

const std::string kA(64, 'a');
const std::string kB(64, 'b');

TEST(Roads, CurrentCallComesFirstAndOnlyWhenActive) {
  auto roads = Roads::make();
  auto handshaking = call(2);
  roads->set_call(kA, handshaking);
  EXPECT_EQ(roads->to(kA).road, Road::Relay);
  EXPECT_EQ(roads->to(kA).call, nullptr);
  EXPECT_FALSE(roads->in_call());
  ASSERT_EQ(roads->sessions().size(), 1u);  // listed whatever its state

  auto link = call();
  roads->set_link(kA, link);
  EXPECT_EQ(roads->to(kA).road, Road::Link);
  EXPECT_EQ(roads->to(kA).call, link);

  // The table reads the state at each lookup and keeps no copy, so changing the shared object is
  // enough: the call now wins over the link that is still registered.
  handshaking->st = kActive;
  EXPECT_EQ(roads->to(kA).road, Road::Call);
  EXPECT_EQ(roads->to(kA).call, handshaking);
  EXPECT_TRUE(roads->in_call());
  EXPECT_EQ(roads->to(kB).road, Road::Relay);  // another peer's call never reaches this one
}

TEST(Roads, ClearingAnotherObjectLeavesTheEntry) {
  auto roads = Roads::make();
  auto current = call(), old = call(), link = call();
  roads->set_call(kA, current);
  roads->set_link(kB, link);
  roads->clear_call(old);
  roads->clear_link(kB, old);
  roads->clear_link(kA, link);  // right object, wrong peer
  EXPECT_EQ(roads->to(kA).call, current);
  EXPECT_EQ(roads->to(kB).call, link);
  roads->clear_call(current);
  roads->clear_link(kB, link);
  EXPECT_TRUE(roads->sessions().empty());
  EXPECT_EQ(roads->to(kB).road, Road::Relay);
}

TEST(Roads, ReplacedLinkIsReleasedAndTheNewOneServedOnceActive) {
  auto roads = Roads::make();
  auto first = call();
  // Watches the first link without owning it: once the table has swapped it out and the test has
  // reset its own pointer, expiry shows that no reference was left behind.
  std::weak_ptr<FakeCall> gone = first;
  roads->set_link(kA, first);
  auto second = call(1);
  roads->set_link(kA, second);
  first.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(roads->to(kA).road, Road::Relay);
  second->st = kActive;
  EXPECT_EQ(roads->to(kA).call, second);
}

TEST(Roads, OpenerIsAskedOnlyWhenNothingReachesAndRunsWithoutLocks) {
  auto roads = Roads::make();
  EXPECT_EQ(roads->to_or_open(kA).road, Road::Relay);
  roads->set_opener([](const std::string&) { return CallPtr(); });
  EXPECT_EQ(roads->to_or_open(kA).road, Road::Relay);

  int asked = 0;
  // Weak because the table stores the opener: a shared pointer captured here would form a cycle
  // and the table would never be destroyed.
  std::weak_ptr<Roads> weak = roads;
  roads->set_opener([&, weak](const std::string& peer) {
    ++asked;
    auto self = weak.lock();
    EXPECT_EQ(self->to(peer).road, Road::Relay);  // re-enters the table: no lock is held
    auto c = call();
    self->set_link(peer, c);
    return c;
  });
  auto way = roads->to_or_open(kA);
  EXPECT_EQ(way.road, Road::Link);
  EXPECT_EQ(roads->to(kA).call, way.call);
  roads->to_or_open(kA);
  EXPECT_EQ(asked, 1);  // the opened link now answers directly
}

TEST(Roads, SentTimesAreWallMillisecondsAndNeverNegative) {
  nq::testing::FakeClock clock;
  clock.set_wall_ms(5'000);
  auto roads = Roads::make(clock);
  EXPECT_FALSE(roads->last_sent(kA));
  roads->note_sent(kA);
  clock.advance(std::chrono::milliseconds(7));
  roads->note_sent(kA);
  EXPECT_EQ(roads->last_sent(kA), 5'007u);
  // note_sent clamps a negative time to 0 before the cast to unsigned, which would otherwise wrap
  // to a huge value.
  clock.set_wall_ms(-10);
  roads->note_sent(kB);
  EXPECT_EQ(roads->last_sent(kB), 0u);
}

// Several threads register, replace, look up and remove at once (run under TSan too).
TEST(Roads, ManyThreadsAtOnce) {
  auto roads = Roads::make();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Threads 0 and 2 use kB, 1 and 3 use kA. Only 0 and 1 register calls; the objects that 2
      // and 3 try to clear were never stored, so they remove nothing.
      const std::string peer = t % 2 ? kA : kB;
      for (int i = 0; i < 2000; ++i) {
        auto c = call(i % 3 ? kActive : 1);
        if (t < 2) {
          roads->set_link(peer, c);
          roads->set_call(peer, c);
        }
        auto way = roads->to_or_open(peer);
        if (way.call) {
          EXPECT_EQ(way.call->state(), kActive);
        }
        roads->note_sent(peer);
        roads->sessions();
        roads->clear_link(peer, c);
        roads->clear_call(c);
      }
    });
  }
  roads->set_opener([](const std::string&) { return CallPtr(); });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_TRUE(roads->last_sent(kA));
}

}  // namespace
}  // namespace quindrel::roads
