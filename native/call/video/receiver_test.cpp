/*
 * Feeds a VideoReceiver hand-made fragments at chosen times and checks the frames, NACK entries,
 * reports and counters that come out. fragments() cuts a synthetic frame, feed() and feed_frame()
 * pass it in, and drain_ids() and nacks() collect results in a form that compares easily. Time is
 * just an argument, so a test steps to the exact millisecond of a limit without sleeping. A
 * receiver starts out waiting for a key frame, so tests of ordinary frames deliver a small key
 * frame first.
 */
#include "native/call/video/receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace nq::call::video {
namespace {

// Kept away from zero because Partial::gap_ms uses 0 for "no gap noticed".
constexpr uint64_t kReceiveT0 = 1'000'000;

struct Fragment {
  FragmentHeader h;
  std::vector<uint8_t> payload;
};

// The value depends on both frame and offset, so a misplaced fragment shows up: in frame 1, byte 0
// is 7 and byte 1170, the first of the next fragment, is 113.
uint8_t byte_of(uint32_t id, size_t at) { return static_cast<uint8_t>(id * 7 + at * 13); }

// With 1170 bytes per fragment, 3000 bytes become three payloads of 1170, 1170 and 660 bytes.
std::vector<Fragment> fragments(uint32_t id, size_t bytes, bool key) {
  std::vector<Fragment> out;
  const uint16_t c = fragment_count(bytes);
  for (uint16_t i = 0; i < c; ++i) {
    Fragment f;
    // Positional order: keyframe, retransmit, rotation, frame id, index, count, timestamp, frame
    // bytes. The fixed rotation 1 and the timestamp of id * 100 are what the assembly test expects
    // back.
    f.h = {key, false, 1, id, i, c, id * 100, static_cast<uint32_t>(bytes)};
    for (size_t at = size_t{i} * kFragmentPayload; at < std::min(bytes, (i + 1) * kFragmentPayload);
         ++at)
      f.payload.push_back(byte_of(id, at));
    out.push_back(std::move(f));
  }
  return out;
}

void feed(VideoReceiver& r, const Fragment& f, uint64_t now) {
  r.on_fragment(f.h, f.payload.data(), f.payload.size(), now);
}

void feed_frame(VideoReceiver& r, uint32_t id, size_t bytes, bool key, uint64_t now) {
  for (const Fragment& f : fragments(id, bytes, key)) feed(r, f, now);
}

std::vector<uint32_t> drain_ids(VideoReceiver& r) {
  std::vector<uint32_t> ids;
  std::vector<uint8_t> bytes;
  FrameInfo info;
  while (r.next_frame(bytes, info)) ids.push_back(info.frame_id);
  return ids;
}

// Taking entries counts as asking, so each call that returns some moves the receiver's NACK
// schedule on; call it with rising times.
std::vector<NackEntry> nacks(VideoReceiver& r, uint64_t now) {
  NackEntry e[32];
  return {e, e + r.take_nacks(e, 32, now)};
}

TEST(VideoReceiver, AssemblesFragmentsInAnyOrderAndDropsDuplicates) {
  VideoReceiver r;
  std::vector<Fragment> f = fragments(1, 3000, true);
  feed(r, f[2], kReceiveT0);  // the last first: the earlier ones are late
  feed(r, f[2], kReceiveT0);
  // Fragment 2 arriving first exposes 0 and 1 as gaps, and they are asked for once kFirstNackMs
  // has passed.
  EXPECT_EQ(nacks(r, kReceiveT0 + 20), (std::vector<NackEntry>{{1, 0}, {1, 1}}));
  feed(r, f[1], kReceiveT0 + 21);
  EXPECT_EQ(r.ready_count(), 0u);
  feed(r, f[0], kReceiveT0 + 22);
  // This repeat comes after the frame was completed, and must not start a second copy of it.
  feed(r, f[0], kReceiveT0 + 22);

  std::vector<uint8_t> bytes;
  FrameInfo info;
  ASSERT_TRUE(r.next_frame(bytes, info));
  EXPECT_EQ(info.frame_id, 1u);
  EXPECT_EQ(info.timestamp, 100u);
  EXPECT_TRUE(info.keyframe);
  EXPECT_EQ(info.rotation, 1);
  ASSERT_EQ(bytes.size(), 3000u);
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], byte_of(1, i)) << i;
  EXPECT_FALSE(r.next_frame(bytes, info));
  EXPECT_EQ(r.delivered_total(), 1u);
  EXPECT_EQ(r.buffered_bytes(), 0u);
}

