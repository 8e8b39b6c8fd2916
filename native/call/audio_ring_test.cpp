/*
 * Exercises the ring with one thread for its edge cases and with two for its concurrent use. Each
 * written frame carries one repeated number, so the value read back tells which write it came from
 * and whether it arrived whole. The first three tests pin exact results for empty, overfull and
 * jumped reads. The last checks properties that hold however the two threads interleave.
 */
#include "native/call/audio_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace nq::call {
namespace {

// Every sample of frame k holds k, so a torn or misplaced frame shows.
std::array<int16_t, 160> frame_of(int k) {
  std::array<int16_t, 160> f;
  f.fill(static_cast<int16_t>(k));
  return f;
}

TEST(AudioRing, EmptyReadLeavesTheFrameAndTheCount) {
  NarrowRing ring;
  std::array<int16_t, 160> out;
  out.fill(7);
  EXPECT_FALSE(ring.read(out.data()));
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(ring.read_count(), 0u);
}

TEST(AudioRing, OverrunCountsFromThe25thWriteAndReaderSkipsToThe24Newest) {
  NarrowRing ring;
  for (int k = 0; k < 30; ++k) {
    ring.write(frame_of(k).data());
    // At k = 24, the 25th write, the count becomes 1; at k = 29 it is 6, matching the six oldest
    // frames, 0 to 5, which the reader skips below.
    EXPECT_EQ(ring.overruns(), k < 24 ? 0u : static_cast<uint32_t>(k - 23)) << k;
  }
  std::array<int16_t, 160> out;
  for (int k = 6; k < 30; ++k) {
    ASSERT_TRUE(ring.read(out.data()));
    EXPECT_EQ(out[0], k);
    EXPECT_EQ(out[159], k);
  }
  EXPECT_FALSE(ring.read(out.data()));
}

TEST(AudioRing, JumpDropsEverythingWrittenBeforeTheRequest) {
  WideRing ring;
  std::array<int16_t, 320> f, out;
  for (int k = 0; k < 5; ++k) {
    f.fill(static_cast<int16_t>(k));
    ring.write(f.data());
  }
  ring.request_jump();
  // Five frames were waiting, yet the read finds nothing: the request discards them all, and only
  // a later write can be read.
  EXPECT_FALSE(ring.read(out.data()));
  f.fill(42);
  ring.write(f.data());
  ASSERT_TRUE(ring.read(out.data()));
  EXPECT_EQ(out[0], 42);
  EXPECT_EQ(out[319], 42);
}

TEST(AudioRing, ProducerAndConsumerAtFullSpeedSeeOnlyWholeFramesInOrder) {
  NarrowRing ring;
  constexpr int kFrames = 200000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int k = 1; k <= kFrames; ++k) ring.write(frame_of(k & 0x7FFF).data());
    done = true;
  });
  std::array<int16_t, 160> out;
  int last = 0;
  int read = 0;
  bool torn = false, backwards = false;
  auto check = [&] {
    for (int16_t s : out) torn = torn || s != out[0];
    const int k = out[0];
    // Values wrap at 0x8000; a later frame is ahead modulo that.
    backwards = backwards || (last != 0 && ((k - last) & 0x7FFF) == 0);
    last = k;
    ++read;
  };
  while (!done.load()) {
    if (ring.read(out.data())) check();
  }
  // Joining first means no write is still running, so the loop below drains what was left when the
  // flag was seen and ends on the last frame.
  producer.join();
  while (ring.read(out.data())) check();
  EXPECT_FALSE(torn);
  EXPECT_FALSE(backwards);
  EXPECT_GT(read, 0);
  // 200000 is 6 * 32768 + 3392, so the last value read is 3392.
  EXPECT_EQ(last, kFrames & 0x7FFF);
}

}  // namespace
}  // namespace nq::call
