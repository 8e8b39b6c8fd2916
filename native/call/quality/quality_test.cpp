/*
 * Checks the path from received frames to a voice mode: the counters that make a report, its wire
 * encoding, and the controller that picks the mode from a stream of reports. Times are plain
 * millisecond numbers passed in, so the cases step through minutes without waiting. Most fallback
 * cases start from a helper that returns a controller already in wide mode.
 */
#include <gtest/gtest.h>

#include <vector>

#include "native/call/quality/controller.h"
#include "native/call/quality/receive_window.h"
#include "native/call/quality/report.h"

namespace nq::call::quality {
namespace {

TEST(ReceiveWindow, ReportsPerMilleAndRestarts) {
  struct Case {
    uint32_t played, lost, underrun;
    uint16_t loss, under, frames;
  };
  // Each ratio is over played, lost and underrun frames together and rounds down: one of each
  // gives 1000 / 3 = 333, and 1000 lost of 70000 gives 14.
  const Case cases[] = {
      {95, 5, 0, 50, 0, 100},         {0, 0, 0, 0, 0, 0},
      {1, 1, 1, 333, 333, 3},         {0, 7, 0, 1000, 0, 7},
      {69000, 1000, 0, 14, 0, 65535},  // 70000 frames: the count saturates, the ratio does not
  };
  for (const auto& c : cases) {
    ReceiveWindow w;
    for (uint32_t i = 0; i < c.played; ++i) w.played();
    for (uint32_t i = 0; i < c.lost; ++i) w.lost();
    for (uint32_t i = 0; i < c.underrun; ++i) w.underrun();
    const Report r = w.take(3, 17);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.capability, 3);
    EXPECT_EQ(r.loss, c.loss) << c.played << "/" << c.lost;
    EXPECT_EQ(r.underrun, c.under);
    EXPECT_EQ(r.jitter, 17);
    EXPECT_EQ(r.frames, c.frames);
    EXPECT_EQ(w.take(0, 0).frames, 0);
  }
}

TEST(Report, WireFormatRoundTripsAndRejectsBadInput) {
  // Distinct bytes in the 16-bit fields show both the field order and that the high byte comes
  // first.
  const Report r{1, 3, 0x0102, 0x0304, 0x0506, 0x0708, 0};
  uint8_t wire[14] = {};
  EXPECT_EQ(r.encode(wire, 12), 12u);
  const std::vector<uint8_t> want = {1, 3, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(wire, wire + 12), want);
  EXPECT_EQ(r.encode(wire, 11), 0u);
  EXPECT_EQ(r.encode(nullptr, 12), 0u);

  Report back;
  EXPECT_TRUE(Report::decode(wire, 12, back));
  EXPECT_EQ(back, r);
  wire[12] = 0xFF;  // trailing bytes are ignored
  EXPECT_TRUE(Report::decode(wire, 14, back));
  EXPECT_EQ(back, r);

  // A rejected input must leave the output as it was, including one that fails only partway
  // through the fields.
  const Report untouched = back;
  EXPECT_FALSE(Report::decode(wire, 11, back));
  EXPECT_FALSE(Report::decode(nullptr, 12, back));
  wire[0] = 0;
  EXPECT_FALSE(Report::decode(wire, 12, back));
  EXPECT_EQ(back, untouched);
}

Report report(uint16_t loss, uint16_t frames = 50, uint8_t capability = 3) {
  Report r;
  r.capability = capability;
  r.loss = loss;
  r.frames = frames;
  return r;
}

// A controller that has just gone wideband at `now`.
QualityController wide_at(uint64_t now) {
  QualityController c;
  c.set_allowed(true, 0);
  // The good run starts 4000 ms early, exactly the first hold, so `now` must be at least 4000 or
  // the subtraction wraps.
  c.on_report(report(0), now - 4000);
  c.on_report(report(0), now);
  EXPECT_EQ(c.tick(now), kModeWide);
  return c;
}

TEST(QualityController, GoesWideAfterTheHoldOfGoodReports) {
  QualityController c;
  c.set_allowed(true, 0);
  for (uint64_t t = 0; t <= 6000; t += 1000) {
    c.on_report(report(5), t);
    EXPECT_EQ(c.tick(t), t >= 4000 ? kModeWide : kModeNarrow) << t;
    // Ticks between reports count too: at t = 3000 this check runs at 3999 and must still see
    // narrow, 1 ms short of the hold.
    EXPECT_EQ(c.tick(t + 999), t + 999 >= 4000 ? kModeWide : kModeNarrow) << t;
  }
}

TEST(QualityController, StaysNarrowWithoutEveryCondition) {
  struct Case {
    const char* what;
    bool allowed;
    uint8_t capability;
    uint16_t loss;
  };
  const Case cases[] = {
      {"not allowed here", false, 3, 0},       {"peer lacks wideband permission", true, 1, 0},
      {"peer lacks 16 kHz audio", true, 2, 0}, {"peer stopped 16 kHz audio", true, 0, 0},
      {"reports not good", true, 3, 10},
  };
  for (const auto& c : cases) {
    QualityController q;
    q.set_allowed(c.allowed, 0);
    for (uint64_t t = 0; t <= 20000; t += 1000) {
      q.on_report(report(c.loss, 50, c.capability), t);
      ASSERT_EQ(q.tick(t), kModeNarrow) << c.what << " at " << t;
    }
  }
  QualityController none;
  none.set_allowed(true, 0);
  EXPECT_EQ(none.tick(10000), kModeNarrow);  // no report yet
  EXPECT_FALSE(none.eligible());
}

TEST(QualityController, BadRunRestartsTheQualifyingPeriod) {
  QualityController c;
  c.set_allowed(true, 0);
  c.on_report(report(0), 0);
  c.on_report(report(0), 1000);
  c.on_report(report(20), 2000);  // breaks the run
  // The new run starts here, so the 4000 ms hold ends at 7000 and not at 4000.
  c.on_report(report(0), 3000);
  EXPECT_EQ(c.tick(6000), kModeNarrow);
  EXPECT_EQ(c.tick(7000), kModeWide);
}

TEST(QualityController, FallsBackOnTwoBadReportsInARow) {
  struct Case {
    std::vector<Report> reports;
    uint8_t mode_after;
  };
  // A fall takes two bad reports with none better between them. Loss 30 is the lowest that is bad;
  // 29 is not good either, but it clears the count.
  const Case cases[] = {
      {{report(30), report(5)}, kModeWide},
      {{report(30), report(29), report(30)}, kModeWide},
      {{report(30), report(0, 0), report(30)}, kModeWide},  // nothing received resets the count
      {{report(30), report(30)}, kModeNarrow},
      {{report(5), report(1000), report(31)}, kModeNarrow},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    QualityController c = wide_at(10000);
    uint64_t t = 10000;
    for (const auto& r : cases[i].reports) c.on_report(r, t += 1000);
    EXPECT_EQ(c.tick(t), cases[i].mode_after) << "case " << i;
  }
}

TEST(QualityController, FallsBackOnSilencePermissionOrCapability) {
  QualityController silent = wide_at(10000);
  // The last report came at 10000, so the 3000 ms of silence are complete at 13000 and not 1 ms
  // earlier.
  EXPECT_EQ(silent.tick(12999), kModeWide);
  EXPECT_EQ(silent.tick(13000), kModeNarrow);
  EXPECT_EQ(silent.hold_ms(), 10000u);

  QualityController withdrawn = wide_at(10000);
  withdrawn.set_allowed(false, 10500);
  EXPECT_EQ(withdrawn.mode(), kModeNarrow);
  withdrawn.set_allowed(true, 10600);
  EXPECT_EQ(withdrawn.tick(10700), kModeNarrow);  // qualifying starts over
  EXPECT_EQ(withdrawn.hold_ms(), 4000u);          // not a fall

  QualityController peer_stopped = wide_at(10000);
  peer_stopped.on_report(report(0, 50, 1), 11000);
  EXPECT_EQ(peer_stopped.tick(11000), kModeNarrow);
}

TEST(QualityController, HoldGrowsAfterEachFallAndRecoversAfterAGoodMinute) {
  QualityController c;
  c.set_allowed(true, 0);
  uint64_t t = 0;
  auto good_report = [&] {
    c.on_report(report(0), t);
    return c.tick(t);
  };
  while (good_report() == kModeNarrow) t += 1000;
  EXPECT_EQ(t, 4000u);

  const uint64_t holds[] = {10000, 20000, 40000, 80000, 80000};
  for (uint64_t hold : holds) {
    t += 1000;
    c.fall(t);
    EXPECT_EQ(c.hold_ms(), hold);
    // The loop below sends its first good report at the very moment of the fall, so the run begins
    // at `start` and the climb takes exactly the hold.
    const uint64_t start = t;
    while (good_report() == kModeNarrow) t += 1000;
    EXPECT_EQ(t - start, hold);  // going up again takes the new hold
  }

  // A minute of wideband without a fall brings the hold back to 10 s.
  const uint64_t up = t;
  // Wideband began at `up`. Reports up to 59000 ms later leave the hold alone, and the one at
  // 60000 resets it.
  while (t < up + 59000) {
    t += 1000;
    good_report();
  }
  EXPECT_EQ(c.hold_ms(), 80000u);
  t += 1000;
  good_report();
  EXPECT_EQ(c.hold_ms(), 10000u);
  // With the earlier falls forgotten, this one starts the series again at 10 s instead of doubling
  // to 20 s.
  c.fall(t);
  EXPECT_EQ(c.hold_ms(), 10000u);
}

}  // namespace
}  // namespace nq::call::quality
