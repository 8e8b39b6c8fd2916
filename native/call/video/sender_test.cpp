#include "native/call/video/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace nq::call::video {
namespace {

constexpr uint64_t kSendT0 = 1'000'000;
constexpr uint32_t kRate = 300000;

std::vector<uint8_t> frame(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(seed + i * 31);
  return f;
}

struct Sent {
  FragmentHeader h;
  size_t payload;
};

// Drains whatever the bucket allows at `now`, with an unlimited rate when asked.
std::vector<Sent> drain(VideoSender& s, uint64_t now, uint32_t rate = 100'000'000) {
  std::vector<Sent> out;
  uint8_t buf[kMaxPacketBytes];
  size_t n;
  while (s.next(now, rate, buf, sizeof buf, n)) {
    Sent x;
    EXPECT_TRUE(FragmentHeader::decode(buf, n, x.h));
    x.payload = n - kFragmentHeaderBytes;
    EXPECT_EQ(x.payload, x.h.payload_bytes());
    out.push_back(x);
  }
  return out;
}

TEST(VideoSender, CutsFramesIntoFragmentsOfAtMost1170Bytes) {
  const struct {
    size_t bytes;
    bool accepted;
    size_t fragments, last;
  } cases[] = {
      {0, false, 0, 0},   {1, true, 1, 1},          {1170, true, 1, 1170},
      {1171, true, 2, 1}, {524288, true, 449, 128}, {524289, false, 0, 0},
  };
  for (const auto& c : cases) {
    VideoSender s;
    EXPECT_EQ(s.submit(frame(c.bytes), true, 6, 99, kSendT0), c.accepted) << c.bytes;
    const std::vector<Sent> sent = drain(s, kSendT0);
    ASSERT_EQ(sent.size(), c.fragments) << c.bytes;
    if (!c.accepted) continue;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].h.index, i);
      EXPECT_EQ(sent[i].h.frame_bytes, c.bytes);
      EXPECT_EQ(sent[i].h.rotation, 2);  // low two bits of what was given
      EXPECT_EQ(sent[i].h.timestamp, 99u);
      EXPECT_TRUE(sent[i].h.keyframe);
      EXPECT_FALSE(sent[i].h.retransmit);
    }
    EXPECT_EQ(sent.back().payload, c.last);
    EXPECT_EQ(s.bytes_sent(), c.bytes + 30 * c.fragments);
  }
}

TEST(VideoSender, TokenBucketPacesAtTwoAndAHalfTimesTheTarget) {
  VideoSender s;
  ASSERT_TRUE(s.submit(frame(20 * 1170), true, 0, 0, kSendT0));
  uint8_t buf[kMaxPacketBytes];
  size_t n;
  // 93.75 bytes/ms, 3750 bytes held: three full fragments at once, 150 left.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.next(kSendT0, kRate, buf, sizeof buf, n));
  EXPECT_FALSE(s.next(kSendT0, kRate, buf, sizeof buf, n));
  EXPECT_DOUBLE_EQ(s.tokens(), 150);
  EXPECT_FALSE(s.next(kSendT0 + 11, kRate, buf, sizeof buf, n));
  EXPECT_TRUE(s.next(kSendT0 + 12, kRate, buf, sizeof buf, n));
  // A buffer too small for the fragment leaves it at the head.
  EXPECT_FALSE(s.next(kSendT0 + 100, kRate, buf, kFragmentHeaderBytes + 1169, n));
  EXPECT_EQ(s.queued(), 16u);

  VideoSender slow;
  ASSERT_TRUE(slow.submit(frame(20 * 1170), true, 0, 0, kSendT0));
  EXPECT_EQ(drain(slow, kSendT0, 100000).size(), 2u);                 // 2400 bytes held
  EXPECT_FALSE(slow.next(kSendT0 + 38, 100000, buf, sizeof buf, n));  // 31.25 bytes/ms
  EXPECT_TRUE(slow.next(kSendT0 + 39, 100000, buf, sizeof buf, n));
}

TEST(VideoSender, HoldsTheRateOverALongBacklog) {
  for (uint32_t rate : {100000u, 300000u, 1000000u, 2500000u}) {
    VideoSender s;
    uint64_t now = kSendT0;
    ASSERT_TRUE(s.submit(frame(kMaxFrameBytes), true, 0, 0, now));
    uint8_t buf[kMaxPacketBytes];
    size_t n;
    for (; now < kSendT0 + 400; ++now)
      while (s.next(now, rate, buf, sizeof buf, n)) {
      }
    ASSERT_GT(s.queued(), 0u);
    // The first burst is the bucket; after it the long-run rate is 2.5 x target, with at
    // most one fragment's worth of tokens left unused.
    const double per_ms = double(rate) * 2.5 / 8000;
    const double expected = std::max(40 * per_ms, 2400.0) + per_ms * double(now - 1 - kSendT0);
    EXPECT_LE(double(s.bytes_sent()), expected + 1e-6) << rate;
    EXPECT_GT(double(s.bytes_sent()), expected - 1200) << rate;
  }
}

