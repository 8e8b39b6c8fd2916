// Pictures as 8-bit colour pixels: the format told by the leading bytes, decoding with a
// size check from the header before any pixel is allocated, scaling down to fit a square,
// and the EXIF orientation the picture carries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "util/error.h"

namespace quindrel::picture {

enum class Failure { NotAPicture, Damaged, TooLarge };
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

enum class Format { Png, Jpeg, Bmp, WebP };

// Told by the leading bytes only; GIF, TIFF and everything else is none.
std::optional<Format> format_of(std::span<const uint8_t> bytes);

struct Limits {
  uint64_t max_pixels = 0;  // a header promising more is refused before decoding
};

// Row by row, no padding, `channels` samples per pixel: 1 grey, 3 RGB, 4 RGBA.
struct Picture {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

// RGB, or RGBA when the picture carries transparency (an alpha channel, or a PNG
// transparency chunk). Grey, palette, 16-bit and CMYK pictures all come out as 8-bit RGB(A).
// NotAPicture for an unknown format, Damaged for a picture that does not decode, TooLarge
// for one whose header promises a side of 0 or more than `limits` pixels.
Result<Picture> decode(std::span<const uint8_t> bytes, const Limits& limits);

// The picture itself when neither side is over `side`; otherwise scaled down with a
// triangle filter to fit a `side` x `side` square, keeping its aspect ratio (the longer
// side becomes `side`). Every channel, alpha included, is filtered alike.
Picture fit_within(Picture picture, int side);

// The EXIF orientation (1 to 8) from a JPEG's APP1, a PNG's eXIf chunk or a WebP's EXIF
// chunk; none when there is no such block, it does not read, or the tag is missing or out
// of range.
std::optional<int> exif_orientation(std::span<const uint8_t> bytes);

}  // namespace quindrel::picture
