/*
 * Checks the bounded memory of disappeared ids, the values offered for a timer, the expiry
 * arithmetic and the line that records a timer change. The cases sit at the edges: one id beyond
 * capacity, one second beyond the longest choice, one millisecond before the expiry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quindrel/chat/disappearing/timer.h"
#include "quindrel/chat/disappearing/timer_line.h"
#include "quindrel/chat/disappearing/tombstones.h"

namespace quindrel::chat::disappearing {
namespace {

std::string id(int i) { return "id" + std::to_string(i); }

TEST(Tombstones, EvictsTheOldestAddedBeyondCapacity) {
  Tombstones t;
  ASSERT_EQ(t.capacity(), 1024u);
  // Ids 0 to 1024 are 1,025 additions, one more than fits, so id 0 alone is evicted.
  for (int i = 0; i < 1025; ++i) t.add(id(i));
  EXPECT_FALSE(t.contains(id(0)));
  EXPECT_TRUE(t.contains(id(1)));
  EXPECT_TRUE(t.contains(id(1024)));
  EXPECT_EQ(t.size(), 1024u);
}

TEST(Tombstones, AddingAgainMakesAnIdNewest) {
  Tombstones t;
  t.add("a");
  t.add("b");
  t.add("a");
  EXPECT_EQ(t.size(), 2u);
  // The order is now b, a. With 1,023 more ids that makes 1,025, so only b, the oldest, has to go.
  for (int i = 0; i < 1023; ++i) t.add(id(i));
  EXPECT_TRUE(t.contains("a"));
  EXPECT_FALSE(t.contains("b"));
  EXPECT_EQ(t.size(), 1024u);
}

TEST(Tombstones, CapacityZeroRemembersNothing) {
  auto t = Tombstones::with_capacity(0);
  t.add("a");
  t.add("a");
  EXPECT_FALSE(t.contains("a"));
  EXPECT_EQ(t.size(), 0u);
}

TEST(Choices, OfferTheCurrentValueOnlyWhenItIsAnotherSensibleOne) {
  const std::vector<int64_t> eight = {0, 30, 300, 3600, 28800, 86400, 604800, 2419200};
  // Already offered values, one second over the limit and a negative value all leave the list as
  // it is.
  for (int64_t s : {int64_t{0}, int64_t{3600}, int64_t{2419200}, int64_t{31'536'001}, int64_t{-5}})
    EXPECT_EQ(choices_with(s), eight) << s;
  EXPECT_EQ(choices_with(45),
            (std::vector<int64_t>{0, 30, 45, 300, 3600, 28800, 86400, 604800, 2419200}));
  auto longest = choices_with(31'536'000);
  ASSERT_EQ(longest.size(), 9u);
  EXPECT_EQ(longest.back(), 31'536'000);
}

TEST(Expiry, RunsOutAtItsTime) {
  EXPECT_FALSE(expired(0, 0));
  EXPECT_FALSE(expired(0, 1'000'000'000'000));
  EXPECT_FALSE(expired(5000, 4999));
  // The expiry instant itself already counts as expired.
  EXPECT_TRUE(expired(5000, 5000));
  EXPECT_FALSE(expired(-3, 5000));
  EXPECT_EQ(expiry_of(1'000'000, 30), 1'030'000);
  // A peer's absurd time to live saturates instead of wrapping into the past.
  EXPECT_EQ(expiry_of(1'000'000, std::numeric_limits<int64_t>::max()),
            std::numeric_limits<int64_t>::max());
}

TEST(TimerLine, IsANoticeThatNeverDisappears) {
  const auto l = timer_line("t1", true, 3600, 1234);
  EXPECT_EQ(l.kind, line::Kind::TIMER);
  EXPECT_EQ(l.text, "");
  EXPECT_EQ(l.duration, 3600);
  EXPECT_EQ(l.status, line::Status::SENT);
  EXPECT_EQ(l.ttl, 0);
  EXPECT_EQ(l.expire_at, 0);
  EXPECT_EQ(l.at_us, 0);
  EXPECT_EQ(l.at_ms, 1234);
  EXPECT_EQ(l.progress, 1.0f);
  EXPECT_TRUE(l.mine);
  EXPECT_FALSE(l.image);
}

}  // namespace
}  // namespace quindrel::chat::disappearing
