// Reads the text of a QR code from a picture: PNG, JPEG, WebP or BMP, told by its leading
// bytes (never by a file name or a declared type).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "util/error.h"

namespace quindrel::qr {

enum class Failure { NotAPicture, NoCode };
using QrImageError = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, QrImageError>;

// A picture whose header promises more pixels than this is refused before it is decoded:
// a few kilobytes can claim a picture that decodes to gigabytes. 50 megapixels still takes
// a full-resolution photo of a 50-megapixel camera (8160 x 6120) and keeps decoding within
// a few hundred megabytes.
inline constexpr uint64_t kMaxPixels = 50'000'000;
// Larger pictures are scaled down to fit a square of this side before detection, which
// bounds the detector's time and memory.
inline constexpr int kMaxSide = 1600;

struct Limits {
  uint64_t max_pixels = kMaxPixels;
};

// The text of the first QR code that decodes, as the code holds it (whether it is a link
// is the caller's question). Every failure is NotAPicture or NoCode.
// Blocking (decoding and detection): call on the blocking pool.
Result<std::string> read_qr(std::span<const uint8_t> picture, const Limits& limits = {});

}  // namespace quindrel::qr
