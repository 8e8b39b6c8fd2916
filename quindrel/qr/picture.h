// Pictures as 8-bit grey pixels, over the shared picture layer: decoding with a size check
// from the header first, and scaling down to fit a square.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quindrel/picture/picture.h"
#include "quindrel/qr/qr.h"

namespace quindrel::qr {

using picture::Format;

// Told by the leading bytes only; GIF and everything else is none.
std::optional<Format> format_of(std::span<const uint8_t> bytes);

struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // row by row, no padding
};

// NotAPicture for an unknown format, a damaged picture or one over `limits`.
Result<Grey> decode_grey(std::span<const uint8_t> bytes, const Limits& limits);

// The picture itself when neither side is over `side`; otherwise scaled down with a
// triangle filter to fit a `side` x `side` square, keeping its aspect ratio.
Grey fit_within(Grey picture, int side);

}  // namespace quindrel::qr
