// Photo preparation on the committed test photos (tests/fixtures/photo/, written by
// quindrel_photo_fixtures) and on pictures made here, with the real decoders and TurboJPEG.
#include "quindrel/chat/photo/photo.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tests/fixtures/photo/pictures.h"
#include "tests/fixtures/qr/pictures.h"

// The largest single allocation made through operator new while `watching` is on: the
// pixel buffers are vectors, so a picture whose pixels were allocated shows here. The
// replacement pairs malloc with free itself, which g++ cannot see through its inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
}  // namespace

void* operator new(size_t n) {
  if (watching.load(std::memory_order_relaxed)) {
    size_t seen = largest.load();
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace quindrel::chat::photo;
namespace pics = quindrel::chat::photo::pictures;
using Bytes = std::vector<uint8_t>;
using quindrel::picture::Picture;

Bytes fixture(const std::string& name) {
  std::ifstream f(std::string(NQ_SOURCE_DIR) + "/tests/fixtures/photo/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

// The prepared JPEG decoded back, checking on the way that it is a baseline JPEG.
Picture decoded(const Bytes& jpeg) {
  // Start of frame 0 (baseline) before any scan.
  bool baseline = false;
  for (size_t i = 2; i + 4 < jpeg.size() && jpeg[i] == 0xFF;) {
    const uint8_t m = jpeg[i + 1];
    if (m == 0xC0) baseline = true;
    if (m == 0xDA) break;
    i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  EXPECT_TRUE(baseline);
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  int w = 0, h = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
  Picture p{w, h, 3, Bytes(size_t(w) * h * 3)};
  EXPECT_EQ(
      tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), p.pixels.data(), w, 0, h, TJPF_RGB, 0), 0);
  return p;
}

const uint8_t* pixel(const Picture& p, int x, int y) {
  return &p.pixels[(size_t(y) * p.width + x) * p.channels];
}

// Within a JPEG's error of the colour.
void expect_near(const uint8_t* got, std::initializer_list<int> want, int tolerance,
                 const std::string& what) {
  int i = 0;
  for (int w : want) {
    EXPECT_NEAR(got[i], w, tolerance) << what << " sample " << i;
    ++i;
  }
}

TEST(Photo, FitsTheBoxKeepingTheAspectAndNeverEnlarging) {
  struct Case {
    int w, h;
    std::optional<int> tag;
    int want_w, want_h;
  };
  const Case cases[] = {
      {4000, 3000, {}, 1280, 960}, {1000, 3000, {}, 427, 1280}, {1280, 1280, {}, 1280, 1280},
      {500, 300, {}, 500, 300},    {4000, 3000, 6, 960, 1280},  {3000, 1000, 8, 427, 1280},
      {1281, 2, {}, 1280, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const auto got = prepare(pics::jpeg(pics::flat(c.w, c.h, 120), 80, c.tag));
    ASSERT_TRUE(got);
    const Picture p = decoded(*got);
    EXPECT_EQ(p.width, c.want_w);
    EXPECT_EQ(p.height, c.want_h);
  }
}

TEST(Photo, EveryOrientationEndsWithTheMarkUpTopLeft) {
  for (int tag = 1; tag <= 8; ++tag) {
    SCOPED_TRACE("tag " + std::to_string(tag));
    const auto got = prepare(fixture("orient_" + std::to_string(tag) + ".jpg"));
    ASSERT_TRUE(got);
    const Picture p = decoded(*got);
    ASSERT_EQ(p.width, 64);
    ASSERT_EQ(p.height, 48);
    const auto m = pics::kMark, b = pics::kBackground;
    // Sample away from the edges of the marked quarter, where JPEG blurs colours.
    expect_near(pixel(p, 8, 8), {m[0], m[1], m[2]}, 30, "top left");
    expect_near(pixel(p, 56, 8), {b[0], b[1], b[2]}, 30, "top right");
    expect_near(pixel(p, 8, 40), {b[0], b[1], b[2]}, 30, "bottom left");
    expect_near(pixel(p, 56, 40), {b[0], b[1], b[2]}, 30, "bottom right");
  }
}

TEST(Photo, UprightMapsEveryTagBackToWhatWasSeen) {
  // Distinct pixels, so a single misplaced sample shows; the fixture writes the stored
  // picture from the tag's meaning.
  Picture seen{5, 3, 3, Bytes(5 * 3 * 3)};
  for (size_t i = 0; i < seen.pixels.size(); ++i) seen.pixels[i] = static_cast<uint8_t>(i);
  for (int tag = 1; tag <= 8; ++tag) {
    const Picture got = upright(pics::stored_for(seen, tag), tag);
    EXPECT_EQ(got.width, 5) << tag;
    EXPECT_EQ(got.height, 3) << tag;
    EXPECT_EQ(got.pixels, seen.pixels) << tag;
  }
  EXPECT_EQ(upright(seen, 0).pixels, seen.pixels);
  EXPECT_EQ(upright(seen, 9).pixels, seen.pixels);
}

TEST(Photo, OnWhiteComposesOverWhiteRoundingDown) {
  struct Case {
    uint8_t r, g, b, a;
    uint8_t want[3];
  };
  const Case cases[] = {
      {0, 0, 0, 128, {127, 127, 127}},     // (0·128 + 127·255) / 255 = 127
      {255, 0, 0, 0, {255, 255, 255}},     // fully transparent is white whatever its colour
      {10, 20, 30, 255, {10, 20, 30}},     // opaque keeps its colour
      {200, 100, 0, 64, {241, 216, 191}},  // 61505/255 = 241.2, 55105/255 = 216.1, 48705/255 = 191
      {0, 0, 0, 1, {254, 254, 254}},       // 64770 / 255 = 254
  };
  Picture p{static_cast<int>(std::size(cases)), 1, 4, {}};
  for (const auto& c : cases) p.pixels.insert(p.pixels.end(), {c.r, c.g, c.b, c.a});
  const Picture out = on_white(p);
  ASSERT_EQ(out.channels, 3);
  ASSERT_EQ(out.pixels.size(), std::size(cases) * 3);
  for (size_t i = 0; i < std::size(cases); ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out.pixels[i * 3 + k], cases[i].want[k]) << i << " " << k;
}

TEST(Photo, EveryInputFormEndsAsRgbOnWhite) {
  const auto m = pics::kMark, b = pics::kBackground;
  struct Case {
    const char* file;
    int w, h;
    int x, y;  // a pixel to look at, and what it must be near
    std::initializer_list<int> want;
    int tolerance;
  };
  const Case cases[] = {
      {"alpha_full.png", 64, 64, 4, 4, {255, 255, 255}, 3},  // transparent background: white
      {"alpha_full.png", 64, 64, 32, 32, {0, 200, 0}, 12},
      {"alpha_half.png", 32, 32, 16, 16, {127, 127, 127}, 3},
      {"deep16.png", 40, 30, 4, 4, {m[0], m[1], m[2]}, 30},
      {"deep16.png", 40, 30, 34, 26, {b[0], b[1], b[2]}, 30},
      {"palette.png", 40, 30, 4, 15, {255, 0, 0}, 30},
      {"palette.png", 40, 30, 36, 15, {255, 255, 255}, 3},  // palette entry 0 is transparent
      {"grey.jpg", 40, 30, 20, 15, {100, 100, 100}, 4},
      {"cmyk.jpg", 40, 30, 4, 4, {m[0], m[1], m[2]}, 30},
      {"cmyk.jpg", 40, 30, 34, 26, {b[0], b[1], b[2]}, 30},
      {"lossless_alpha.webp", 64, 64, 4, 4, {255, 255, 255}, 3},
      {"lossless_alpha.webp", 64, 64, 32, 32, {0, 200, 0}, 12},
      {"lossy_alpha.webp", 64, 64, 4, 4, {255, 255, 255}, 6},
      {"rgb24.bmp", 40, 30, 4, 4, {m[0], m[1], m[2]}, 30},
      {"rgb24.bmp", 40, 30, 34, 26, {b[0], b[1], b[2]}, 30},
      {"rgba32.bmp", 64, 64, 4, 4, {255, 255, 255}, 3},
      {"rgba32.bmp", 64, 64, 32, 32, {0, 200, 0}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto got = prepare(fixture(c.file));
    ASSERT_TRUE(got);
    const Picture p = decoded(*got);
    ASSERT_EQ(p.width, c.w);
    ASSERT_EQ(p.height, c.h);
    expect_near(pixel(p, c.x, c.y), c.want, c.tolerance, "pixel");
  }
}

TEST(Photo, RefusesOtherFormatsAndHugeHeadersWithoutAllocatingPixels) {
  namespace qr = quindrel::qr::pictures;
  const Bytes png16 = fixture("deep16.png");
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"GIF", fixture("tiny.gif")},
      {"TIFF", fixture("tiny.tif")},
      {"text", fixture("notes.txt")},
      {"empty", {}},
      {"PNG claiming 20000 x 20000", qr::png_header(20000, 20000)},
      {"JPEG claiming 20000 x 20000", qr::jpeg_header(20000, 20000)},
      {"PNG with a side of 0", qr::png_header(0, 10)},
      {"cut-off PNG", Bytes(png16.begin(), png16.begin() + 60)},
  };
  for (const auto& c : cases) {
    largest = 0;
    watching = true;
    const auto got = prepare(c.bytes);
    watching = false;
    EXPECT_FALSE(got) << c.what;
    EXPECT_LT(largest.load(), size_t{1} << 20) << c.what;
  }
  // At the limit the header alone decides: one pixel more than allowed is refused.
  const Bytes small = pics::jpeg(pics::flat(40, 30, 9), 80);
  EXPECT_TRUE(prepare(small, {.max_pixels = 40 * 30}));
  EXPECT_FALSE(prepare(small, {.max_pixels = 40 * 30 - 1}));
}

TEST(Photo, QualityLadderStopsAtTheFirstSmallEnoughResult) {
  std::vector<int> tried;
  const auto flat = prepare(pics::jpeg(pics::flat(1280, 960, 90), 90), {.qualities = &tried});
  ASSERT_TRUE(flat);
  EXPECT_EQ(tried, (std::vector<int>{75}));
  EXPECT_LE(flat->size(), kTargetBytes);

  // Noise stays large at every quality: all five are tried and the last is given anyway.
  tried.clear();
  const auto noisy = prepare(pics::png(pics::noise(1280, 1280, 5)), {.qualities = &tried});
  ASSERT_TRUE(noisy);
  EXPECT_EQ(tried, (std::vector<int>{75, 65, 55, 45, 35}));
  EXPECT_GT(noisy->size(), kTargetBytes);
  EXPECT_EQ(decoded(*noisy).width, 1280);
}

}  // namespace
