/*
 * Checks the splitter and the parameter set helpers on short hand-written streams. The first test
 * compares whole lists of units, the second builds a key frame from an SPS, a PPS and an IDR slice
 * and reuses those pieces as input and as expected output.
 */
#include "media/h264/nal.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace media::h264;

// Copies each span into a vector, because spans have no equality operator for EXPECT_EQ to use.
std::vector<Bytes> units_of(const Bytes& s) {
  std::vector<Bytes> out;
  for (auto u : nal_units(s)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(Nal, SplitsAtStartCodes) {
  struct Case {
    const char* what;
    Bytes in;
    std::vector<Bytes> units;
  };
  // In the two cases ending in a start code, the new unit would begin at the input's size, which
  // the splitter treats as no open unit, so nothing is added.
  const Case cases[] = {
      {"four-byte, four-byte, three-byte start codes",
       {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4},
       {{0x67, 1, 2}, {0x68, 3}, {0x65, 4}}},
      {"shorter than a start code", {0, 0}, {}},
      {"no start code", {1, 2, 3, 4, 5}, {}},
      {"two empty units", {0, 0, 1, 0, 0, 1}, {}},
      {"a trailing zero stays in the last unit", {0, 0, 1, 0x41, 0}, {{0x41, 0}}},
      {"zero padding before a start code is dropped",
       {0, 0, 1, 0x41, 9, 0, 0, 0, 0, 0, 1, 0x41},
       {{0x41, 9}, {0x41}}},
      {"bytes before the first start code belong to no unit", {7, 7, 0, 0, 1, 0x06}, {{0x06}}},
      {"a start code at the very end", {0, 0, 1, 0x09, 0, 0, 1}, {{0x09}}},
  };
  for (const auto& c : cases) EXPECT_EQ(units_of(c.in), c.units) << c.what;
}

TEST(Nal, TypesKeyFramesAndParameterSets) {
  const Bytes sps = {0, 0, 0, 1, 0x67, 0xAA}, pps = {0, 0, 0, 1, 0x68, 0xBB};
  const Bytes idr = {0, 0, 1, 0x65, 0xCC}, p = {0, 0, 1, 0x41, 0xDD};
  Bytes key = sps;
  key.insert(key.end(), pps.begin(), pps.end());
  key.insert(key.end(), idr.begin(), idr.end());

  EXPECT_EQ(nal_type({}), 0);
  // 0xE7 & 0x1F is 7: the upper three bits must not affect the type.
  EXPECT_EQ(nal_type(Bytes{0xE7}), 7);
  EXPECT_TRUE(is_keyframe(key));
  EXPECT_TRUE(is_keyframe(idr));
  EXPECT_FALSE(is_keyframe(p));
  EXPECT_TRUE(starts_with_sps(key));
  EXPECT_FALSE(starts_with_sps(idr));
  EXPECT_FALSE(starts_with_sps(Bytes{}));

  // Three-byte start codes come out as four-byte ones.
  const Bytes sets = parameter_sets(Bytes{0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x65, 0, 0, 1, 0x68, 0xBB});
  Bytes want = sps;
  want.insert(want.end(), pps.begin(), pps.end());
  EXPECT_EQ(sets, want);
  EXPECT_TRUE(parameter_sets(p).empty());

  // The IDR keeps its own three-byte start code here, since the frame is appended byte for byte
  // behind the sets.
  Bytes prefixed = want;
  prefixed.insert(prefixed.end(), idr.begin(), idr.end());
  EXPECT_EQ(with_parameter_sets(idr, want), prefixed);
  EXPECT_EQ(with_parameter_sets(key, want), key) << "already led by its own SPS";
  EXPECT_EQ(with_parameter_sets(p, want), p) << "a non-IDR frame is never prefixed";
  EXPECT_EQ(with_parameter_sets(idr, Bytes{}), idr);
}

}  // namespace