TEST(VideoReceiver, IgnoresFragmentsThatDisagreeWithTheirFrame) {
  VideoReceiver r;
  std::vector<Fragment> f = fragments(1, 2000, true);
  feed(r, f[0], kReceiveT0);
  Fragment other = f[1];
  other.h.keyframe = false;
  feed(r, other, kReceiveT0);
  other = f[1];
  other.h.frame_bytes = 2001;
  // The extra byte makes the payload fit the altered header (2001 - 1170 = 831), so the only
  // conflict left is with the size fragment 0 announced.
  other.payload.push_back(0);
  feed(r, other, kReceiveT0);
  Fragment wrong_length = f[1];
  wrong_length.payload.pop_back();
  feed(r, wrong_length, kReceiveT0);
  r.on_fragment(f[1].h, nullptr, f[1].payload.size(), kReceiveT0);
  EXPECT_EQ(r.ready_count(), 0u);
  // Claims beyond what a frame can be are dropped before anything is sized from them.
  VideoReceiver fresh;
  std::vector<uint8_t> big(kFragmentPayload, 1);
  fresh.on_fragment({true, false, 0, 1, 0, 1, 0, 0xFFFFFFFF}, big.data(), big.size(), kReceiveT0);
  fresh.on_fragment({true, false, 0, 1, 0xFFFE, 0xFFFF, 0, kMaxFrameBytes}, big.data(), 1,
                    kReceiveT0);
  // A 600-byte frame fits in one fragment, so a count of 2 contradicts the size.
  fresh.on_fragment({true, false, 0, 1, 0, 2, 0, 600}, big.data(), big.size(), kReceiveT0);
  EXPECT_EQ(fresh.partial_count(), 0u);
  EXPECT_EQ(fresh.buffered_bytes(), 0u);
  // The genuine fragment still completes the frame, which shows that the rejected ones left no
  // mark on it.
  feed(r, f[1], kReceiveT0);
  EXPECT_EQ(drain_ids(r), std::vector<uint32_t>{1});
}

TEST(VideoReceiver, AsksForALostFragmentThreeTimesAtMost) {
  VideoReceiver r;
  feed_frame(r, 1, 10, true, kReceiveT0);
  ASSERT_FALSE(r.waiting_keyframe());
  std::vector<Fragment> f = fragments(2, 6 * 1170, false);
  // Index 4 arriving without 3 reveals the gap at kReceiveT0, and the NACK times below count from
  // there.
  for (int i : {0, 1, 2, 4, 5}) feed(r, f[i], kReceiveT0);
  const std::vector<NackEntry> three{{2, 3}};
  const struct {
    uint64_t at;
    // Requests fall at 20, 20 + 120 = 140 and 260 ms. A fourth would be due at 380, but kMaxNacks
    // stops it.
    bool asks;
  } steps[] = {{19, false},  {20, true},  {139, false}, {140, true},
               {259, false}, {260, true}, {380, false}, {480, false}};
  for (const auto& s : steps)
    EXPECT_EQ(nacks(r, kReceiveT0 + s.at), s.asks ? three : std::vector<NackEntry>{}) << s.at;
  // Still inside the 500 ms limit, so the late fragment completes frame 2 even though no more
  // requests were allowed.
  feed(r, f[3], kReceiveT0 + 490);
  EXPECT_EQ(drain_ids(r), (std::vector<uint32_t>{1, 2}));
}

