#include "quindrel/chat/offline/offline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

namespace quindrel::chat::offline {
namespace {

using std::chrono::milliseconds;

TEST(Offline, PausesAndPrefix) {
  EXPECT_EQ(retry_pause(0), milliseconds(300));
  EXPECT_EQ(retry_pause(1), milliseconds(300));
  EXPECT_EQ(retry_pause(2), milliseconds(600));
  const bool mixed[] = {true, false, true};
  EXPECT_EQ(accepted_prefix(mixed), 1u);
  EXPECT_EQ(accepted_prefix({}), 0u);
}

// Which items were posted, how many in one wave's call at most, the count and the waves, for
// refusals at an index (`always`: every attempt; else the first only).
struct Posted {
  size_t count;
  std::set<size_t> posted;
  size_t most_at_once;
  std::vector<std::pair<size_t, size_t>> waves;  // first item, accepted
  std::vector<milliseconds> pauses;
  std::map<size_t, int> attempts;
};
Posted run(size_t n, std::optional<size_t> refused, bool always = true) {
  Posted p{};
  const size_t count = deliver_all(
      n,
      [&](std::span<const size_t> items, std::span<bool> accepted) {
        p.most_at_once = std::max(p.most_at_once, items.size());
        for (size_t k = 0; k < items.size(); ++k) {
          const size_t i = items[k];
          p.posted.insert(i);
          const int attempt = ++p.attempts[i];
          accepted[k] = i != refused || (!always && attempt > 1);
        }
      },
      [&](milliseconds d) { p.pauses.push_back(d); },
      [&](size_t first, size_t accepted) { p.waves.emplace_back(first, accepted); });
  p.count = count;
  return p;
}

TEST(Offline, ARefusedPostTakesThreeAttemptsWithTwoPausesAndOnlyItGoesAgain) {
  const Posted refused = run(20, 7);
  EXPECT_EQ(refused.attempts.at(7), 3);
  EXPECT_EQ(refused.attempts.at(6), 1);
  EXPECT_EQ(refused.attempts.at(8), 1);
  EXPECT_EQ(refused.pauses, (std::vector<milliseconds>{milliseconds(300), milliseconds(600)}));
  // Taken at the second attempt: one pause, and the batch goes on.
  const Posted again = run(20, 7, false);
  EXPECT_EQ(again.count, 20u);
  EXPECT_EQ(again.attempts.at(7), 2);
  EXPECT_EQ(again.pauses, std::vector<milliseconds>{milliseconds(300)});
}

TEST(Offline, EachWaveIsToldItsAcceptedRun) {
  using Waves = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(run(8, std::nullopt).waves,
            (Waves{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}));
  EXPECT_EQ(run(20, std::nullopt).waves, (Waves{{0, 6}, {6, 6}, {12, 6}, {18, 2}}));
  // The second post of the second wave refused: 7 went, the third wave never starts.
  const Posted refused = run(20, 7);
  EXPECT_EQ(refused.count, 7u);
  EXPECT_EQ(refused.waves, (Waves{{0, 6}, {6, 1}}));
  EXPECT_EQ(*refused.posted.rbegin(), 11u);
}

TEST(Offline, WavesAndTheFirstRefusalEndTheBatch) {
  const Posted eight = run(8, std::nullopt);
  EXPECT_EQ(eight.count, 8u);
  EXPECT_EQ(eight.most_at_once, 1u);
  const Posted nine = run(9, std::nullopt);
  EXPECT_EQ(nine.count, 9u);
  EXPECT_EQ(nine.most_at_once, 6u);
  // Second of five refused: items 3 to 5 never go.
  const Posted small = run(5, 1);
  EXPECT_EQ(small.count, 1u);
  EXPECT_EQ(small.posted, (std::set<size_t>{0, 1}));
  // Third of a wave of six refused: the posts after it arrived but do not count, and no
  // later wave starts.
  const Posted wave = run(12, 2);
  EXPECT_EQ(wave.count, 2u);
  EXPECT_EQ(wave.posted, (std::set<size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(Offline, AThrowingPostKeepsWhatItAcceptedAndEndsTheBatchThere) {
  std::map<size_t, int> attempts;
  std::vector<std::pair<size_t, size_t>> waves;
  const size_t count = deliver_all(
      30,
      [&](std::span<const size_t> items, std::span<bool> accepted) {
        for (size_t k = 0; k < items.size(); ++k) {
          ++attempts[items[k]];
          if (items[k] == 15) throw std::runtime_error("lost");
          accepted[k] = true;
        }
      },
      [](milliseconds) {},
      [&](size_t first, size_t accepted) { waves.emplace_back(first, accepted); });
  EXPECT_EQ(count, 15u);
  EXPECT_EQ(waves, (std::vector<std::pair<size_t, size_t>>{{0, 6}, {6, 6}, {12, 3}}));
  EXPECT_EQ(attempts.at(15), 1);  // not tried again
  EXPECT_FALSE(attempts.contains(16));
}

}  // namespace
}  // namespace quindrel::chat::offline
