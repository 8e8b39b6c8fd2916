/*
 * Pins the edges of saturating_cast and saturating_round, where a float type cannot hold the
 * integer limit exactly or a plain cast would be undefined. The inputs sit on a limit, just inside
 * it or far past it, for signed and unsigned targets, with infinities and NaN beside them.
 */
#include "util/saturate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using nq::util::saturating_cast;
using nq::util::saturating_round;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Saturate, ClampsEveryFloatIntoRange) {
  // The largest float below 2^31 must pass through; 2^31 itself is past INT32_MAX.
  EXPECT_EQ(saturating_cast<int32_t>(2147483520.0f), 2147483520);
  // INT32_MAX rounds up to 2^31 as a float, so the upper test is v >= 2^31 and this value meets it
  // exactly.
  EXPECT_EQ(saturating_cast<int32_t>(2147483648.0f), INT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(-2147483648.0f), INT32_MIN);
  EXPECT_EQ(saturating_cast<int32_t>(-1e30f), INT32_MIN);
  EXPECT_EQ(saturating_cast<int32_t>(kInf), INT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(-kInf), INT32_MIN);
  // NaN compares false with both limits, so it must be caught before them or it would reach the
  // cast.
  EXPECT_EQ(saturating_cast<int32_t>(kNaN), 0);
  EXPECT_EQ(saturating_cast<int32_t>(-2.9f), -2);  // toward zero

  // Any value at or below 0 takes the lower clamp for an unsigned target; this one does not get as
  // far as truncation.
  EXPECT_EQ(saturating_cast<uint32_t>(-0.5f), 0u);
  EXPECT_EQ(saturating_cast<uint32_t>(-7.0f), 0u);
  EXPECT_EQ(saturating_cast<uint32_t>(4294967296.0f), UINT32_MAX);
  // The largest float below 2^32, 256 less than it, is still inside the range and converts
  // exactly.
  EXPECT_EQ(saturating_cast<uint32_t>(4294967040.0f), 4294967040u);
  EXPECT_EQ(saturating_cast<uint64_t>(1e30f), UINT64_MAX);
  EXPECT_EQ(saturating_cast<uint64_t>(-kInf), 0u);
  EXPECT_EQ(saturating_cast<uint64_t>(kNaN), 0u);
  // A double holds INT32_MAX exactly: it and values just under it stay in range.
  EXPECT_EQ(saturating_cast<int32_t>(2147483647.0), INT32_MAX);
  // In double the limit is exact, so this is below it and loses only its fraction.
  EXPECT_EQ(saturating_cast<int32_t>(2147483646.9), 2147483646);
  // Just past 2^63, which is about 9.22e18.
  EXPECT_EQ(saturating_cast<int64_t>(9.3e18), INT64_MAX);
  // 255 is exact as a float, so 255.9 is clamped rather than truncated; the result is the same.
  EXPECT_EQ(saturating_cast<uint8_t>(255.9f), 255);
  EXPECT_EQ(saturating_cast<uint8_t>(256.0f), 255);
}

TEST(Saturate, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(saturating_round<int32_t>(2.5f), 3);
  EXPECT_EQ(saturating_round<int32_t>(-2.5f), -3);
  EXPECT_EQ(saturating_round<int32_t>(2.4999998f), 2);
  // Rounds to negative zero, which equals the lower limit and gives 0.
  EXPECT_EQ(saturating_round<uint32_t>(-0.4f), 0u);
  EXPECT_EQ(saturating_round<int32_t>(kNaN), 0);
  EXPECT_EQ(saturating_round<int32_t>(kInf), INT32_MAX);
}

}  // namespace
