/*
 * Checks the zoom arithmetic with tables of ordinary, boundary, NaN and infinite inputs, and the
 * software zoom with small synthetic pictures whose results can be worked out by hand. The scaler
 * is tested for exact copies, for refusals that leave the destination untouched, and finally
 * against a plain four-weight implementation that must agree byte for byte.
 */
#include "media/lens/lens.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using namespace media::lens;
using Bytes = std::vector<uint8_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Lens, ZoomButtonWheelAndLabel) {
  struct Step {
    float current, lowest, highest, want;
  };
  // The 0.05 tolerance makes 3.98 count as 4, so the button wraps to 1. Between 2.5 and 3 no step
  // is in range and 1 is clamped up to 2.5. NaN compares false with each step, which gives the
  // first one in range.
  const Step steps[] = {
      {1, 1, 4, 2},       {2, 1, 4, 4},     {4, 1, 4, 1},    {1.7f, 1, 4, 2},
      {2.5f, 1, 4, 4},    {3.98f, 1, 4, 1}, {1, 1, 1, 1},    {1, 2, 2, 2},
      {1, 2.5f, 3, 2.5f}, {kNaN, 1, 4, 1},  {kInf, 1, 4, 1}, {-kInf, 1, 4, 1},
  };
  for (const auto& s : steps)
    EXPECT_EQ(next_zoom_step(s.current, s.lowest, s.highest), s.want)
        << s.current << " in " << s.lowest << ".." << s.highest;

  struct Wheel {
    float current, notches, want;
  };
  // 3.9 × 1.1 is 4.29 and stops at 4. Infinite notches make the power infinity or 0, which land on
  // the upper and lower bound; a NaN product goes to the lower one.
  const Wheel wheels[] = {{1, -3, 1},   {3.9f, 1, 4}, {2, 1, 2.2f}, {kNaN, 1, 1},
                          {kInf, 1, 4}, {2, kNaN, 1}, {2, kInf, 4}, {2, -kInf, 1}};
  for (const auto& w : wheels)
    EXPECT_FLOAT_EQ(wheel_zoom(w.current, w.notches, 1, 4), w.want)
        << w.current << " " << w.notches;
  EXPECT_EQ(wheel_zoom(3, 1, 2, 1), 2);  // an upper bound below the lower one cannot fail

  struct Label {
    float zoom;
    const char* want;
  };
  // 1.25 becomes 12.5 tenths and rounds to 13. Infinity saturates at the largest int32_t,
  // 2147483647 tenths. For −0.5 the sign has to be printed separately, because the whole part of
  // −5 tenths is 0 and would lose it.
  const Label labels[] = {{1.0f, "1\u00D7"},           {1.46f, "1.5\u00D7"}, {2.0f, "2\u00D7"},
                          {1.25f, "1.3\u00D7"},        {3.95f, "4\u00D7"},   {kNaN, "0\u00D7"},
                          {kInf, "214748364.7\u00D7"}, {-0.5f, "-0.5\u00D7"}};
  for (const auto& l : labels) EXPECT_EQ(zoom_label(l.zoom), l.want) << l.zoom;
}

