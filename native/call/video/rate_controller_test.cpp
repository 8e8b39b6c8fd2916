/*
 * Checks the target rate after loss reports, at its bounds, during silence and under repeated
 * delay or voice loss. Times are offsets from a fixed start, so every expected value can be worked
 * out by hand from the start rate of 300000.
 */
#include "native/call/video/rate_controller.h"

#include <gtest/gtest.h>

namespace nq::call::video {
namespace {

constexpr uint64_t kRateT0 = 1'000'000;

TEST(RateController, ReportsCutOnLossAndRaiseOnlyAUsedBudget) {
  // A loss of 101 halves to 50 in integers and leaves 95 percent, 285000. At a loss of 19, twice
  // 149999 is still below the target, so the rate is not raised.
  struct Case {
    uint16_t loss;
    uint32_t measured;
    uint32_t expected;
  } cases[] = {
      {150, 300000, 277500}, {1000, 300000, 150000}, {4000, 300000, 150000},
      {101, 300000, 285000}, {100, 300000, 300000},  {20, 300000, 300000},
      {19, 150000, 324000},  {19, 149999, 300000},   {0, 0, 300000},
  };
  for (const Case& c : cases) {
    RateController r;
    r.reset(kRateT0);
    Report report;
    report.loss = c.loss;
    r.on_report(report, c.measured, kRateT0 + 1000);
    EXPECT_EQ(r.target_bps(), c.expected) << c.loss << " " << c.measured;
  }
}

TEST(RateController, StaysBetweenItsBounds) {
  RateController r;
  r.reset(kRateT0);
  Report clean;
  for (int i = 0; i < 100; ++i) r.on_report(clean, kMaxBps, kRateT0 + i);
  EXPECT_EQ(r.target_bps(), kMaxBps);
  r.cut(96);  // 2400000
  // 2400000 raised by 8 percent is 2592000, which is clamped to the maximum.
  r.on_report(clean, kMaxBps, kRateT0);
  EXPECT_EQ(r.target_bps(), kMaxBps);
  r.cut(4);
  EXPECT_EQ(r.target_bps(), kMinBps);
  r.cut(110);  // 110000
  // 85 percent of 110000 is 93500, below the minimum.
  r.on_queue_delay(250, kRateT0);
  EXPECT_EQ(r.target_bps(), kMinBps);
}

TEST(RateController, HalvesWhileReportsStayAway) {
  RateController r;
  r.reset(kRateT0);
  const struct {
    uint64_t at;
    uint32_t expected;
  } steps[] = {{2999, 300000}, {3000, 150000}, {5999, 150000}, {6000, 100000}, {30000, 100000}};
  for (const auto& s : steps) {
    r.tick(kRateT0 + s.at);
    EXPECT_EQ(r.target_bps(), s.expected) << s.at;
  }
  // A report restarts the wait.
  r.cut(300);
  // A loss of 50 neither cuts nor raises, so this report only restarts the wait.
  r.on_report(Report{50, 0, 0, 0, 0}, 0, kRateT0 + 31000);
  r.tick(kRateT0 + 33999);
  EXPECT_EQ(r.target_bps(), 300000u);
  r.tick(kRateT0 + 34000);
  EXPECT_EQ(r.target_bps(), 150000u);
}

TEST(RateController, QueueDelayAndVoiceLossCutAtTheirPace) {
  RateController r;
  r.reset(kRateT0);
  for (uint64_t t = 0; t < 2000; t += 10) r.on_queue_delay(249, kRateT0 + t);
  EXPECT_EQ(r.target_bps(), 300000u);
  // 250 ms of delay every 10 ms for 1 s: cuts at 0, 500 and 1000 only.
  for (uint64_t t = 0; t <= 1000; t += 10) r.on_queue_delay(250, kRateT0 + t);
  // Division truncates at each step: 255000, 216750, 184237.
  EXPECT_EQ(r.target_bps(), 300000u * 85 / 100 * 85 / 100 * 85 / 100);

  r.reset(kRateT0);
  for (uint64_t t = 0; t < 3000; t += 20) r.on_voice_loss(29, kRateT0 + t);
  EXPECT_EQ(r.target_bps(), 300000u);
  for (uint64_t t = 0; t <= 1000; t += 20) r.on_voice_loss(30, kRateT0 + t);
  // The loss is reported every 20 ms, but cuts fall only at 0 and 1000 ms: 225000, then 168750.
  EXPECT_EQ(r.target_bps(), 300000u * 75 / 100 * 75 / 100);
}

}  // namespace
}  // namespace nq::call::video
