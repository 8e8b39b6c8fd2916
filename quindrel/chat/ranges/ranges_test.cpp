/*
 * Checks the range functions against small inputs with exact expected results. Decoding is covered
 * from both sides, accepted texts and refused ones, and the remaining tests build, count, expand,
 * encode and search for gaps. The cases lean on the borders: touching ranges, the part limit, a
 * total of 0 and the largest 32-bit frame.
 */
#include "quindrel/chat/ranges/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quindrel::chat::ranges {
namespace {

TEST(FrameRanges, DecodeReadsTheTextFormMerged) {
  struct Case {
    std::string text;
    uint32_t total;
    Ranges want;
  };
  const Case cases[] = {
      {"0-4,7,9-12", 13, {{0, 4}, {7, 7}, {9, 12}}},
      {"4-6,1-4", 10, {{1, 6}}},
      {"1-2,3-5", 10, {{1, 5}}},  // touching ranges merge
      {"3,1-2", 10, {{1, 3}}},
      {"007", 10, {{7, 7}}},
      {"999999999", 1000000000, {{999999999, 999999999}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.text, c.total, 64), c.want) << c.text;
    // Compared with the encoding of the wanted ranges, not with the input text, because decoding
    // normalises: "007" comes back as "7" and "3,1-2" as "1-3".
    EXPECT_EQ(encode(*decode(c.text, c.total, 64)), encode(c.want));
  }
}

TEST(FrameRanges, DecodeRefusesEverythingOutsideTheGrammar) {
  for (const std::string bad : {"", "1,,2", "1,", ",1", "-3", "1-2-3", "5-3", " 1", "+1", "1 ",
                                "1234567890", "1-", "a", "0-4,7,9-12"}) {
    EXPECT_EQ(decode(bad, 12, 64), std::nullopt) << bad;  // 12 is not below 12
  }
  // With a total of 0 no frame is valid, not even frame 0.
  EXPECT_EQ(decode("0", 0, 64), std::nullopt);
  // Builds 65 parts, 0 to 64. They all touch and merge into one range, so the refusal at 64 shows
  // that the limit counts parts of the text, not merged ranges.
  std::string parts = "0";
  for (int i = 1; i < 65; ++i) parts += "," + std::to_string(i);
  EXPECT_EQ(decode(parts, 100, 64), std::nullopt);
  EXPECT_EQ(decode(parts, 100, 65)->size(), 1u);
}

TEST(FrameRanges, BuildCountExpandAndEncode) {
  const std::vector<uint32_t> frames = {3, 1, 2, 2, 7};
  const Ranges r = of(frames);
  EXPECT_EQ(r, (Ranges{{1, 3}, {7, 7}}));
  EXPECT_EQ(count(r), 4u);
  EXPECT_EQ(chunks(r), (std::vector<uint32_t>{1, 2, 3, 7}));
  EXPECT_EQ(count(Ranges{{1, 3}, {2, 3}}), 5u);  // overlaps count twice
  EXPECT_EQ(encode(Ranges{{5, 5}, {8, 10}}), "5,8-10");
  EXPECT_EQ(encode(Ranges{{8, 10}, {5, 5}}), "8-10,5");  // order kept
  EXPECT_EQ(encode(Ranges{}), "");
  EXPECT_EQ(merged({{0, 4294967295u}, {4294967295u, 4294967295u}}),
            (Ranges{{0, 4294967295u}}));  // no wrap at the top
}

TEST(FrameRanges, MissingListsAbsentFramesUpToTheLimit) {
  const std::vector<uint8_t> flags = {1, 1, 0, 0, 1, 0};
  EXPECT_EQ(missing(flags, 6, 10), (Ranges{{2, 3}, {5, 5}}));
  EXPECT_EQ(missing(flags, 6, 1), (Ranges{{2, 3}}));
  EXPECT_EQ(missing(flags, 6, 0), Ranges{});
  EXPECT_EQ(missing(std::vector<uint8_t>{1, 1, 1}, 5, 10), (Ranges{{3, 4}}));
  EXPECT_EQ(missing(std::vector<uint8_t>{1, 1, 1}, 3, 10), Ranges{});
}

}  // namespace
}  // namespace quindrel::chat::ranges
