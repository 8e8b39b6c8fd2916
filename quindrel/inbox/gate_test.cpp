#include "quindrel/inbox/gate.h"

#include <gtest/gtest.h>

namespace quindrel::inbox {
namespace {

using namespace std::chrono_literals;

std::vector<rendezvous::Envelope> envelopes(const std::string& server, int n) {
  std::vector<rendezvous::Envelope> out;
  for (int i = 0; i < n; ++i) out.push_back({"p", "", std::to_string(i), server, 0});
  return out;
}

// Opens what it may at `now`, each with `result`; gives how many it opened.
int open_all(Gate& g, TimePoint now, Opened result) {
  int n = 0;
  while (auto e = g.next(now)) {
    g.opened(e->server, result, now);
    ++n;
  }
  return n;
}

TEST(Gate, ARateOfOpensPerServerThenEvenly) {
  Gate g({.opens_per_minute = 60, .queued_per_server = 100});
  const TimePoint t0(1h);
  EXPECT_EQ(g.queue(envelopes("a", 100)), 0u);
  EXPECT_EQ(g.queue(envelopes("b", 3)), 0u);
  EXPECT_EQ(g.queue(envelopes("a", 2)), 2u) << "a's queue is full";
  EXPECT_EQ(open_all(g, t0, Opened::Yes), 63);  // a minute's worth for a, all of b
  EXPECT_EQ(g.waiting(), 40u);
  EXPECT_EQ(g.due(t0), t0 + 1s);
  EXPECT_EQ(open_all(g, t0 + 999ms, Opened::Yes), 0);
  EXPECT_EQ(open_all(g, t0 + 1s, Opened::Yes), 1);
  // Copies cost no open.
  EXPECT_EQ(open_all(g, t0 + 2s, Opened::NotTried), 39);
  EXPECT_EQ(g.waiting(), 0u);
  EXPECT_EQ(g.due(t0 + 2s), std::nullopt);
}

TEST(Gate, AServerWhoseOffersDoNotOpenIsPausedLongerEachTime) {
  Gate g({.opens_per_minute = 1000,
          .failures_before_pause = 3,
          .first_pause = 10s,
          .pause_cap = 25s,
          .queued_per_server = 1000});
  TimePoint now(1h);
  g.queue(envelopes("bad", 100));
  g.queue(envelopes("good", 5));
  int bad = 0;
  for (std::chrono::seconds pause : {10s, 20s, 25s, 25s}) {
    int tried = 0;
    while (auto e = g.next(now)) {
      const bool from_bad = e->server == "bad";
      g.opened(e->server, from_bad ? Opened::No : Opened::Yes, now);
      tried += from_bad;
    }
    EXPECT_EQ(tried, 3);
    bad += tried;
    EXPECT_EQ(g.due(now), now + pause);
    now += pause;
  }
  EXPECT_EQ(bad, 12);
  EXPECT_EQ(g.waiting(), 88u);
  // One offer that opens ends the pause.
  ASSERT_TRUE(g.next(now));
  g.opened("bad", Opened::Yes, now);
  EXPECT_EQ(open_all(g, now, Opened::Yes), 87);
}

}  // namespace
}  // namespace quindrel::inbox
