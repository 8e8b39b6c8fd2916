/*
 * Checks the resend rules against fixed expected values. Times are plain numbers handed to the
 * clock, so no test sleeps or depends on the hour. The cause table goes through the constexpr
 * rules, ResumeClock is led through one id's life, and the last tests cover what is built from
 * stored lines: a parsed place, an envelope, and ordered batches.
 */
#include "quindrel/chat/resume/resume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quindrel::chat::resume {
namespace {

using line::ChatLine;
using line::Kind;
namespace env = envelope;

TEST(ResendCause, EachCausesPeersGateAndProbeSpacing) {
  using C = ResendCause;
  const struct {
    C cause;
    bool one_peer, backoff;
    int64_t gap_ms;
    bool notifies;
  } rows[] = {
      {C::Startup, false, false, 15'000, false},   {C::NetworkChange, false, false, 15'000, false},
      {C::CallStarted, true, false, 15'000, false}, {C::CallEnded, true, false, 15'000, false},
      {C::HeardFrom, true, false, 15'000, false},  {C::Tick, false, true, 60'000, false},
      {C::UserRetry, true, false, 0, true},        {C::LanLinked, true, false, 15'000, false},
  };
  // The rows stand in enumerator order, so a cause inserted or moved shifts the numbers and fails
  // here.
  int order = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.cause));
    EXPECT_EQ(static_cast<int>(r.cause), order++);
    EXPECT_EQ(serves_one_peer(r.cause), r.one_peer);
    EXPECT_EQ(backs_off(r.cause), r.backoff);
    EXPECT_EQ(probe_gap_ms(r.cause), r.gap_ms);
    EXPECT_EQ(probe_notifies(r.cause), r.notifies);
  }
}

TEST(ResumeClock, BacksOffAndEventsWaitFifteenSeconds) {
  ResumeClock c;
  const int64_t t = 1'000'000;
  EXPECT_TRUE(c.due("a", 0));
  EXPECT_TRUE(c.event_due("a", 0));
  c.attempted("a", t, false);
  EXPECT_FALSE(c.due("a", t + 29'999));
  EXPECT_TRUE(c.due("a", t + 30'000));
  EXPECT_FALSE(c.event_due("a", t + 14'999));
  EXPECT_TRUE(c.event_due("a", t + 15'000));
  EXPECT_FALSE(c.due("a", t - 1));  // a clock that went back
  // With the attempt above this makes nine in a row, past the end of the seven-step schedule, so
  // the wait stays at one hour.
  for (int i = 0; i < 8; ++i) c.attempted("a", t, false);
  EXPECT_FALSE(c.due("a", t + 3'599'999));
  EXPECT_TRUE(c.due("a", t + 3'600'000));
  // A reset attempt still counts as one: the next wait is the first step, 30 s, not zero.
  c.attempted("a", t, true);
  EXPECT_TRUE(c.due("a", t + 30'000));
  c.forget("a");
  c.forget("a");
  EXPECT_TRUE(c.due("a", t));
  EXPECT_EQ(backoff_ms(100), 3'600'000);
}

TEST(Resume, ParsePlace) {
  EXPECT_EQ(parse_place(" 52.5 , -13.25 "), (std::pair{52.5, -13.25}));
  EXPECT_EQ(parse_place("90,-180"), (std::pair{90.0, -180.0}));
  // C++ number parsers can accept inf and NaN, and a NaN compares false with either bound, so they
  // need a refusal of their own.
  for (const char* bad : {"91,0", "0,181", "inf,0", "NaN,0", "52.5", "1,2,3", ",", "a,b"})
    EXPECT_FALSE(parse_place(bad)) << bad;
}

TEST(Resume, EnvelopesOfStoredLines) {
  ChatLine text("t1", true, "hi", 5);
  text.fwd = true;
  EXPECT_EQ(envelope_for(text), env::ChatEnvelope(env::Text{"t1", std::nullopt, true, "hi"}));
  text.ttl = 300;
  EXPECT_EQ(envelope_for(text),
            env::ChatEnvelope(env::Text{"t1", env::Stamp{300, {}}, true, "hi"}));
  ChatLine place("p1", true, "1.50000,2.25000", 5);
  place.kind = Kind::LOCATION;
  EXPECT_EQ(envelope_for(place),
            env::ChatEnvelope(env::Location{"p1", 1.5, 2.25, std::nullopt, false}));
  // A disappearing location sent again disappears as the first copy would.
  place.ttl = 60;
  EXPECT_EQ(envelope_for(place),
            env::ChatEnvelope(env::Location{"p1", 1.5, 2.25, env::Stamp{60, {}}, false}));
  place.text = "nowhere";
  EXPECT_FALSE(envelope_for(place));
  ChatLine image("i1", true, "x", 5);
  image.kind = Kind::IMAGE;
  EXPECT_FALSE(envelope_for(image));
}

TEST(Resume, BatchesOfEightOldestFirst) {
  std::vector<ChatLine> lines;
  for (int i = 0; i < 17; ++i) {
    ChatLine l(std::to_string(i), true, "x", 0);
    // Every other line is unstamped and sorts by its milliseconds.
    if (i % 2)
      l.at_ms = 17 - i;
    else
      l.at_us = (17 - i) * 1000;
    lines.push_back(l);
  }
  const auto b = batches(lines);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].size(), 8u);
  EXPECT_EQ(b[2].size(), 1u);
  EXPECT_EQ(b[0][0].id, "16");
  EXPECT_EQ(b[2][0].id, "0");
  EXPECT_TRUE(batches({}).empty());
}

}  // namespace
}  // namespace quindrel::chat::resume
