/*
 * Checks the call video decisions through tables of named cases, most of them sitting exactly on a
 * threshold or one step beside it. The tier table is fixed first, because the expected tiers and
 * crops are worked out from its numbers. Tier changes, encoder rate, camera choice and relay
 * detection follow as separate pure calls. No state passes between cases, so rows can be added or
 * reordered freely.
 */
#include "media/video_policy/video_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace media::video_policy;

// Whole rows are compared because tier_for climbs only from a tier equal to its table row in every
// field. Changing a number here also moves the thresholds used below.
TEST(VideoPolicy, TierTable) {
  EXPECT_EQ(low(), (Tier{"low", 320, 240, 15, 0, 250000}));
  EXPECT_EQ(medium(), (Tier{"medium", 640, 480, 24, 250000, 800000}));
  EXPECT_EQ(high(), (Tier{"high", 960, 720, 30, 800000, 2500000}));
}

TEST(VideoPolicy, TierForFallsAtOnceAndClimbsOneLevelWithHeadroom) {
  // An unknown name is taken as level 1, but its row never equals the table's medium, so it can
  // fall and not climb. odd_medium has the right name and differs only in frame rate, with the
  // same effect.
  const Tier custom{"custom", 640, 480, 24, 250000, 800000};
  const Tier odd_medium{"medium", 640, 480, 25, 250000, 800000};
  struct Case {
    const char* what;
    uint32_t target;
    Tier current;
    uint64_t held_ms;
    bool saver;
    Tier want;
  };
  // A climb needs 125 % of the next tier's floor: 800000 × 1.25 = 1000000 for high, 250000 × 1.25
  // = 312500 for medium, with equality enough. Falls ignore the time held. At 200000 high drops to
  // low, and as low isn't the current tier, the 60000 ms held don't count towards a climb.
  const Case cases[] = {
      {"medium below its floor", 200000, medium(), 60000, false, low()},
      {"high to medium", 500000, high(), 0, false, medium()},
      {"steep fall skips medium", 100000, high(), 0, false, low()},
      {"equality climbs to high", 1000000, medium(), 10000, false, high()},
      {"one short of 125 %", 999999, medium(), 10000, false, medium()},
      {"one millisecond too early", 1000000, medium(), 9999, false, medium()},
      {"equality climbs to medium", 312500, low(), 10000, false, medium()},
      {"only one level per decision", 2500000, low(), 60000, false, medium()},
      {"high stays at the top", 2500000, high(), 60000, false, high()},
      {"data saver caps at low", 2000000, medium(), 60000, true, low()},
      {"data saver keeps low", 2000000, low(), 60000, true, low()},
      {"unknown name is medium", 500000, custom, 60000, false, medium()},
      {"unknown name never climbs", 2000000, custom, 60000, false, medium()},
      {"unknown name still falls", 100000, custom, 60000, false, low()},
      {"a changed row never climbs", 2000000, odd_medium, 60000, false, medium()},
      {"fall then no climb", 200000, high(), 60000, false, low()},
      {"no overflow at the top", UINT32_MAX, medium(), UINT64_MAX, false, high()},
  };
  // tier_for returns table rows only, so the name is enough to identify the result.
  for (const auto& c : cases)
    EXPECT_EQ(tier_for(c.target, c.current, c.held_ms, c.saver).name, c.want.name) << c.what;
}

TEST(VideoPolicy, EncoderBitrate) {
  EXPECT_EQ(encoder_bitrate(50000, low()), 80000u);
  EXPECT_EQ(encoder_bitrate(1000000, medium()), 800000u);
  EXPECT_EQ(encoder_bitrate(300000, high()), 300000u);
  // The tier's cap brings the target to 0 first and the floor is applied last, so 80000 wins even
  // over a cap of 1000.
  EXPECT_EQ(encoder_bitrate(0, Tier{"x", 2, 2, 1, 0, 1000}), 80000u);  // the floor wins
}