TEST(VideoReceiver, MissingFrameIsAskedForThenGivenUp) {
  VideoReceiver r;
  feed_frame(r, 5, 10, true, kReceiveT0);
  feed_frame(r, 7, 10, false, kReceiveT0);  // 6 never shows
  EXPECT_EQ(r.missing_count(), 1u);
  EXPECT_TRUE(nacks(r, kReceiveT0 + 19).empty());
  EXPECT_EQ(nacks(r, kReceiveT0 + 20), (std::vector<NackEntry>{{6, kWholeFrame}}));
  // Frame 7 is complete but not a key frame, so it is held back until 6 arrives or is given up,
  // 500 ms after the gap was noticed.
  r.tick(kReceiveT0 + 499);
  EXPECT_FALSE(r.waiting_keyframe());
  r.tick(kReceiveT0 + 500);
  EXPECT_TRUE(r.waiting_keyframe());
  EXPECT_TRUE(r.keyframe_request_pending());
  EXPECT_EQ(r.lost_total(), 2u);  // 6, and 7 that depended on it
  EXPECT_EQ(drain_ids(r), std::vector<uint32_t>{5});
  uint32_t last;
  ASSERT_TRUE(r.take_keyframe_request(kReceiveT0 + 500, last));
  // The request carries the id of the last frame delivered.
  EXPECT_EQ(last, 5u);
}

TEST(VideoReceiver, AnIncompleteFrameIsGivenUpAfterHalfASecond) {
  VideoReceiver r;
  feed_frame(r, 1, 10, true, kReceiveT0);
  feed(r, fragments(2, 2000, false)[0], kReceiveT0);
  // Frame 3 is only 400 ms old when frame 2 reaches its limit, yet it is lost as well because it
  // follows the broken frame.
  feed_frame(r, 3, 10, false, kReceiveT0 + 100);
  r.tick(kReceiveT0 + 499);
  EXPECT_EQ(r.lost_total(), 0u);
  r.tick(kReceiveT0 + 500);
  EXPECT_EQ(r.lost_total(), 2u);
  EXPECT_TRUE(r.waiting_keyframe());
  EXPECT_EQ(r.partial_count(), 0u);
}

TEST(VideoReceiver, KeyFrameEndsTheWaitAndJumpsAhead) {
  VideoReceiver r;
  feed_frame(r, 14, 10, false, kReceiveT0);  // not shown while waiting
  feed_frame(r, 20, 3000, true, kReceiveT0);
  EXPECT_EQ(drain_ids(r), std::vector<uint32_t>{20});
  // Frame 14 was passed over before anything had been delivered, and that does not count as a
  // loss.
  EXPECT_EQ(r.lost_total(), 0u);
  EXPECT_EQ(r.partial_count(), 0u);
  // In order: a complete key frame further on abandons the incomplete frames before it.
  feed(r, fragments(21, 2000, false)[0], kReceiveT0);
  feed_frame(r, 23, 10, true, kReceiveT0);
  EXPECT_EQ(drain_ids(r), std::vector<uint32_t>{23});
  // The two are 21, which was incomplete, and 22, which never arrived at all.
  EXPECT_EQ(r.lost_total(), 2u);
  feed_frame(r, 21, 10, true, kReceiveT0);  // too late now
  EXPECT_EQ(r.ready_count(), 0u);
}

