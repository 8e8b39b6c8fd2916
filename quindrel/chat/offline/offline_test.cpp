#include "quindrel/chat/offline/offline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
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

TEST(Offline, RefusedPostTakesThreeAttemptsWithTwoPauses) {
  int attempts = 0;
  std::vector<milliseconds> pauses;
  EXPECT_FALSE(retrying([&](size_t) { return ++attempts, false; }, 0,
                        [&](milliseconds d) { pauses.push_back(d); }));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(300), milliseconds(600)}));
  attempts = 0;
  EXPECT_TRUE(retrying([&](size_t) { return ++attempts == 2; }, 0, [](milliseconds) {}));
  EXPECT_EQ(attempts, 2);
}

// Which items were posted, how many at once at most, and the count, for refusals at an index.
struct Posted {
  size_t count;
  std::set<size_t> posted;
  int most_at_once;
  std::vector<std::pair<size_t, size_t>> waves;  // first item, accepted
};
Posted run(size_t n, std::optional<size_t> refused) {
  std::mutex mu;
  std::set<size_t> posted;
  std::atomic<int> open{0}, most{0};
  std::vector<std::pair<size_t, size_t>> waves;
  const size_t count = deliver_all(
      n,
      [&](size_t i) {
        const int now = ++open;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(milliseconds(5));
        {
          std::lock_guard l(mu);
          posted.insert(i);
        }
        --open;
        return i != refused;
      },
      [](milliseconds) {},
      [&](size_t first, size_t accepted) { waves.emplace_back(first, accepted); });
  return {count, posted, most.load(), waves};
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
  EXPECT_EQ(eight.most_at_once, 1);
  const Posted nine = run(9, std::nullopt);
  EXPECT_EQ(nine.count, 9u);
  EXPECT_GT(nine.most_at_once, 1);
  EXPECT_LE(nine.most_at_once, 6);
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

TEST(Offline, WavesShareTheirThreadsAndAThrowingPostIsARefusal) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::pair<size_t, size_t>> waves;
  const size_t count = deliver_all(
      30,
      [&](size_t i) {
        {
          std::lock_guard l(mu);
          threads.insert(std::this_thread::get_id());
        }
        if (i == 15) throw std::runtime_error("lost");
        return true;
      },
      [](milliseconds) {}, [&](size_t first, size_t accepted) { waves.emplace_back(first, accepted); });
  EXPECT_EQ(count, 15u);
  EXPECT_EQ(waves, (std::vector<std::pair<size_t, size_t>>{{0, 6}, {6, 6}, {12, 3}}));
  // Three waves, six threads at most: the caller's and five made once.
  EXPECT_LE(threads.size(), 6u);
  EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace quindrel::chat::offline
