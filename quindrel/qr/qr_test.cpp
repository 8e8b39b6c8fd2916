/*
 * Runs read_qr on stored fixtures and on pictures built in the test, and compares the text with
 * the card's known text or the failure with the expected kind. The code's modules are read back
 * once from a clean screenshot, so that other tests can draw the same code larger, damaged or in
 * another file format. The rest covers the limits: pixels promised by the header, scans in a JPEG,
 * the side after scaling, and memory used while decoding.
 */
#include "quindrel/qr/qr.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quindrel/qr/picture.h"
#include "tests/fixtures/qr/pictures.h"

using quindrel::qr::Failure;
using quindrel::qr::Grey;
using quindrel::qr::read_qr;

namespace {

using Bytes = std::vector<uint8_t>;

// Throws when the file is missing, so that a wrong path is not mistaken for a picture that fails
// to read.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/tests/fixtures/qr/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("no fixture " + name);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string card_text() {
  const Bytes b = fixture("mecard.txt");
  return {b.begin(), b.end()};
}

// The modules of the card's code, read back from its clean screenshot (one module is
// 10 pixels there, after a quiet zone of 4 modules).
quindrel::qr::pictures::Modules card_modules() {
  auto g = quindrel::qr::decode_grey(fixture("mecard.png"), {});
  if (!g) throw std::runtime_error("card screenshot unreadable");
  // The 8 is the quiet zone, 4 modules on either side. A screenshot 330 pixels wide, for example,
  // would give 33 - 8 = 25 modules.
  const uint32_t size = static_cast<uint32_t>(g->width / 10 - 8);
  quindrel::qr::pictures::Modules m{size, {}};
  // Goes row by row, the order in which `dark` is indexed later as y * size + x. Each module is
  // sampled near its centre, away from its edges: module (0, 0) is read at pixel (45, 45), as (0 +
  // 4) * 10 + 5 is 45. Below 128 counts as dark.
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x)
      m.dark.push_back(g->pixels[((y + 4) * 10 + 5) * g->width + (x + 4) * 10 + 5] < 128);
  return m;
}

// `bytes` is a function, so a picture is loaded or built only when its row runs, and not for the
// whole table at once.
struct Case {
  const char* what;
  std::function<Bytes()> bytes;
  std::optional<Failure> failure;  // none: the card's text is read
  const char* detail_has = "";     // the header check names the size it refused
};

}  // namespace

