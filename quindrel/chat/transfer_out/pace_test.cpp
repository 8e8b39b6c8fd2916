/*
 * Pins the numbers of the pace rules: the windows the kinds start with, and what one second of
 * round trips does to them. The update is a plain function from one pace to the next, so the rows
 * share no state and their order is free. No clock or session is involved.
 */
#include "quindrel/chat/transfer_out/pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace quindrel::chat::transfer_out {
namespace {

TEST(Pace, InitialWindows) {
  EXPECT_EQ(Pace::initial(kNarrow), (Pace{false, 0, 4}));
  EXPECT_EQ(Pace::initial(kWide), (Pace{false, 0, 8}));
  EXPECT_EQ(Pace::initial(kFixed), (Pace{false, 0, 100}));
  EXPECT_EQ(Pace::initial(kLink), (Pace{false, 0, 100}));
}

TEST(Pace, AfterSample) {
  struct Case {
    const char* what;
    Pace before;
    int kind;
    std::vector<uint64_t> samples;
    bool loss;
    Pace after;
  };
  // The choice turns on the median less the minimum. Over a minimum of 100, a median of 251 lies
  // 151 above and halves the window, 5 giving 2 in whole numbers, while 250 still grows it, by 4
  // when wide. For {400, 10} the median is 400, so 20 falls to 10.
  const Case cases[] = {
      {"narrow ceiling stays", {true, 100, 12}, kNarrow, {100, 250, 120}, false, {true, 100, 12}},
      {"window 5, median 151 above", {true, 100, 5}, kNarrow, {251}, false, {true, 100, 2}},
      {"wide 20, median 151 above", {true, 100, 20}, kWide, {251}, false, {true, 100, 10}},
      {"exactly 150 above still grows", {true, 100, 20}, kWide, {250}, false, {true, 100, 24}},
      {"wide grows up to 48", {true, 100, 46}, kWide, {100}, false, {true, 100, 48}},
      {"narrow grows by one", {true, 100, 4}, kNarrow, {120}, false, {true, 100, 5}},
      {"first samples set the minimum", {false, 0, 8}, kWide, {900}, false, {true, 900, 12}},
      {"minimum follows a smaller median", {true, 300, 8}, kWide, {100}, false, {true, 100, 12}},
      {"upper middle of an even count", {true, 100, 20}, kWide, {400, 10}, false, {true, 100, 10}},
      {"loss halves with samples", {false, 0, 20}, kWide, {100}, true, {true, 100, 10}},
      {"loss halves without samples", {true, 50, 20}, kWide, {}, true, {true, 50, 10}},
      {"no samples keep the window", {true, 50, 20}, kWide, {}, false, {true, 50, 20}},
      {"never below 2", {true, 50, 3}, kNarrow, {}, true, {true, 50, 2}},
      {"a window above the ceiling is cut", {false, 0, 100}, kNarrow, {}, false, {false, 0, 12}},
      {"fixed never changes", {false, 0, 100}, kFixed, {5000, 1}, true, {false, 0, 100}},
      {"a flat link doubles", {true, 40, 100}, kLink, {60, 45}, false, {true, 40, 200}},
      {"a link doubles up to its top", {true, 40, 1600}, kLink, {50}, false, {true, 40, kLinkCeiling}},
      {"a queueing link halves", {true, 40, 1600}, kLink, {400}, false, {true, 40, 800}},
      {"a link never below the fixed pace", {true, 40, 150}, kLink, {}, true, {true, 40, 100}},
  };
  // Compares whole paces, so a wrong minimum or seen flag fails a row just as a wrong window does.
  for (const auto& c : cases)
    EXPECT_EQ(Pace::after_sample(c.before, c.kind, c.samples, c.loss), c.after) << c.what;
}

}  // namespace
}  // namespace quindrel::chat::transfer_out
