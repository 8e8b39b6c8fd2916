#include "quindrel/qr/picture.h"

#include <utility>

#include "quindrel/picture/picture.h"

namespace quindrel::qr {

namespace {

using nq::util::fail;

// The luma weights stb uses for BMP; transparent parts show as white, the paper a code
// is printed on. In place: each grey sample is written behind the pixel it came from.
Grey to_grey(picture::Picture p) {
  const size_t n = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
  uint8_t* px = p.pixels.data();
  const size_t c = static_cast<size_t>(p.channels);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = px + i * c;
    unsigned r = s[0], g = s[1], b = s[2];
    if (c == 4) {
      const unsigned a = s[3];
      r = (r * a + 255 * (255 - a)) / 255;
      g = (g * a + 255 * (255 - a)) / 255;
      b = (b * a + 255 * (255 - a)) / 255;
    }
    px[i] = static_cast<uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
  }
  p.pixels.resize(n);
  return {p.width, p.height, std::move(p.pixels)};
}

}  // namespace

std::optional<Format> format_of(std::span<const uint8_t> bytes) {
  return picture::format_of(bytes);
}

Result<Grey> decode_grey(std::span<const uint8_t> bytes, const Limits& limits) {
  auto p = picture::decode(bytes, {.max_pixels = limits.max_pixels});
  if (!p) return fail(Failure::NotAPicture, std::move(p.error().detail));
  return to_grey(std::move(*p));
}

Grey fit_within(Grey g, int side) {
  auto fitted = picture::fit_within({g.width, g.height, 1, std::move(g.pixels)}, side);
  return {fitted.width, fitted.height, std::move(fitted.pixels)};
}

}  // namespace quindrel::qr
