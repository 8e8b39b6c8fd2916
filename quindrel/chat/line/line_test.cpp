/*
 * Pins down the rules that stored lines and their stamps rely on: exact word parsing, line
 * defaults and equality, the merge of two copies, rising stamps and the clamped wall clock. The
 * stamp tests feed MicroClock a clock made from a lambda, so time stands still or runs back on
 * demand. Only the last wall clock check reads the real system clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "quindrel/chat/line/chat_line.h"
#include "quindrel/chat/line/micro_clock.h"
#include "quindrel/chat/line/wall_clock.h"

namespace quindrel::chat::line {
namespace {

TEST(LineWords, ParseIsExactAndCaseSensitive) {
  EXPECT_EQ(parse_kind("LOCATION"), Kind::LOCATION);
  EXPECT_EQ(parse_status("DELIVERED"), Status::DELIVERED);
  // A leading blank, a trailing blank and an extra letter must each fail, so parsing neither trims
  // nor matches by prefix.
  for (const char* bad : {"text", "TIMER ", "", " TEXT", "TEXTS"}) EXPECT_FALSE(parse_kind(bad));
  for (const char* bad : {"Read", "read", "", "SENT\n"}) EXPECT_FALSE(parse_status(bad));
  // Every word parses back to its value.
  for (int k = 0; k <= static_cast<int>(Kind::TIMER); ++k)
    EXPECT_EQ(parse_kind(word(static_cast<Kind>(k))), static_cast<Kind>(k));
  for (int s = 0; s <= static_cast<int>(Status::FAILED); ++s)
    EXPECT_EQ(parse_status(word(static_cast<Status>(s))), static_cast<Status>(s));
}

TEST(ChatLine, NewGivesTheDefaults) {
  ChatLine l("a1", true, "hi", 1000);
  EXPECT_EQ(l.id, "a1");
  EXPECT_TRUE(l.mine);
  EXPECT_EQ(l.text, "hi");
  EXPECT_EQ(l.at_ms, 1000);
  EXPECT_EQ(l.status, Status::SENT);
  EXPECT_EQ(l.kind, Kind::TEXT);
  EXPECT_EQ(l.progress, 1.0f);
  EXPECT_FALSE(l.ack);
  EXPECT_FALSE(l.fwd);
  EXPECT_FALSE(l.image);
  EXPECT_EQ(l.at_us, 0);
  EXPECT_EQ(l.duration, 0);
  EXPECT_EQ(l.ttl, 0);
  EXPECT_EQ(l.expire_at, 0);
}

TEST(ChatLine, EqualityComparesProgressAsANumber) {
  ChatLine a("a1", true, "hi", 1000), b = a;
  EXPECT_EQ(a, b);
  a.progress = 0.5f;
  b.progress = 0.6f;
  EXPECT_NE(a, b);
  // The copy holds the same value, yet the defaulted comparison uses float equality, in which NaN
  // differs from itself.
  a.progress = std::nanf("");
  ChatLine copy = a;
  EXPECT_NE(a, copy);
}

TEST(Merge, ShorterPositiveTtlAndExpiryWin) {
  struct Case {
    int64_t stored, incoming, kept;
  };
  // For -5 and -7 neither value is positive; the stored one yields first, so the incoming -7 is
  // kept as it is.
  const Case cases[] = {{30, 0, 30},        {0, 300, 300}, {300, 30, 30}, {-5, -7, -7},
                        {1000, 2000, 1000}, {-1, 50, 50},  {50, -1, 50}};
  for (const auto& c : cases) {
    ChatLine stored("a1", false, "x", 1), incoming = stored;
    stored.ttl = c.stored;
    incoming.ttl = c.incoming;
    stored.expire_at = c.stored;
    incoming.expire_at = c.incoming;
    const ChatLine m = merge(stored, incoming);
    EXPECT_EQ(m.ttl, c.kept) << c.stored << " " << c.incoming;
    EXPECT_EQ(m.expire_at, c.kept) << c.stored << " " << c.incoming;
  }
}

TEST(Merge, EverythingElseComesFromTheIncomingCopy) {
  ChatLine stored("a1", true, "old", 1);
  stored.status = Status::READ;
  stored.at_us = 777;
  stored.image = "/old.jpg";
  stored.ack = true;
  stored.progress = 1.0f;
  ChatLine incoming("a1", true, "new", 2);
  incoming.status = Status::SENDING;
  incoming.progress = 0.25f;
  const ChatLine m = merge(stored, incoming);
  // Whole equality can hold here because both copies have ttl 0 and expire_at 0; the stored READ,
  // 777 and image path are all dropped.
  EXPECT_EQ(m, incoming);
  EXPECT_EQ(merge(std::nullopt, incoming), incoming);
}

TEST(MicroClock, StampsRiseWhenTheWallClockStandsOrGoesBack) {
  int64_t ms = 5;
  MicroClock clock([&] { return ms; });
  EXPECT_EQ(clock.next(), 5000);
  // The clock still reads 5 ms, and 5000 is not above the last stamp, so the last stamp plus 1 is
  // handed out.
  EXPECT_EQ(clock.next(), 5001);
  EXPECT_EQ(clock.next(), 5002);
  ms = 6;
  EXPECT_EQ(clock.next(), 6000);
  ms = 4;
  // 4 ms gives 4000, below the last stamp of 6000, so the result is 6001.
  EXPECT_EQ(clock.next(), 6001);
}

TEST(MicroClock, SaturatesInsteadOfOverflowing) {
  MicroClock clock([] { return std::numeric_limits<int64_t>::max(); });
  EXPECT_EQ(clock.next(), std::numeric_limits<int64_t>::max());
  // At the ceiling there is no higher value left, so the stamp repeats instead of wrapping.
  EXPECT_EQ(clock.next(), std::numeric_limits<int64_t>::max());
}

TEST(MicroClock, ConcurrentCallersGetDistinctIncreasingStamps) {
  MicroClock clock([] { return int64_t{42}; });  // a clock that stands still
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, and `got` has its full size before the threads
      // start, so no lock is needed.
      for (int i = 0; i < kEach; ++i) got[t].push_back(clock.next());
    });
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& g : got) {
    for (size_t i = 1; i < g.size(); ++i) ASSERT_LT(g[i - 1], g[i]);
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 42000);
  // 80000 stamps fill 42000 to 121999 without a gap, since a lost exchange uses up no stamp.
  EXPECT_EQ(*all.rbegin(), 42000 + kThreads * kEach - 1);
}

TEST(WallClock, TruncatesToMillisecondsAndIsZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(wall_ms_of(epoch + std::chrono::duration_cast<system_clock::duration>(
                                   std::chrono::nanoseconds(1'999'999'999))),
            1999);
  // Truncation alone would give -5000 here; the single nanosecond below would become 0 even
  // without the check.
  EXPECT_EQ(wall_ms_of(epoch - std::chrono::seconds(5)), 0);
  EXPECT_EQ(wall_ms_of(epoch - std::chrono::nanoseconds(1)), 0);
  EXPECT_GT(wall_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace quindrel::chat::line
