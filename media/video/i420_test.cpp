/*
 * Pins the behaviour of I420, test_pattern and the packers with small pictures whose bytes can be
 * worked out by hand. Size rules come first, then plane layout, the NV12 and padded I420 readers,
 * the synthetic picture and the packed bytes. Refusals are read from empty optionals, except for
 * test_pattern, which throws. The helpers turn views and files into byte vectors, so whole
 * pictures compare in one step.
 */
#include "media/video/i420.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using media::video::I420;
using Bytes = std::vector<uint8_t>;

// std::span has no equality operator, so the view is copied into a vector. The copy also outlives
// a temporary frame, as with black(2, 2)->data() below.
Bytes bytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// A file that won't open is reported by name and yields no bytes, so the caller's comparison fails
// too. EXPECT is used because gtest's ASSERT macros can't return from a function that gives a
// value.
Bytes golden(const std::string& name) {
  std::ifstream f(std::string(NQ_SOURCE_DIR) + "/media/video/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(I420, BlackAcceptsOnlyEvenSidesUpTo65534) {
  struct Case {
    uint32_t w, h;
    bool made;
  };
  // UINT32_MAX - 1 is even and its low 16 bits are 65534, so a check made after narrowing to
  // uint16_t would let it through.
  const Case cases[] = {{2, 2, true},      {3, 2, false},     {0, 2, false},
                        {65536, 2, false}, {65535, 2, false}, {65534, 2, true},
                        {2, 65534, true},  {2, 1, false},     {UINT32_MAX - 1, 2, false}};
  for (const auto& c : cases) {
    const auto f = I420::black(c.w, c.h);
    ASSERT_EQ(f.has_value(), c.made) << c.w << "x" << c.h;
    if (f) {
      EXPECT_EQ(f->data().size(), uint64_t{c.w} * c.h * 3 / 2);
    }
  }
  EXPECT_EQ(bytes(I420::black(2, 2)->data()), (Bytes{16, 16, 16, 16, 128, 128}));
}

// For 8 × 4, Y takes 32 bytes and each chroma plane 4 × 2 = 8, so U starts at 32 and V at 40. In
// NV12 the chroma pairs start at 32, which puts V sample 7 at 32 + 2 × 7 + 1 = 47.
TEST(I420, PlanesAndNv12RoundTrip) {
  const auto f = media::video::test_pattern(8, 4, 3);
  EXPECT_EQ(f.y().size(), 32u);
  EXPECT_EQ(f.u().size(), 8u);
  EXPECT_EQ(f.v().size(), 8u);
  EXPECT_EQ(f.u().data(), f.data().data() + 32);
  EXPECT_EQ(f.v().data(), f.data().data() + 40);

  const Bytes nv12 = f.to_nv12();
  ASSERT_EQ(nv12.size(), 48u);
  EXPECT_EQ(nv12[32], f.u()[0]);
  EXPECT_EQ(nv12[33], f.v()[0]);
  EXPECT_EQ(nv12[47], f.v()[7]);
  const auto back =
      I420::from_nv12(8, 4, std::span(nv12).first(32), 8, std::span(nv12).subspan(32), 8);
  ASSERT_TRUE(back);
  EXPECT_EQ(bytes(back->data()), bytes(f.data()));
}

TEST(I420, FromNv12HonoursStridesAndRefusesShortInput) {
  // 4 × 2 picture in strides 6 (luma) and 8 (chroma), padding bytes 0xEE.
  const Bytes y = {1, 2, 3, 4, 0xEE, 0xEE, 5, 6, 7, 8};  // the last row needs only 4
  // One chroma row serves both luma rows: the pairs (10, 20) and (11, 21) must come out as U 10,
  // 11 and V 20, 21.
  const Bytes uv = {10, 20, 11, 21, 0xEE, 0xEE, 0xEE, 0xEE};
  const auto f = I420::from_nv12(4, 2, y, 6, uv, 8);
  ASSERT_TRUE(f);
  EXPECT_EQ(bytes(f->data()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 20, 21}));

  struct Case {
    const char* what;
    size_t y_len, uv_len;
    uint32_t y_stride, uv_stride;
  };
  // Each row breaks one condition. The luma needs 6 + 4 = 10 bytes and the chroma 4. In 32 bits
  // the huge stride plus 4 would wrap to 3 and seem to fit.
  const Case refused[] = {
      {"luma stride one short", y.size(), uv.size(), 3, 8},
      {"chroma stride one short", y.size(), uv.size(), 6, 3},
      {"luma plane one byte short", y.size() - 1, uv.size(), 6, 8},
      {"chroma plane one byte short", y.size(), 3, 6, 8},
      {"huge stride", y.size(), uv.size(), UINT32_MAX, 8},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(I420::from_nv12(4, 2, std::span(y).first(c.y_len), c.y_stride,
                                 std::span(uv).first(c.uv_len), c.uv_stride))
        << c.what;
  EXPECT_FALSE(I420::from_nv12(3, 2, y, 6, uv, 8));
}

TEST(I420, FromI420CropsTheDecodersPaddedRows) {
  // 640 × 480 decoded into stride 640 and 496 rows: each plane marked by its own value,
  // the padding rows by another, so a wrong plane offset shows.
  const uint32_t w = 640, h = 480, rows = 496;
  // V starts at 317440 + 79360 = 396800. Taking the visible height instead of the rows held would
  // put U at 307200, inside the luma padding of 99s.
  Bytes buf(size_t{w} * rows + 2 * size_t{w / 2} * (rows / 2), 0);
  std::fill_n(buf.begin(), size_t{w} * h, 50);
  std::fill_n(buf.begin() + size_t{w} * h, size_t{w} * (rows - h), 99);  // luma padding
  const size_t u_at = size_t{w} * rows, v_at = u_at + size_t{w / 2} * (rows / 2);
  EXPECT_EQ(u_at, 640u * 496);
  EXPECT_EQ(v_at, 640u * 496 + 320 * 248);
  std::fill_n(buf.begin() + u_at, size_t{w / 2} * (h / 2), 60);
  std::fill_n(buf.begin() + v_at, size_t{w / 2} * (h / 2), 70);
  const auto f = I420::from_i420(w, h, buf, w, rows);
  ASSERT_TRUE(f);
  for (auto s : f->y()) ASSERT_EQ(s, 50);
  for (auto s : f->u()) ASSERT_EQ(s, 60);
  for (auto s : f->v()) ASSERT_EQ(s, 70);

  // The buffer must reach the end of the last visible V row, and no further is needed.
  const size_t need = v_at + size_t{w / 2} * (h / 2 - 1) + w / 2;
  EXPECT_TRUE(I420::from_i420(w, h, std::span(buf).first(need), w, rows));
  EXPECT_FALSE(I420::from_i420(w, h, std::span(buf).first(need - 1), w, rows));
  EXPECT_FALSE(I420::from_i420(w, h, buf, w - 1, rows));
  EXPECT_FALSE(I420::from_i420(w, h, buf, w, h - 1));
  // Row counts and strides from outside cannot wrap the length check.
  EXPECT_FALSE(I420::from_i420(w, h, buf, UINT32_MAX, UINT32_MAX));
  // In 32 bits the required length would wrap to 75840, less than this buffer holds, so the sum
  // has to be made in a wider type.
  EXPECT_FALSE(I420::from_i420(w, h, buf, w, UINT32_MAX));
}

TEST(I420, TestPatternRampAndBands) {
  const auto f = media::video::test_pattern(8, 2, 0);
  // Luma is 16 + (x + y + 4 × frame) mod 220, which spans 16 to 235. Row 1 therefore starts one
  // higher than row 0.
  EXPECT_EQ(bytes(f.y()), (Bytes{16, 17, 18, 19, 20, 21, 22, 23, 17, 18, 19, 20, 21, 22, 23, 24}));
  EXPECT_EQ(bytes(f.u()), (Bytes{64, 104, 144, 184}));
  EXPECT_EQ(bytes(f.v()), (Bytes{192, 152, 112, 72}));
  EXPECT_EQ(media::video::test_pattern(8, 2, 55).y()[0], 16);  // 4 × 55 = 220 wraps
  EXPECT_EQ(media::video::test_pattern(8, 2, 1).y()[0], 20);
  // 4 × frame in 32 bits would wrap: 2^30 gives 2^32 ≡ 0, but 2^32 mod 220 is 136.
  EXPECT_EQ(media::video::test_pattern(2, 2, 1u << 30).y()[0], 16 + 136);
  const auto moving = media::video::test_pattern(64, 64, 7);
  for (auto s : moving.y()) ASSERT_TRUE(s >= 16 && s <= 235);

  try {
    media::video::test_pattern(3, 2, 0);
    FAIL() << "an odd width was accepted";
  } catch (const std::exception& e) {
    // The message is compared word for word, while the handler accepts any std::exception, so the
    // text is fixed here but the exact type isn't.
    EXPECT_STREQ(e.what(), "test pattern of an impossible size");
  }
}

TEST(I420, PackedFramesMatchTheGoldenFiles) {
  // The sequence and time have different values in each byte, ascending from the lowest, so
  // little-endian output reads 01 02 03 04 and 01 to 08. The size is the 20-byte header plus 6
  // samples.
  const Bytes black = media::video::pack(*I420::black(2, 2), 0x04030201, 0x0807060504030201);
  EXPECT_EQ(black.size(), 26u);
  EXPECT_EQ(black, golden("pack_black_2x2.bin"));

  const Bytes turned =
      media::video::pack_turned(media::video::test_pattern(8, 2, 1), 7, 1700000000123456, 5, true);
  // Rotation follows width, height, sequence and time: 2 + 2 + 4 + 8 = 16.
  EXPECT_EQ(turned[16], 1);  // rotation 5 stored as 5 & 3
  EXPECT_EQ(turned[17], 1);
  EXPECT_EQ(turned, golden("pack_turned_pattern_8x2.bin"));
}

}  // namespace
