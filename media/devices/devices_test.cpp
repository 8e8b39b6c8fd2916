/*
 * Checks the two list lookups on literal lists, then the shared choice, which the last test puts
 * back to defaults so no names remain for later tests in the process.
 */
#include "media/devices/devices.h"

#include <gtest/gtest.h>

namespace media::devices {
namespace {

using Names = std::vector<std::string>;

TEST(NextCamera, Cases) {
  struct Case {
    Names names;
    std::string in_use;
    std::optional<std::string> want;
  } cases[] = {
      {{"A", "B", "C"}, "B", "C"}, {{"A", "B", "C"}, "C", "A"},     {{"A", "B", "C"}, "X", "A"},
      {{"A"}, "A", std::nullopt},  {{"A", "A"}, "A", std::nullopt}, {{}, "A", std::nullopt},
      {{"A", "B"}, "a", "A"},  // exact bytes: case counts
  };
  for (const auto& c : cases) EXPECT_EQ(next_camera(c.names, c.in_use), c.want) << c.in_use;
}

TEST(Pick, Cases) {
  EXPECT_EQ(pick({"A", "B"}, "B"), 1u);
  // With a repeated name the search stops at the first match, index 1 rather than 2.
  EXPECT_EQ(pick({"A", "B", "B"}, "B"), 1u);
  EXPECT_EQ(pick({"A", "B"}, std::nullopt), std::nullopt);
  EXPECT_EQ(pick({}, "A"), std::nullopt);
  EXPECT_EQ(pick({"A", "B"}, "B "), std::nullopt);
}

TEST(Choose, ReplacesAllThreeAndReturnsToDefaults) {
  choose("Mic", "Spk", "Cam");
  EXPECT_EQ(microphone(), "Mic");
  EXPECT_EQ(speaker(), "Spk");
  EXPECT_EQ(camera(), "Cam");
  // An absent argument overwrites too: "Mic" is cleared, not kept, because the whole set is
  // swapped in at once.
  choose(std::nullopt, "Other", std::nullopt);
  EXPECT_EQ(microphone(), std::nullopt);
  EXPECT_EQ(speaker(), "Other");
  choose(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(speaker(), std::nullopt);
  EXPECT_EQ(camera(), std::nullopt);
}

}  // namespace
}  // namespace media::devices
