// A photo made ready to send: decoded once, turned upright by its EXIF orientation, fitted
// into 1280 x 1280, flattened on white where it is transparent, and encoded as a baseline
// JPEG at the first quality of the ladder that brings it to 160,000 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quindrel/picture/picture.h"

namespace quindrel::chat::photo {

inline constexpr int kBox = 1280;
inline constexpr size_t kTargetBytes = 160'000;
inline constexpr std::array<int, 5> kQualities = {75, 65, 55, 45, 35};
// One decoding holds at most 512 MiB of RGBA: a header promising more is refused before
// any pixel is allocated.
inline constexpr uint64_t kMaxDecodeBytes = uint64_t{512} << 20;
inline constexpr uint64_t kMaxPixels = kMaxDecodeBytes / 4;

struct Options {
  uint64_t max_pixels = kMaxPixels;
  std::vector<int>* qualities = nullptr;  // when set, each quality encoded is appended
};

// The JPEG to send, or none when the bytes are not a PNG, JPEG, WebP or BMP picture, do
// not decode, are over the limit or cannot be encoded. At any time one call holds at most
// the decoded picture, one turned copy, the fitted picture and one JPEG buffer.
// Blocking (CPU): call on the blocking pool; calls may run at the same time.
std::optional<std::vector<uint8_t>> prepare(std::span<const uint8_t> bytes,
                                            const Options& options = {});

// An RGBA picture composed over white, as RGB: (c × a + (255 − a) × 255) / 255, rounded
// down. Other pictures are given back as they are.
picture::Picture on_white(picture::Picture rgba);

// The picture as it is seen under the EXIF orientation `tag` (1 to 8; anything else is
// the picture as it is): mirrored, turned, or both; tags 5 to 8 swap width and height.
picture::Picture upright(picture::Picture picture, int tag);

}  // namespace quindrel::chat::photo