TEST(ReadQr, PicturesOfEveryFormatAndTheirFailures) {
  const std::string card = card_text();
  ASSERT_TRUE(card.starts_with("nq://")) << card;
  const std::vector<Case> cases = {
      {"PNG screenshot, read at its own size", [] { return fixture("mecard.png"); }, {}},
      {"JPEG", [] { return fixture("mecard.jpg"); }, {}},
      {"BMP", [] { return fixture("mecard.bmp"); }, {}},
      {"lossless WebP", [] { return fixture("mecard.webp"); }, {}},
      {"photo, code turned and slanted at low contrast",
       [] { return fixture("photo_turned.jpg"); },
       {}},
      {"the same photo as lossy WebP", [] { return fixture("photo_turned.webp"); }, {}},
      {"photo larger than the detector's square",
       [] {
         return quindrel::qr::pictures::bmp(quindrel::qr::pictures::screenshot(card_modules(), 70));
       },
       {}},
      {"photo without a code", [] { return fixture("photo_nocode.jpg"); }, Failure::NoCode},
      {"GIF", [] { return fixture("tiny.gif"); }, Failure::NotAPicture},
      {"text file", [] { return Bytes{'n', 'q', ':', '/', '/', 'A', '\n'}; }, Failure::NotAPicture},
      {"nothing", [] { return Bytes{}; }, Failure::NotAPicture},
      {"PNG cut short",
       [] {
         Bytes b = fixture("mecard.png");
         b.resize(b.size() / 2);
         return b;
       },
       Failure::NotAPicture},
      {"WebP cut short",
       [] {
         Bytes b = fixture("photo_turned.webp");
         b.resize(b.size() / 2);
         return b;
       },
       Failure::NotAPicture},
      {"PNG header claiming 20000 x 20000", [] { return fixture("claims_huge.png"); },
       Failure::NotAPicture, "20000 x 20000"},
      {"JPEG header claiming 40000 x 40000", [] { return fixture("claims_huge.jpg"); },
       Failure::NotAPicture, "40000 x 40000"},
      {"BMP header claiming 100000 x 100000", [] { return fixture("claims_huge.bmp"); },
       Failure::NotAPicture, "100000 x 100000"},
      {"WebP header claiming 16384 x 16384", [] { return fixture("claims_huge.webp"); },
       Failure::NotAPicture, "16384 x 16384"},
      // Under the pixel limit, but the rows the header promises are not there: answered
      // from the header, not after decoding 49 million made-up pixels.
      {"BMP header claiming 7000 x 7000 without pixels",
       [] {
         Bytes b = fixture("mecard.bmp");
         // 54 bytes are the 14-byte file header and the 40-byte info header, with no pixel row
         // after them.
         b.resize(54);
         // Width is at 18 and height at 22, four bytes each, low byte first: 7000 is 0x1B58,
         // stored as 58 1B 00 00. The product, 49,000,000, is under the default limit of
         // 50,000,000, so the size check cannot be what refuses it.
         for (size_t at : {18, 22}) {
           b[at] = 7000 & 0xFF;
           b[at + 1] = 7000 >> 8;
           b[at + 2] = b[at + 3] = 0;
         }
         return b;
       },
       Failure::NotAPicture, "cannot be decoded"},
      {"BMP missing its last byte",
       [] {
         Bytes b = fixture("mecard.bmp");
         b.pop_back();
         return b;
       },
       Failure::NotAPicture, "cannot be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = read_qr(c.bytes());
    if (!c.failure) {
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_EQ(*got, card);
      continue;
    }
    // Stops the test if a text came back, since there would be no error to look at below.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().kind, *c.failure) << got.error().detail;
    EXPECT_NE(got.error().detail.find(c.detail_has), std::string::npos) << got.error().detail;
  }
}

// Two codes side by side, the left one damaged past its error correction: the search goes
// on to the code that decodes.
TEST(ReadQr, ACodeThatDoesNotDecodeGivesWayToTheNextOne) {
  namespace pictures = quindrel::qr::pictures;
  const pictures::Modules good = card_modules();
  pictures::Modules damaged = good;
  // Leaves out 9 modules along each edge, which spares the finder patterns in the corners with
  // their separators and format bits: the code can still be located, but its data is wrong. In a
  // code of 25 modules this covers 9 to 15 both ways and flips 25 of the 49 modules there.
  for (uint32_t y = 9; y + 9 < good.size; ++y)
    for (uint32_t x = 9; x + 9 < good.size; ++x)
      if ((x + y) % 2 == 0) damaged.dark[y * good.size + x] = !damaged.dark[y * good.size + x];
  const pictures::Rgb left = pictures::screenshot(damaged, 6), right = pictures::screenshot(good, 6);
  // Both pictures have the same number of modules at the same scale, so their heights match and
  // each joined row is a left row followed by a right one.
  pictures::Rgb both{left.width + right.width, left.height, {}};
  for (int y = 0; y < left.height; ++y) {
    // Finds the start of row y; the 3 is the samples per RGB pixel.
    const auto row = [y](const pictures::Rgb& p) { return p.pixels.begin() + y * p.width * 3; };
    both.pixels.insert(both.pixels.end(), row(left), row(left) + left.width * 3);
    both.pixels.insert(both.pixels.end(), row(right), row(right) + right.width * 3);
  }
  // The control for this test: if the left code could be read alone, reading the pair would prove
  // nothing.
  const auto alone = read_qr(pictures::png(left));
  ASSERT_FALSE(alone) << "the damaged code still decodes";
  const auto got = read_qr(pictures::png(both));
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(*got, card_text());
}

// A progressive JPEG that repeats a scan hundreds of times is refused rather than decoded
// scan after scan; the same picture with a few scans reads.
TEST(ReadQr, ProgressiveScansAreLimited) {
  const auto picture = quindrel::qr::pictures::screenshot(card_modules(), 6);
  // 20 and 600 scans lie on either side of the limit without fixing its exact value, so this test
  // allows it to move between them.
  const auto few = read_qr(quindrel::qr::pictures::jpeg_scans(picture, 20));
  ASSERT_TRUE(few) << few.error().detail;
  const auto many = read_qr(quindrel::qr::pictures::jpeg_scans(picture, 600));
  ASSERT_FALSE(many) << *many;
  EXPECT_EQ(many.error().kind, Failure::NotAPicture);
}

TEST(ReadQr, PixelLimitIsInclusive) {
  const Bytes png = fixture("mecard.png");
  auto g = quindrel::qr::decode_grey(png, {});
  ASSERT_TRUE(g);
  // Taken from the decoded picture, so the test still meets the exact boundary if the fixture is
  // replaced by one of another size.
  const uint64_t pixels = static_cast<uint64_t>(g->width) * g->height;
  EXPECT_TRUE(read_qr(png, {.max_pixels = pixels}));
  const auto over = read_qr(png, {.max_pixels = pixels - 1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Failure::NotAPicture);
}

TEST(ReadQr, LargePicturesFitTheSquareKeepingTheirShape) {
  struct Size {
    int w, h, fit_w, fit_h;
  };
  // The shorter side never drops to 0: 100000 x 10 scales to a height of 10 * 1600 / 100000 =
  // 0.16, and 1 is expected. 1601 x 1 is over the square by a single pixel, while 1600 x 1600 just
  // fits and keeps its size.
  for (const Size s : std::vector<Size>{{4000, 3000, 1600, 1200},
                                        {3000, 4000, 1200, 1600},
                                        {1600, 1600, 1600, 1600},
                                        {1601, 1, 1600, 1},
                                        {400, 300, 400, 300},
                                        {100000, 10, 1600, 1}}) {
    SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h));
    Grey g{s.w, s.h, std::vector<uint8_t>(static_cast<size_t>(s.w) * s.h, 77)};
    const Grey out = quindrel::qr::fit_within(std::move(g), quindrel::qr::kMaxSide);
    EXPECT_EQ(out.width, s.fit_w);
    EXPECT_EQ(out.height, s.fit_h);
    // Checked with ASSERT so that front() and back() below are not called on an empty buffer.
    ASSERT_EQ(out.pixels.size(), static_cast<size_t>(s.fit_w) * s.fit_h);
    // The filter's weights sum to one: an even grey stays that grey.
    EXPECT_EQ(out.pixels.front(), 77);
    EXPECT_EQ(out.pixels.back(), 77);
  }
}

// A PNG of 16 x 16 pixels whose data inflates to 128 MiB: decoding keeps no more than the
// pixels the header promises instead of inflating everything into memory.
TEST(ReadQr, DataBeyondThePixelsIsNeverInflatedIntoMemory) {
  const Bytes bomb = quindrel::qr::pictures::png_bomb(16, size_t{128} << 20);
  // The file itself stays under 1 MiB, so holding it cannot explain a large rise in memory.
  ASSERT_LT(bomb.size(), 1u << 20);
  // Linux gives ru_maxrss in KiB, hence the division. It is the highest use so far and does not
  // fall when memory is freed, so a short spike during decoding is still seen afterwards.
  auto peak_mib = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
  };
  // Taken after the file is built, so that the memory used for building it is not counted against
  // the decoder.
  const long before = peak_mib();
  const auto got = read_qr(bomb);
  EXPECT_FALSE(got);
  // The bound is half of the 128 MiB the data would inflate to, which leaves room for the
  // decoder's ordinary buffers.
  EXPECT_LT(peak_mib() - before, 64) << "MiB more at the peak";
}