TEST(Lens, HardwareZoomMapsOntoTheCameraRange) {
  struct Case {
    float zoom;
    int32_t min, max, want;
  };
  // 2.5 is halfway from 1 to 4, so a range of 101 gives 50.5, rounded to 51. Over the full int32_t
  // range the width becomes 2^32 as a float, and the sum, one past INT32_MAX, must be clamped
  // back.
  const Case cases[] = {
      {1, 100, 400, 100},
      {4, 100, 400, 400},
      {9, 100, 400, 400},
      {2.5f, 100, 400, 250},
      {2.5f, 0, 101, 51},
      {0.5f, 100, 400, 100},
      {kNaN, 100, 400, 100},
      {kInf, 100, 400, 400},
      {-kInf, 100, 400, 100},
      {4, INT32_MIN, INT32_MAX, INT32_MAX},
      {1, INT32_MIN, INT32_MAX, INT32_MIN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hardware_zoom(c.zoom, c.min, c.max), c.want)
        << c.zoom << " " << c.min << ".." << c.max;
}

TEST(Lens, ZoomWindowStaysInsideTheFrame) {
  struct Case {
    float zoom, cx, cy;
    ZoomWindow want;
  };
  // Zoom 2 around the middle gives a 320-wide window at 0.5 × 640 − 160 = 160. A centre near an
  // edge moves the window only until it touches the border: at zoom 4 with cx 1 the origin would
  // be 560 but is held at 640 − 160 = 480.
  const Case cases[] = {
      {2, 0.5f, 0.5f, {160, 120, 320, 240}}, {2, 0, 0.5f, {0, 120, 320, 240}},
      {2, 1, 1, {320, 240, 320, 240}},       {10, 0.5f, 0.5f, {240, 180, 160, 120}},  // capped at 4
      {4, 0.5f, 0.5f, {240, 180, 160, 120}}, {1, 0.9f, 0.1f, {0, 0, 640, 480}},
      {0.2f, 0.5f, 0.5f, {0, 0, 640, 480}},  // never below 1
      {kNaN, kNaN, kNaN, {0, 0, 640, 480}},  {kInf, kInf, -kInf, {480, 0, 160, 120}},
      {3, -2, 7, {0, 320, 212, 160}},  // 213.3 rounds to 213, then down to even
  };
  for (const auto& c : cases)
    EXPECT_EQ(zoom_window(640, 480, c.zoom, c.cx, c.cy), c.want)
        << c.zoom << " " << c.cx << " " << c.cy;
  // A tiny frame never gets a window below two pixels or above the frame.
  EXPECT_EQ(zoom_window(2, 2, 4, 0.5f, 0.5f), (ZoomWindow{0, 0, 2, 2}));
  // As a float this width rounds up to 2^32, and the room left beside the window rounds to 2^31,
  // two pixels too many. The integer bound brings x back to 2^31 − 2, so the window ends exactly
  // at the frame's edge.
  const ZoomWindow big = zoom_window(UINT32_MAX - 1, 4, 2, 1, 1);
  EXPECT_LE(uint64_t{big.x} + big.width, uint64_t{UINT32_MAX - 1});
}

// Adding the row number i / w keeps the rows of a 64-wide frame from repeating every four rows, as
// 4 × 64 × 7 is a multiple of 256.
Bytes ramp_nv12(uint32_t w, uint32_t h) {
  Bytes b(size_t{w} * h * 3 / 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + i / w);
  return b;
}

TEST(Lens, ZoomNv12CopiesWhenItCannotZoom) {
  const Bytes in = ramp_nv12(64, 48);
  for (float z : {1.0f, 1.0000001f, 0.5f, kNaN, -kInf})
    EXPECT_EQ(zoom_nv12(in, 64, 48, z, 0.5f, 0.5f), in) << z;
  // One byte under 64 × 48 × 3 / 2 = 4608 is enough to be refused.
  const Bytes short_in(in.begin(), in.end() - 1);
  EXPECT_EQ(zoom_nv12(short_in, 64, 48, 2, 0.5f, 0.5f), short_in);
  EXPECT_EQ(zoom_nv12(in, 63, 48, 2, 0.5f, 0.5f), in);
  EXPECT_EQ(zoom_nv12(in, UINT32_MAX, UINT32_MAX, 2, 0.5f, 0.5f), in);
}

TEST(Lens, ZoomNv12KeepsAUniformPictureAndEnlargesTheWindow) {
  // The weights of a blend sum to 65536, so equal samples must come back unchanged after rounding.
  // Different values for luma and chroma would expose samples taken from the wrong plane.
  Bytes flat(64 * 48 * 3 / 2, 90);
  std::fill(flat.begin() + 64 * 48, flat.end(), 160);
  for (float z : {2.0f, 1.3f, 4.0f, kInf})
    EXPECT_EQ(zoom_nv12(flat, 64, 48, z, 0.5f, 0.5f), flat) << z;

  // Zoom 2 in the top-left corner: output pixel (2i, 2j) blends the source around (i, j).
  // Luma columns carry their index; chroma U and V carry 100 + column and 200 − column.
  Bytes in(64 * 48 * 3 / 2);
  for (size_t r = 0; r < 48; ++r)
    for (size_t c = 0; c < 64; ++c) in[r * 64 + c] = static_cast<uint8_t>(c);
  for (size_t r = 0; r < 24; ++r)
    for (size_t c = 0; c < 32; ++c) {
      in[64 * 48 + r * 64 + 2 * c] = static_cast<uint8_t>(100 + c);
      in[64 * 48 + r * 64 + 2 * c + 1] = static_cast<uint8_t>(200 - c);
    }
  // The centre (0, 0) is clamped to the corner, giving a luma window of 32 × 24 at the origin and
  // a chroma window of 16 × 12 pairs.
  const Bytes out = zoom_nv12(in, 64, 48, 2, 0, 0);
  ASSERT_EQ(out.size(), in.size());
  // p = (o + 0.5) × 0.5 − 0.5: o 0 → 0 (clamped), o 3 → 1.25 (weight 64), o 63 → 31.25.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[3], 1);    // (192·1 + 64·2) × 256 + 32768 >> 16 = 1.25 rounds to 1
  EXPECT_EQ(out[5], 2);    // p 2.25
  EXPECT_EQ(out[63], 31);  // never past the window's last column
  EXPECT_EQ(out[64 * 47 + 63], 31);
  const size_t uv = 64 * 48;
  EXPECT_EQ(out[uv + 0], 100);
  EXPECT_EQ(out[uv + 1], 200);
  EXPECT_EQ(out[uv + 2 * 31], 115);      // chroma window is 16 wide: last U is 100 + 15
  EXPECT_EQ(out[uv + 2 * 31 + 1], 185);  // and V 200 − 15
}

TEST(Lens, ScalePlaneCopiesAWindowAsLargeAsTheOutput) {
  // A 10 × 6 plane of distinct samples; an 4 × 3 window at (4, 2) copied exactly.
  Bytes src(10 * 6);
  // The sample at column x of row y is 10y + x, so the window at (4, 2) must start with 24.
  std::iota(src.begin(), src.end(), uint8_t{0});
  Bytes dst(4 * 3, 0xEE);
  // With equal sizes the source position is exactly the output index and the second weight is 0,
  // so bilinear scaling becomes a copy.
  ASSERT_TRUE(scale_plane(src, 10, {4, 2, 4, 3}, 1, dst, 4, 3));
  EXPECT_EQ(dst, (Bytes{24, 25, 26, 27, 34, 35, 36, 37, 44, 45, 46, 47}));

  Bytes pairs(2 * 2 * 2);
  // With two samples per pixel the window's x counts pairs: column 1 of row 1 starts at byte 10 +
  // 1 × 2 = 12.
  ASSERT_TRUE(scale_plane(src, 10, {1, 1, 2, 2}, 2, pairs, 2, 2));
  EXPECT_EQ(pairs, (Bytes{12, 13, 14, 15, 22, 23, 24, 25}));
}

TEST(Lens, ScalePlaneRefusesWindowsPastThePlane) {
  const Bytes src(10 * 6, 1);
  Bytes dst(16, 0xEE);
  struct Case {
    const char* what;
    size_t src_len, stride;
    ZoomWindow win;
    uint32_t c, ow, oh;
  };
  // The column case would fit the buffer, needing 2 × 10 + 11 = 31 bytes, and is refused because
  // 11 exceeds the stride. With the stride at SIZE_MAX the second row's offset still fits, but
  // adding the row's end wraps.
  const Case cases[] = {
      {"one row too many", src.size(), 10, {0, 4, 4, 3}, 1, 4, 3},
      {"one column past the row", src.size(), 10, {7, 0, 4, 3}, 1, 4, 3},
      {"source one byte short", src.size() - 1, 10, {6, 3, 4, 3}, 1, 4, 3},
      {"destination too small", src.size(), 10, {0, 0, 4, 3}, 1, 4, 5},
      {"empty window", src.size(), 10, {0, 0, 0, 3}, 1, 4, 3},
      {"three samples per pixel", src.size(), 10, {0, 0, 2, 2}, 3, 2, 2},
      {"wrapping window", src.size(), 10, {UINT32_MAX, UINT32_MAX, 4, 4}, 1, 2, 2},
      {"wrapping stride", src.size(), SIZE_MAX, {0, 0, 2, 2}, 1, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(
        scale_plane(std::span(src).first(c.src_len), c.stride, c.win, c.c, dst, c.ow, c.oh))
        << c.what;
    // The fill value must survive each refusal, which shows the checks run before the first write.
    EXPECT_EQ(dst, Bytes(16, 0xEE)) << c.what;
  }
  // The window refused above with one byte missing passes here: it needs 5 × 10 + 10 = 60 bytes,
  // exactly the source's size.
  EXPECT_TRUE(scale_plane(std::span(src).first(src.size()), 10, {6, 3, 4, 3}, 1, dst, 4, 3));
}

}  // namespace

namespace {

// The four-weight formula written out plainly, per output sample.
Bytes reference_scale(const Bytes& src, size_t stride, ZoomWindow win, uint32_t c, uint32_t ow,
                      uint32_t oh) {
  // Must use the same float operations as the scaler: a position rounded differently could change
  // the weight by one and break the exact comparison.
  const auto tap = [](uint32_t o, uint32_t w, uint32_t out, uint32_t& i0, uint32_t& i1,
                      uint32_t& f) {
    float p =
        (static_cast<float>(o) + 0.5f) * (static_cast<float>(w) / static_cast<float>(out)) - 0.5f;
    // Holds the outermost pixels on the window's edge; otherwise enlarging would give the first
    // output a negative position.
    p = std::min(std::max(p, 0.0f), static_cast<float>(w - 1));
    i0 = static_cast<uint32_t>(p);
    i1 = std::min(i0 + 1, w - 1);
    f = static_cast<uint32_t>((p - static_cast<float>(i0)) * 256.0f);
  };
  Bytes out(size_t{ow} * oh * c);
  for (uint32_t oy = 0; oy < oh; ++oy) {
    uint32_t r0, r1, fy;
    tap(oy, win.height, oh, r0, r1, fy);
    const uint8_t* a = src.data() + (win.y + r0) * stride;
    const uint8_t* b = src.data() + (win.y + r1) * stride;
    for (uint32_t ox = 0; ox < ow; ++ox) {
      uint32_t i0, i1, fx;
      tap(ox, win.width, ow, i0, i1, fx);
      const size_t x0 = (win.x + i0) * c, x1 = (win.x + i1) * c;
      // The largest sum is 65536 × 255 + 32768, which fits in 32 bits, so this version needs no
      // splitting into bytes.
      for (uint32_t k = 0; k < c; ++k)
        out[(size_t{oy} * ow + ox) * c + k] = static_cast<uint8_t>(
            ((256 - fx) * (256 - fy) * a[x0 + k] + fx * (256 - fy) * a[x1 + k] +
             (256 - fx) * fy * b[x0 + k] + fx * fy * b[x1 + k] + 32768) >>
            16);
    }
  }
  return out;
}

TEST(Lens, ScalePlaneIsTheFourWeightFormulaExactly) {
  // Extremes (0 and 255 side by side) reach the largest partial sums of the fast path.
  Bytes src(97 * 40);
  uint32_t x = 7;
  // The fixed seed makes a failure repeatable. A set top bit gives 255, otherwise eight middle
  // bits of the state are used.
  for (auto& v : src) v = (x = x * 1103515245 + 12345) >> 31 ? 255 : static_cast<uint8_t>(x >> 20);
  struct Case {
    ZoomWindow win;
    uint32_t c, ow, oh;
  };
  // The sizes cover enlarging, shrinking, equal heights and both sample counts. The 2 × 2 window
  // makes many output rows share the same two source rows, and the last window touches the right
  // and bottom edges of the 97 × 40 plane.
  const Case cases[] = {
      {{0, 0, 48, 40}, 1, 96, 40}, {{10, 3, 30, 17}, 1, 97, 40}, {{4, 2, 20, 10}, 2, 47, 37},
      {{0, 0, 2, 2}, 1, 90, 33},   {{1, 1, 7, 5}, 2, 48, 40},    {{50, 20, 47, 20}, 1, 31, 9},
  };
  for (const auto& c : cases) {
    Bytes got(size_t{c.ow} * c.oh * c.c);
    ASSERT_TRUE(scale_plane(src, 97, c.win, c.c, got, c.ow, c.oh));
    EXPECT_EQ(got, reference_scale(src, 97, c.win, c.c, c.ow, c.oh))
        << c.win.x << "," << c.win.y << " " << c.win.width << "x" << c.win.height << " c" << c.c;
  }
}

}  // namespace