TEST(VideoReceiver, AnApplicationThatStopsReadingCostsTheQueue) {
  for (bool ninth_key : {false, true}) {
    VideoReceiver r;
    feed_frame(r, 1, 10, true, kReceiveT0);
    for (uint32_t id = 2; id <= 8; ++id) feed_frame(r, id, 10, false, kReceiveT0);
    ASSERT_EQ(r.ready_count(), 8u);
    feed_frame(r, 9, 10, ninth_key, kReceiveT0);
    // A ninth frame overflows the queue of eight and all eight are discarded. A key frame can
    // stand alone, so 9 is kept; otherwise it is lost too, making nine.
    EXPECT_EQ(r.lost_total(), ninth_key ? 8u : 9u);
    EXPECT_EQ(r.waiting_keyframe(), !ninth_key);
    EXPECT_EQ(r.keyframe_request_pending(), !ninth_key);
    EXPECT_EQ(drain_ids(r), ninth_key ? std::vector<uint32_t>{9} : std::vector<uint32_t>{});
  }
}

TEST(VideoReceiver, ATwentyFifthFrameEvictsTheOldest) {
  VideoReceiver r;
  feed_frame(r, 1, 10, true, kReceiveT0);
  drain_ids(r);
  // A 2000-byte frame needs two fragments, so sending just the first leaves ids 2 to 25 as 24
  // incomplete frames.
  for (uint32_t id = 2; id <= 25; ++id) feed(r, fragments(id, 2000, false)[0], kReceiveT0);
  ASSERT_EQ(r.partial_count(), 24u);
  const uint32_t lost_before = r.lost_total();
  feed(r, fragments(26, 2000, false)[0], kReceiveT0);
  // Frame 2 was sacrificed, which breaks the chain: nothing non-key survives.
  EXPECT_TRUE(r.waiting_keyframe());
  EXPECT_EQ(r.partial_count(), 0u);
  // Ids 2 to 26, including the newcomer that caused the eviction.
  EXPECT_EQ(r.lost_total() - lost_before, 25u);

  // While waiting, eviction does not count as a break.
  for (uint32_t id = 30; id <= 60; ++id) feed(r, fragments(id, 2000, true)[0], kReceiveT0);
  EXPECT_EQ(r.partial_count(), 24u);
  EXPECT_EQ(r.lost_total() - lost_before, 25u);
}

TEST(VideoReceiver, FramesUnderReassemblyStayWithinFourMebibytes) {
  VideoReceiver r;
  for (uint32_t id = 1; id <= 9; ++id) {
    // Each first fragment reserves the whole announced size: eight frames of 524288 bytes fill the
    // 4194304 limit exactly, and the ninth can enter only if an older one leaves.
    feed(r, fragments(id, kMaxFrameBytes, true)[0], kReceiveT0);
    EXPECT_LE(r.buffered_bytes(), kMaxBufferedBytes);
  }
  EXPECT_EQ(r.partial_count(), 8u);
  EXPECT_EQ(r.buffered_bytes(), kMaxBufferedBytes);
}

TEST(VideoReceiver, MissingIdsStayBoundedWhenThePeerJumps) {
  VideoReceiver r;
  feed_frame(r, 1, 10, true, kReceiveT0);
  size_t most = 0;
  for (uint32_t i = 1; i <= 1000; ++i) {
    // Each step skips 99 ids, which fills the missing map quickly.
    feed(r, fragments(1 + 100 * i, 2000, false)[0], kReceiveT0);
    most = std::max(most, r.missing_count());
    // By now more than 24 incomplete frames have broken the chain. A complete key frame 50 ids
    // ahead ends the wait, so gaps are tracked again.
    if (i % 30 == 0) feed_frame(r, 1 + 100 * i + 50, 10, true, kReceiveT0);  // back in order
  }
  // Equality shows that the cap was reached, not merely never tested.
  EXPECT_EQ(most, kMaxMissing);
  EXPECT_LE(r.partial_count(), kMaxPartials);
}

