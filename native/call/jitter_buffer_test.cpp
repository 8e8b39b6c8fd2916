#include "native/call/jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nq::call {
namespace {

using Frame = std::array<uint8_t, JitterBuffer::kNarrowFrame>;

// A frame whose bytes say which frame number it is.
Frame frame_of(uint32_t n) {
  Frame f{};
  std::memcpy(f.data(), &n, sizeof n);
  f[32] = 0xEE;
  return f;
}

bool push(JitterBuffer& jb, uint32_t n, uint64_t arrival = 0) {
  const Frame f = frame_of(n);
  return jb.push(n, f.data(), arrival);
}

// Pops until nothing is left to play: "f<n>" for a frame, "lost", or "-" for nothing.
std::string drain(JitterBuffer& jb, int pops) {
  std::string out;
  for (int i = 0; i < pops; ++i) {
    Frame f{};
    const int r = jb.pop(f.data());
    uint32_t n = 0;
    std::memcpy(&n, f.data(), sizeof n);
    if (!out.empty()) out += ' ';
    if (r == JitterBuffer::kFrame) {
      out += 'f';
      out += std::to_string(n);
    } else {
      out += r == JitterBuffer::kLost ? "lost" : "-";
    }
  }
  return out;
}

TEST(JitterBufferConfig, ClampsTheConfigAndMapsTheSetting) {
  struct Case {
    JitterBuffer::Config in;
    int32_t min, max, start;
  };
  const Case configs[] = {
      {{0, 40, 50, 1.5f}, 1, 16, 16},
      {{4, 2, 1, 1.0f}, 4, 4, 4},
      {{3, 10, 1, 1.0f}, 3, 10, 3},
      {{40, 50, 50, 1.0f}, 16, 16, 16},  // a minimum no buffer could fill
  };
  for (const auto& c : configs) {
    JitterBuffer jb(c.in);
    EXPECT_EQ(jb.config().min_depth, c.min);
    EXPECT_EQ(jb.config().max_depth, c.max);
    EXPECT_EQ(jb.config().start_depth, c.start);
    EXPECT_EQ(jb.target(), c.start);
  }
  struct Setting {
    int32_t s, min, max, start;
  };
  const Setting settings[] = {{-5, 1, 12, 1},  {1, 1, 12, 1},   {2, 2, 12, 2},   {3, 2, 12, 3},
                              {12, 2, 12, 12}, {13, 2, 13, 13}, {16, 2, 16, 16}, {99, 2, 16, 16}};
  for (const auto& s : settings) {
    JitterBuffer jb(s.s);
    EXPECT_EQ(jb.config().min_depth, s.min) << s.s;
    EXPECT_EQ(jb.config().max_depth, s.max) << s.s;
    EXPECT_EQ(jb.config().start_depth, s.start) << s.s;
    EXPECT_FLOAT_EQ(jb.config().multiplier, 2.5f);
  }
}

// The cases the buffer exists for, each as pushes (with skip marks) and then pops.
TEST(JitterBuffer, PlaysOutLossesSkipsAndRefills) {
  struct Case {
    const char* what;
    std::vector<int> pushes;  // negative: skip mark for that frame number
    int pops;
    const char* want;
  };
  const Case cases[] = {
      {"one frame is below the target", {0}, 2, "- -"},
      {"two frames reach the target", {0, 1}, 3, "f0 f1 -"},
      {"a hole is lost once later frames are there", {0, 2, 3, 4}, 6, "f0 lost f2 f3 f4 -"},
      {"a skip mark is passed without a loss", {4, -5, 6}, 3, "f4 f6 -"},
      {"skip marks alone do not fill", {0, -1, -2, -3}, 2, "- -"},
      {"reordered frames play in order", {0, 3, 1, 2}, 5, "f0 f1 f2 f3 -"},
      {"the first push sets where play starts", {7, 8, 6}, 3, "f7 f8 -"},
  };
  for (const auto& c : cases) {
    JitterBuffer jb(3);
    for (int n : c.pushes) {
      if (n < 0) {
        EXPECT_TRUE(jb.skip(uint32_t(-n))) << c.what;
      } else {
        push(jb, uint32_t(n));
      }
    }
    EXPECT_EQ(drain(jb, c.pops), c.want) << c.what;
  }
}

TEST(JitterBuffer, RunningDryStopsAndRefillsToTheTarget) {
  JitterBuffer jb(3);
  push(jb, 0);
  push(jb, 1);
  EXPECT_EQ(drain(jb, 3), "f0 f1 -");
  EXPECT_FALSE(jb.playing());
  EXPECT_EQ(jb.next(), 2u);  // play continues from where it stopped
  push(jb, 3);
  EXPECT_EQ(drain(jb, 1), "-");
  push(jb, 4);
  EXPECT_EQ(drain(jb, 4), "lost f3 f4 -");
}

TEST(JitterBuffer, DropsLateDuplicateAndBadFrames) {
  JitterBuffer jb(3);
  for (uint32_t n = 0; n < 10; ++n) push(jb, n);
  drain(jb, 10);
  EXPECT_EQ(jb.next(), 10u);
  EXPECT_TRUE(push(jb, 10));
  EXPECT_FALSE(push(jb, 9));
  EXPECT_FALSE(push(jb, 10));
  EXPECT_EQ(jb.stats().late, 1u);
  EXPECT_EQ(jb.stats().duplicates, 1u);

  const uint8_t bytes[161] = {};
  EXPECT_FALSE(jb.push(11, bytes, 0, 1, 0));
  EXPECT_FALSE(jb.push(11, bytes, 161, 1, 0));
  EXPECT_FALSE(jb.push(11, nullptr, 160, 1, 0));
  EXPECT_TRUE(jb.push(11, bytes, 160, 1, 0));

  // Skip marks only inside the window and never over a stored frame.
  EXPECT_FALSE(jb.skip(9));
  EXPECT_FALSE(jb.skip(11));
  EXPECT_FALSE(jb.skip(10 + 32));
  EXPECT_TRUE(jb.skip(10 + 31));
  EXPECT_FALSE(JitterBuffer(3).skip(0));  // not started
}

TEST(JitterBuffer, WidebandFramesKeepTheirKindAndLength) {
  JitterBuffer jb(3);
  uint8_t wide[160];
  for (int i = 0; i < 160; ++i) wide[i] = uint8_t(i);
  EXPECT_TRUE(jb.push(0, wide, 160, 1, 0));
  push(jb, 1);
  uint8_t out[160];
  uint8_t kind = 9;
  size_t length = 9;
  EXPECT_EQ(jb.pop(out, kind, length), JitterBuffer::kFrame);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(length, 160u);
  EXPECT_EQ(0, std::memcmp(out, wide, 160));
  EXPECT_EQ(jb.pop(out, kind, length), JitterBuffer::kFrame);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(length, 33u);
  // Nothing to play: the kind of the last delivered frame, length 0.
  EXPECT_EQ(jb.pop(out, kind, length), JitterBuffer::kNothing);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(length, 0u);
}

TEST(JitterBuffer, AJumpFarAheadFlushesAndReplaysFromThere) {
  JitterBuffer jb(3);
  for (uint32_t n = 0; n < 12; ++n) push(jb, n);
  drain(jb, 10);
  push(jb, 50);
  EXPECT_EQ(jb.stats().flushes, 1u);
  EXPECT_EQ(jb.buffered(), 1);
  EXPECT_EQ(drain(jb, 1), "-");
  push(jb, 51);
  EXPECT_EQ(drain(jb, 3), "f50 f51 -");
  EXPECT_TRUE(push(jb, 52 + 31));  // the far edge of the window does not flush
  EXPECT_EQ(jb.stats().flushes, 1u);
}

// A steady stream, a burst of lost frames and a pause, then the stream again: whatever the
// jump, the frames after it play. A jump of exactly the slot count lands in the slot the
// buffer waits on; kept there, no frame would ever match again.
TEST(JitterBuffer, TheStreamPlaysAgainAfterAJumpOfAnySize) {
  for (const uint32_t jump : {31u, 32u, 33u, 40u}) {
    SCOPED_TRACE(jump);
    JitterBuffer jb(3);
    uint32_t n = 0;
    for (; n < 3; ++n) push(jb, n);
    for (int i = 0; i < 50; ++i) {
      push(jb, n++);
      drain(jb, 1);
    }
    n = jb.next() + jump;
    int played = 0;
    for (int i = 0; i < 500; ++i) {
      push(jb, n++);
      Frame f{};
      if (jb.pop(f.data()) == JitterBuffer::kFrame) ++played;
    }
    EXPECT_GE(played, 460);  // a jump inside the window plays its gap as losses first
  }
}

TEST(JitterBuffer, JitterEstimateFollowsArrivalTimes) {
  JitterBuffer jb(3);
  uint64_t t = 1000;
  for (uint32_t n = 0; n < 10; ++n, t += 20) push(jb, n, t);
  EXPECT_FLOAT_EQ(jb.jitter_ms(), 0.0f);
  push(jb, 10, t + 40);  // 40 ms late
  EXPECT_FLOAT_EQ(jb.jitter_ms(), 2.5f);
  push(jb, 11, 0);  // unknown arrival: no change
  EXPECT_FLOAT_EQ(jb.jitter_ms(), 2.5f);
  push(jb, 9, t + 100);  // late frames do not feed it
  EXPECT_FLOAT_EQ(jb.jitter_ms(), 2.5f);

  // Skip-marked numbers do not count as frame times: 1 skipped, 2 on time.
  JitterBuffer skipping(3);
  push(skipping, 0, 1000);
  skipping.skip(1);
  push(skipping, 2, 1020);
  EXPECT_FLOAT_EQ(skipping.jitter_ms(), 0.0f);
}

TEST(JitterBuffer, TargetFollowsTheJitter) {
  struct Case {
    int late_ms;
    int32_t target;
  };
  // One late frame after a steady run; the filter moves 1/16 of the deviation.
  const Case cases[] = {{0, 2}, {128, 2 + 1}, {320, 2 + 3}, {10000, 12}};
  for (const auto& c : cases) {
    JitterBuffer jb(3);
    uint64_t t = 1000;
    for (uint32_t n = 0; n < 5; ++n, t += 20) push(jb, n, t);
    push(jb, 5, t + c.late_ms);
    EXPECT_EQ(jb.target(), c.target) << c.late_ms;
    EXPECT_GE(jb.peak_target(), c.target);
  }
  // A multiplier that is not a number leaves the target at the minimum.
  JitterBuffer odd(JitterBuffer::Config{2, 12, 3, NAN});
  push(odd, 0, 1000);
  push(odd, 1, 1500);
  EXPECT_EQ(odd.target(), 2);
}

// A lossy, reordering, duplicating source at 20 ms with jitter, popped every 20 ms: every
// frame comes out once and in order, or as a loss in its place.
TEST(JitterBuffer, UnreliableSourceGivesEachFrameOnceInOrderOrALoss) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> delay(60, 15);
    std::multimap<uint64_t, uint32_t> in_flight;  // arrival time -> frame number
    constexpr uint32_t kFrames = 3000;
    for (uint32_t n = 0; n < kFrames; ++n) {
      if (n + 1 < kFrames && u(rng) < 0.05) continue;  // lost on the way
      const int copies = u(rng) < 0.05 ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        const uint64_t at = 1000 + n * 20 + uint64_t(std::clamp(delay(rng), 0.0, 300.0));
        in_flight.emplace(at, n);
      }
    }
    JitterBuffer jb(3);
    uint32_t expected = 0;
    bool began = false;
    int delivered = 0;
    auto it = in_flight.begin();
    for (uint64_t now = 1000; now < 1000 + (kFrames + 100) * 20; now += 20) {
      for (; it != in_flight.end() && it->first <= now; ++it) push(jb, it->second, it->first);
      Frame f{};
      const int r = jb.pop(f.data());
      if (r == JitterBuffer::kNothing) continue;
      if (!began) {
        began = true;
        expected = jb.next() - 1;
      }
      if (r == JitterBuffer::kFrame) {
        uint32_t n = 0;
        std::memcpy(&n, f.data(), sizeof n);
        ASSERT_EQ(n, expected) << "seed " << seed;
        ASSERT_EQ(f[32], 0xEE);
        ++delivered;
      }
      ++expected;
    }
    EXPECT_EQ(jb.stats().flushes, 0u);
    EXPECT_GT(delivered, int(kFrames * 0.9)) << "seed " << seed;
    EXPECT_EQ(expected, kFrames) << "seed " << seed;
    EXPECT_GT(jb.stats().duplicates + jb.stats().late, 0u);
  }
}

}  // namespace
}  // namespace nq::call
