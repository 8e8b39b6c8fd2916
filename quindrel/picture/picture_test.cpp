// The shared picture layer on pictures written by the photo fixtures: the decoded forms
// and the EXIF orientation of each container, with the damaged blocks a reader must pass.
#include "quindrel/picture/picture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/photo/pictures.h"

namespace {

using namespace quindrel::picture;
namespace pics = quindrel::chat::photo::pictures;
using Bytes = std::vector<uint8_t>;

// That is 16,777,216 pixels against the 48 of an 8 x 6 picture, so the limit plays no part until
// the check that passes 47.
constexpr Limits kLimits{.max_pixels = 1 << 24};

// Each row takes the same path: format from the bytes, decode, then size, channel count and buffer
// length. Width and height differ, so swapping them would show. Exact samples are compared after
// the loop and for lossless forms only, since JPEG may change them.
TEST(Picture, DecodesEveryFormToRgbOrRgba) {
  const Picture marked = pics::marked(8, 6);
  Picture rgba{8, 6, 4, Bytes(8 * 6 * 4, 77)};
  Picture grey{8, 6, 1, Bytes(8 * 6, 50)};
  // Grey and alpha both hold 90, so the expansion to RGBA must give 90 in all four samples.
  Picture grey_alpha{8, 6, 2, Bytes(8 * 6 * 2, 90)};
  const uint8_t red[3] = {255, 0, 0};
  const struct {
    const char* what;
    Bytes bytes;
    Format format;
    int channels;
  } cases[] = {
      {"RGB PNG", pics::png(marked), Format::Png, 3},
      {"RGBA PNG", pics::png(rgba), Format::Png, 4},
      {"grey PNG", pics::png(grey), Format::Png, 3},
      {"grey and alpha PNG", pics::png(grey_alpha), Format::Png, 4},
      {"palette PNG with transparency", pics::png_palette(8, 6, red), Format::Png, 4},
      {"16-bit PNG", pics::png16(marked), Format::Png, 3},
      {"JPEG", pics::jpeg(marked, 90), Format::Jpeg, 3},
      {"grey JPEG", pics::jpeg(grey, 90), Format::Jpeg, 3},
      {"CMYK JPEG", pics::cmyk_jpeg(marked, 90), Format::Jpeg, 3},
      {"WebP with alpha", pics::webp_lossless(rgba), Format::WebP, 4},
      {"24-bit BMP", pics::bmp(marked), Format::Bmp, 3},
      {"32-bit BMP", pics::bmp(rgba), Format::Bmp, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(format_of(c.bytes), c.format);
    const auto p = decode(c.bytes, kLimits);
    ASSERT_TRUE(p) << p.error().detail;
    EXPECT_EQ(p->width, 8);
    EXPECT_EQ(p->height, 6);
    EXPECT_EQ(p->channels, c.channels);
    // 144 bytes for three channels and 192 for four, so padding at the row ends would show.
    EXPECT_EQ(p->pixels.size(), size_t{8} * 6 * c.channels);
  }
  // Lossless forms keep every sample.
  EXPECT_EQ(decode(pics::png(marked), kLimits)->pixels, marked.pixels);
  EXPECT_EQ(decode(pics::png16(marked), kLimits)->pixels, marked.pixels);
  EXPECT_EQ(decode(pics::bmp(marked), kLimits)->pixels, marked.pixels);
  EXPECT_EQ(decode(pics::webp_lossless(rgba), kLimits)->pixels, rgba.pixels);
  EXPECT_EQ(decode(pics::png(grey_alpha), kLimits)->pixels, Bytes(8 * 6 * 4, 90));
  EXPECT_EQ(decode(Bytes{'G', 'I', 'F', '8'}, kLimits).error().kind, Failure::NotAPicture);
  // One less than the 48 pixels of the picture: the highest limit that must still refuse it.
  EXPECT_EQ(decode(pics::png(marked), {.max_pixels = 47}).error().kind, Failure::TooLarge);
}

TEST(Picture, ExifOrientationFromEachContainer) {
  const Picture p = pics::marked(8, 6);
  Picture rgba{8, 6, 4, Bytes(8 * 6 * 4, 77)};
  for (int tag = 1; tag <= 8; ++tag) {
    EXPECT_EQ(exif_orientation(pics::jpeg(p, 80, tag)), tag);
    EXPECT_EQ(exif_orientation(pics::png(p, tag)), tag);
    EXPECT_EQ(exif_orientation(pics::webp_lossless(rgba, tag)), tag);
    // The extended WebP still decodes.
    EXPECT_TRUE(decode(pics::webp_lossless(rgba, tag), kLimits));
  }

  Bytes jpeg = pics::jpeg(p, 80, 6);
  // The TIFF structure behind "Exif\0\0" at offset 10 of the APP1 segment (SOI, marker,
  // length, header): 18 bytes in is the entry's value in big-endian order.
  const size_t value_at = 2 + 4 + 6 + 8 + 2 + 8;
  // The offset adds up to 30: SOI 2, marker and length 4, Exif header 6, TIFF header 8, entry
  // count 2, then the entry's tag, type and count 8. A big-endian SHORT has its low byte at 31. If
  // the fixture's layout moved, this stops the test before the copies below change the wrong
  // bytes.
  ASSERT_EQ(jpeg[value_at + 1], 6);
  const auto with_value = [&](uint8_t v) {
    Bytes b = jpeg;
    b[value_at + 1] = v;
    return b;
  };
  Bytes wrong_type = jpeg;
  // The entry starts at 22 with a two-byte tag, so its type sits at 24 and 25; this is the low
  // byte.
  wrong_type[2 + 4 + 6 + 8 + 2 + 3] = 4;  // LONG instead of SHORT
  Bytes cut = jpeg;
  cut.resize(2 + 4 + 6 + 8);  // the block's length runs past the end
  Bytes bad_length = jpeg;
  // Bytes 4 and 5 hold the segment length, high byte first. It counts its own two bytes, so 1 is
  // impossible.
  bad_length[4] = 0;
  bad_length[5] = 1;  // a segment length below 2
  const struct {
    const char* what;
    Bytes bytes;
  } none[] = {
      {"no EXIF block", pics::jpeg(p, 80)},
      {"tag 0", with_value(0)},
      {"tag 9", with_value(9)},
      {"not a SHORT", wrong_type},
      {"cut inside the block", cut},
      {"segment length 1", bad_length},
      {"PNG without eXIf", pics::png(p)},
      {"WebP without EXIF", pics::webp_lossless(rgba)},
      {"BMP", pics::bmp(p)},
      {"text", Bytes{'h', 'i'}},
  };
  for (const auto& c : none) EXPECT_FALSE(exif_orientation(c.bytes)) << c.what;
}

TEST(Picture, FitWithinScalesOnlyWhatIsTooLarge) {
  struct Case {
    int w, h, fit_w, fit_h;
  };
  // The second row shows the rounding: 1000 * 1280 / 3000 is 426.67 and 427 is expected. The last
  // two have no side over 1280 and keep their size.
  for (const Case c : {Case{4000, 3000, 1280, 960}, Case{1000, 3000, 427, 1280},
                       Case{1280, 1280, 1280, 1280}, Case{500, 300, 500, 300}}) {
    const Picture out = fit_within({c.w, c.h, 4, Bytes(size_t(c.w) * c.h * 4, 200)}, 1280);
    EXPECT_EQ(out.width, c.fit_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.fit_h) << c.w << "x" << c.h;
    EXPECT_EQ(out.channels, 4);
    // A flat picture must stay flat up to its edges; the first sample is a colour one, the last an
    // alpha one.
    EXPECT_EQ(out.pixels.front(), 200);
    EXPECT_EQ(out.pixels.back(), 200);
  }
}

}  // namespace