TEST(VideoSender, WaitsForAKeyFrameAfterStartAndReset) {
  VideoSender s;
  EXPECT_TRUE(s.take_keyframe_wanted());
  EXPECT_FALSE(s.take_keyframe_wanted());
  EXPECT_FALSE(s.submit(frame(10), false, 0, 0, kSendT0));
  EXPECT_TRUE(s.take_keyframe_wanted());
  EXPECT_TRUE(s.submit(frame(10), true, 0, 0, kSendT0));
  EXPECT_FALSE(s.take_keyframe_wanted());
  EXPECT_TRUE(s.submit(frame(10), false, 0, 0, kSendT0));
  s.reset();
  EXPECT_TRUE(s.take_keyframe_wanted());
  EXPECT_FALSE(s.submit(frame(10), false, 0, 0, kSendT0));
  EXPECT_TRUE(s.submit(frame(10), true, 0, 0, kSendT0));
  // Ids keep increasing across resets.
  EXPECT_EQ(drain(s, kSendT0).at(0).h.frame_id, 3u);
  EXPECT_EQ(s.frames_accepted(), 3u);
}

TEST(VideoSender, StaleQueueIsDroppedAndAKeyFrameAwaited) {
  for (bool via_next : {false, true}) {
    VideoSender s;
    ASSERT_TRUE(s.submit(frame(5000), true, 0, 0, kSendT0));
    uint8_t buf[kMaxPacketBytes];
    size_t n;
    ASSERT_TRUE(s.next(kSendT0, 1, buf, sizeof buf, n));  // the bucket starts full, then starves
    EXPECT_EQ(s.queue_delay_ms(kSendT0 + 500), 500u);
    EXPECT_TRUE(s.submit(frame(10), false, 0, 0, kSendT0 + 500));  // 500 ms is not stale yet
    ASSERT_FALSE(s.take_keyframe_wanted());
    if (via_next) {
      EXPECT_FALSE(s.next(kSendT0 + 501, 1, buf, sizeof buf, n));
      EXPECT_EQ(s.queued(), 0u);
    }
    EXPECT_FALSE(s.submit(frame(10), false, 0, 0, kSendT0 + 501));
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.stored_frames(), 0u);
    EXPECT_TRUE(s.take_keyframe_wanted());
    EXPECT_TRUE(s.submit(frame(10), true, 0, 0, kSendT0 + 502));
  }
}

TEST(VideoSender, NacksQueueRetransmissionsOnceAheadOfFreshFragments) {
  VideoSender s;
  ASSERT_TRUE(s.submit(frame(3 * 1170), true, 0, 0, kSendT0));  // frame 1
  ASSERT_EQ(drain(s, kSendT0).size(), 3u);
  const NackEntry one{1, 1};
  s.on_nack(&one, 1, kSendT0 + 1);
  ASSERT_TRUE(s.submit(frame(1170), false, 0, 0, kSendT0 + 2));  // frame 2, fresh
  // Fragment 1 is already queued: a whole-frame NACK adds 0 and 2 only, and repeats or
  // indexes past the frame add nothing.
  const NackEntry more[] = {{1, kWholeFrame}, {1, 2}, {1, 2}, {1, 9}};
  s.on_nack(more, 4, kSendT0 + 3);

  std::vector<std::pair<uint32_t, uint16_t>> order;  // frame id * 10 + retransmit, index
  for (const Sent& x : drain(s, kSendT0 + 4))
    order.emplace_back(x.h.frame_id * 10 + x.h.retransmit, x.h.index);
  const std::vector<std::pair<uint32_t, uint16_t>> expected = {{11, 1}, {11, 0}, {11, 2}, {20, 0}};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(s.fragments_retransmitted(), 3u);
  EXPECT_FALSE(s.take_keyframe_wanted());

  // Once sent, a fragment may be asked for again.
  s.on_nack(&one, 1, kSendT0 + 5);
  EXPECT_EQ(s.queued(), 1u);
  EXPECT_EQ(s.queue_delay_ms(kSendT0 + 45), 40u);  // only retransmissions: the head's age
}

TEST(VideoSender, NackForAFrameNoLongerKeptAsksForAKeyFrame) {
  VideoSender s;
  ASSERT_TRUE(s.submit(frame(10), true, 0, 0, kSendT0));
  for (int i = 0; i < 68; ++i) ASSERT_TRUE(s.submit(frame(10), false, 0, 0, kSendT0));
  drain(s, kSendT0);
  ASSERT_TRUE(s.take_keyframe_wanted() == false);
  const NackEntry five{5, 0};  // 64 newer frames were accepted
  s.on_nack(&five, 1, kSendT0);
  EXPECT_TRUE(s.take_keyframe_wanted());
  const NackEntry sixty{60, 0};
  s.on_nack(&sixty, 1, kSendT0 + 1000);  // still kept at exactly 1000 ms
  EXPECT_FALSE(s.take_keyframe_wanted());
  EXPECT_EQ(s.queued(), 1u);
  s.on_nack(&sixty, 1, kSendT0 + 1001);
  EXPECT_TRUE(s.take_keyframe_wanted());
  EXPECT_EQ(s.stored_frames(), 0u);
  s.on_nack(nullptr, 3, kSendT0);
  s.on_nack(&sixty, 0, kSendT0);
  EXPECT_FALSE(s.take_keyframe_wanted());
}

}  // namespace
}  // namespace nq::call::video
