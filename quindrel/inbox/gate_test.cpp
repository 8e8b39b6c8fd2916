#include "quindrel/inbox/gate.h"

#include <gtest/gtest.h>

#include <map>

namespace quindrel::inbox {
namespace {

using namespace std::chrono_literals;

std::vector<rendezvous::Envelope> envelopes(const std::string& server, int n,
                                            const std::string& from = "") {
  std::vector<rendezvous::Envelope> out;
  for (int i = 0; i < n; ++i) out.push_back({"p", from, std::to_string(i), server, 0});
  return out;
}

// Opens what it may at `now`, each with `result`; gives how many it opened.
int open_all(Gate& g, TimePoint now, Opened result) {
  int n = 0;
  while (auto e = g.next(now)) {
    g.opened(e->server, e->from, result, now);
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
      g.opened(e->server, e->from, from_bad ? Opened::No : Opened::Yes, now);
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
  g.opened("bad", "", Opened::Yes, now);
  EXPECT_EQ(open_all(g, now, Opened::Yes), 87);
}

// Offers claiming a contact go ahead of a strangers' flood, contacts in turn, at their own
// rate and in their own room; what does not open there pauses nobody.
TEST(Gate, ContactsGoInTurnAheadOfStrangersAtTheirOwnRate) {
  Gate g({.opens_per_minute = 60,
          .failures_before_pause = 3,
          .queued_per_server = 1000,
          .contact_opens_per_minute = 600,
          .contact_burst = 600,
          .contacts_queued_per_server = 500},
         [](std::string_view from) { return from == "pal" || from == "liar"; });
  const TimePoint now(1h);
  EXPECT_EQ(g.queue(envelopes("s", 1200, "stranger")), 200u) << "the strangers' room is full";
  EXPECT_EQ(g.queue(envelopes("s", 400, "pal")), 0u) << "theirs is not the contacts' room";
  EXPECT_EQ(g.queue(envelopes("s", 200, "liar")), 100u);
  EXPECT_EQ(g.queue(envelopes("t", 2, "")), 0u);
  // Strangers' boxes and the liar's do not open, pal's do.
  std::map<std::string, int> tried;
  std::vector<std::string> order;
  while (auto e = g.next(now)) {
    const bool good = e->from == "pal" || e->from.empty();
    g.opened(e->server, e->from, good ? Opened::Yes : Opened::No, now);
    ++tried[e->from];
    order.push_back(e->from);
  }
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"liar", "pal", "liar", "pal"}));
  // The liar's hundred and pal's four hundred within the contacts' burst; three strangers'
  // before their pause; the other server's two.
  EXPECT_EQ(tried["pal"], 400);
  EXPECT_EQ(tried["liar"], 100);
  EXPECT_EQ(tried["stranger"], 3);
  EXPECT_EQ(tried[""], 2);
  EXPECT_EQ(g.waiting(), 997u);
  EXPECT_EQ(g.due(now), now + 10s) << "the strangers' pause";
  // The contacts' burst spent: one open every 100 ms.
  EXPECT_EQ(g.queue(envelopes("s", 300, "pal")), 0u);
  int opened = 0;
  for (; auto e = g.next(now); ++opened) g.opened(e->server, e->from, Opened::Yes, now);
  EXPECT_EQ(opened, 100);
  EXPECT_EQ(g.due(now), now + 100ms);
}

}  // namespace
}  // namespace quindrel::inbox