TEST(VideoPolicy, CapturePlanChoosesAndCrops) {
  struct Case {
    const char* what;
    Tier tier;
    std::vector<CameraMode> modes;
    // The plan's index counts positions in the full modes list, including modes too small to use.
    std::optional<CapturePlan> want;
  };
  // For medium, 1280 × 720 scales to 480 × 1280 / 720 = 853, made even as 852. The 4:3 tolerance
  // is width × 3 >= height × 4 - 4: 640 × 481 gives 1920 against 1920 and passes, 640 × 482 gives
  // 1920 against 1924 and doesn't. The narrow mode becomes 180 × 240, and its crop height 180 × 3
  // / 4 = 135 is made even as 134.
  const Case cases[] = {
      {"smallest that covers",
       medium(),
       {{1280, 720, 30}, {640, 480, 30}},
       CapturePlan{1, 640, 480, 640, 480}},
      {"wide mode scaled by height",
       medium(),
       {{1280, 720, 30}},
       CapturePlan{0, 852, 480, 640, 480}},
      {"none covers: largest",
       medium(),
       {{320, 240, 30}, {640, 360, 30}},
       CapturePlan{1, 640, 360, 480, 360}},
      {"one frame short is enough", medium(), {{640, 480, 23}}, CapturePlan{0, 640, 480, 640, 480}},
      {"too slow still chosen last",
       medium(),
       {{640, 480, 10}},
       CapturePlan{0, 640, 480, 640, 480}},
      {"nothing usable", medium(), {{1, 1, 30}, {0, 0, 30}}, std::nullopt},
      {"empty list", high(), {}, std::nullopt},
      {"equal area: earlier first",
       medium(),
       {{800, 600, 30}, {800, 600, 60}},
       CapturePlan{0, 640, 480, 640, 480}},
      {"equal area: later largest",
       high(),
       {{640, 480, 30}, {640, 480, 15}},
       CapturePlan{1, 640, 480, 640, 480}},
      {"slow mode passed over for a fast one",
       high(),
       {{1920, 1080, 5}, {320, 240, 30}},
       CapturePlan{1, 320, 240, 320, 240}},
      {"narrow mode cropped in height",
       low(),
       {{480, 640, 30}},
       CapturePlan{0, 180, 240, 180, 134}},
      {"outside the 4:3 tolerance",
       medium(),
       {{640, 482, 30}, {1280, 960, 30}},
       CapturePlan{1, 640, 480, 640, 480}},
      {"within the 4:3 tolerance",
       medium(),
       {{640, 481, 30}, {1280, 960, 30}},
       CapturePlan{0, 638, 480, 638, 478}},
      {"huge mode no overflow",
       high(),
       {{UINT32_MAX, UINT32_MAX, UINT32_MAX}},
       CapturePlan{0, 720, 720, 720, 540}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_plan(c.tier, c.modes), c.want) << c.what;
}

TEST(VideoPolicy, CarrierFromThePairText) {
  struct Case {
    std::string text;
    std::optional<bool> want;
  };
  // The text is cut at each arrow before it is split into words, so blanks around the arrow don't
  // matter. A whole word "relay" on any side answers true before the sides are counted; otherwise
  // exactly two non-empty sides are needed for false. "relayed" and a relay glued to other
  // characters are different words.
  const Case cases[] = {
      {"udp relay 192.0.2.1:3478 -> host 198.51.100.2:5000", true},
      {"host 10.0.0.1 -> relay 203.0.113.9", true},
      {"host 10.0.0.1 -> srflx 203.0.113.9", false},
      {"host->srflx", false},  // no blanks around the arrow
      {"host->relay", true},
      {"relayed -> host", false},
      {"host -> ", std::nullopt},
      {"host ->", std::nullopt},
      {"", std::nullopt},
      {"host", std::nullopt},
      {"host -> srflx -> host", std::nullopt},
      {"relay", true},  // relay decides even on one side
      {"a -> b -> relay", true},
      {"host\u00A0relay -> host", true},        // no-break space
      {"host\u2003relay\u2028-> srflx", true},  // em space, line separator
      {"host\trelay\n-> srflx", true},
      {"host\u200Brelay -> srflx", false},  // zero-width space is not white space
      {"\xFFrelay -> host", false},         // ill-formed bytes stay in the word
      {"host \u3000 -> srflx", false},
      {"\u3000 -> srflx", std::nullopt},  // a side of blanks is empty
  };
  for (const auto& c : cases) EXPECT_EQ(carrier(c.text), c.want) << c.text;
}

}  // namespace