TEST(VideoReceiver, KeyFrameRequestRepeatsOncePerSecond) {
  VideoReceiver r;
  uint32_t last;
  EXPECT_FALSE(r.take_keyframe_request(kReceiveT0, last));
  feed_frame(r, 3, 10, false, kReceiveT0);
  r.tick(kReceiveT0);  // waiting, and no key frame on its way
  ASSERT_TRUE(r.keyframe_request_pending());
  EXPECT_TRUE(r.take_keyframe_request(kReceiveT0, last));
  EXPECT_FALSE(r.take_keyframe_request(kReceiveT0 + 999, last));
  EXPECT_TRUE(r.take_keyframe_request(kReceiveT0 + 1000, last));
  EXPECT_EQ(r.keyframe_requests(), 2u);
  feed_frame(r, 4, 10, true, kReceiveT0 + 1001);
  // The key frame withdrew the pending request, so nothing is due even long after the spacing has
  // passed.
  EXPECT_FALSE(r.take_keyframe_request(kReceiveT0 + 5000, last));
}

TEST(VideoReceiver, ReportsCountLossRateAndFrames) {
  VideoReceiver r;
  Report empty = r.take_report(kReceiveT0, true);
  // Loss is in thousandths, and a forced report with no packets received shows total loss.
  EXPECT_EQ(empty.loss, 1000);
  EXPECT_EQ(empty.rate, 0u);
  // No time has passed and the report is not forced, so this one carries no loss figure.
  EXPECT_EQ(r.take_report(kReceiveT0, false).loss, 0);

  for (uint32_t c = 100; c <= 109; ++c)
    if (c != 103 && c != 106) r.on_sequence(c);
  feed_frame(r, 1, 3000, true, kReceiveT0 + 100);
  Report rep = r.take_report(kReceiveT0 + 1000, true);
  // Counters 100 to 109 make ten expected packets; eight arrived, so 2 / 10 gives 200.
  EXPECT_EQ(rep.loss, 200);
  EXPECT_EQ(rep.interval, 1000);
  EXPECT_EQ(rep.rate, 24000u);  // 3000 bytes in one second
  EXPECT_EQ(rep.delivered, 1);
  EXPECT_EQ(rep.lost, 0);

  // The next interval starts after the highest counter; older counters no longer count.
  r.on_sequence(50);
  r.on_sequence(110);
  rep = r.take_report(kReceiveT0 + 2000, true);
  // Counter 50 is behind the previous highest, 109, so the interval expects just 110, which
  // arrived.
  EXPECT_EQ(rep.loss, 0);
  EXPECT_EQ(rep.delivered, 0);
}

// Arbitrary well-formed fragments never push the receiver past its bounds.
TEST(VideoReceiver, RandomFragmentsRespectEveryBound) {
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  VideoReceiver r;
  uint64_t now = kReceiveT0;
  std::vector<uint8_t> payload(kFragmentPayload, 0x5A);
  for (int i = 0; i < 20000; ++i) {
    FragmentHeader h;
    h.frame_id = rng() % 200;
    h.count = static_cast<uint16_t>(1 + rng() % kMaxFragments);
    // Full fragments plus a last one of 1 to kFragmentPayload bytes, so size and count always
    // agree.
    h.frame_bytes =
        static_cast<uint32_t>((h.count - 1) * kFragmentPayload + 1 + rng() % kFragmentPayload);
    h.index = static_cast<uint16_t>(rng() % h.count);
    h.keyframe = rng() % 4 == 0;
    r.on_fragment(h, payload.data(), h.payload_bytes(), now);
    // About 1 ms per step on average, so the run spans some 20 seconds and crosses the give-up and
    // NACK limits many times.
    now += rng() % 3;
    if (i % 50 == 0) r.tick(now);
    if (i % 7 == 0) nacks(r, now);
    // Checked after each fragment, so even a brief overshoot fails. Nothing reads the ready
    // frames, which leaves that queue to hit its own limit.
    ASSERT_LE(r.partial_count(), kMaxPartials);
    ASSERT_LE(r.buffered_bytes(), kMaxBufferedBytes);
    ASSERT_LE(r.ready_count(), kMaxReady);
    ASSERT_LE(r.missing_count(), kMaxMissing);
  }
}

}  // namespace
}  // namespace nq::call::video
