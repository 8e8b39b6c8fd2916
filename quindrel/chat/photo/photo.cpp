#include "quindrel/chat/photo/photo.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace quindrel::chat::photo {

namespace {

using picture::Picture;

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

std::optional<std::vector<uint8_t>> encode(const Picture& rgb, const Options& options) {
  std::unique_ptr<void, TjFree> tj(tjInitCompress());
  if (!tj) throw std::bad_alloc();
  const unsigned long room = tjBufSize(rgb.width, rgb.height, TJSAMP_420);
  if (room == static_cast<unsigned long>(-1)) return std::nullopt;
  // One buffer, large enough for any quality, written afresh by each encoding.
  std::vector<uint8_t> jpeg(room);
  for (const int quality : kQualities) {
    unsigned char* out = jpeg.data();
    unsigned long size = room;
    if (tjCompress2(tj.get(), rgb.pixels.data(), rgb.width, 0, rgb.height, TJPF_RGB, &out, &size,
                    TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0)
      return std::nullopt;
    if (options.qualities) options.qualities->push_back(quality);
    if (size <= kTargetBytes || quality == kQualities.back()) {
      jpeg.resize(size);
      jpeg.shrink_to_fit();
      return jpeg;
    }
  }
  return std::nullopt;  // not reached: the last quality is always given
}

}  // namespace

Picture on_white(Picture p) {
  if (p.channels != 4) return p;
  const size_t n = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
  uint8_t* px = p.pixels.data();
  // In place, forward: pixel i's three samples land at or before where its four were read.
  for (size_t i = 0; i < n; ++i) {
    const unsigned r = px[4 * i], g = px[4 * i + 1], b = px[4 * i + 2], a = px[4 * i + 3];
    const unsigned white = (255 - a) * 255;
    px[3 * i] = static_cast<uint8_t>((r * a + white) / 255);
    px[3 * i + 1] = static_cast<uint8_t>((g * a + white) / 255);
    px[3 * i + 2] = static_cast<uint8_t>((b * a + white) / 255);
  }
  p.pixels.resize(n * 3);
  p.channels = 3;
  return p;
}

namespace {

// The source pixel of output (x, y) is base + x·dx + y·dy; written in tiles, so that a
// quarter turn reads the source's rows a few cache lines at a time.
template <int64_t C>
void turn(const uint8_t* src, uint8_t* dst, int64_t ow, int64_t oh, int64_t base, int64_t dx,
          int64_t dy) {
  constexpr int64_t kTile = 64;
  for (int64_t ty = 0; ty < oh; ty += kTile)
    for (int64_t tx = 0; tx < ow; tx += kTile)
      for (int64_t y = ty; y < std::min(ty + kTile, oh); ++y) {
        uint8_t* d = dst + (y * ow + tx) * C;
        int64_t s = base + tx * dx + y * dy;
        for (int64_t x = tx; x < std::min(tx + kTile, ow); ++x, s += dx, d += C)
          std::memcpy(d, src + s * C, C);
      }
}

}  // namespace

Picture upright(Picture p, int tag) {
  if (tag < 2 || tag > 8) return p;
  const int64_t W = p.width, H = p.height;
  int64_t base = 0, dx = 1, dy = W;
  switch (tag) {
    case 2:
      base = W - 1;
      dx = -1;
      dy = W;
      break;
    case 3:
      base = (H - 1) * W + W - 1;
      dx = -1;
      dy = -W;
      break;
    case 4:
      base = (H - 1) * W;
      dx = 1;
      dy = -W;
      break;
    case 5:
      base = 0;
      dx = W;
      dy = 1;
      break;
    case 6:
      base = (H - 1) * W;
      dx = -W;
      dy = 1;
      break;
    case 7:
      base = (H - 1) * W + W - 1;
      dx = -W;
      dy = -1;
      break;
    case 8:
      base = W - 1;
      dx = W;
      dy = -1;
      break;
    default:
      break;
  }
  const bool swap = tag >= 5;
  Picture out{swap ? p.height : p.width, swap ? p.width : p.height, p.channels,
              std::vector<uint8_t>(p.pixels.size())};
  const uint8_t* src = p.pixels.data();
  uint8_t* dst = out.pixels.data();
  switch (p.channels) {
    case 1:
      turn<1>(src, dst, out.width, out.height, base, dx, dy);
      break;
    case 3:
      turn<3>(src, dst, out.width, out.height, base, dx, dy);
      break;
    case 4:
      turn<4>(src, dst, out.width, out.height, base, dx, dy);
      break;
    default:
      return p;
  }
  return out;
}

std::optional<std::vector<uint8_t>> prepare(std::span<const uint8_t> bytes,
                                            const Options& options) {
  try {
    auto decoded = picture::decode(bytes, {.max_pixels = options.max_pixels});
    if (!decoded) return std::nullopt;
    // Each step takes the last one's picture and frees it once its own is made. The
    // picture is turned upright at the fitted size: the box is square, so fitting first
    // gives the same size the turned picture would get, and the same pixels within the
    // scaler's rounding, without turning every pixel of a camera-sized picture.
    Picture p = picture::fit_within(std::move(*decoded), kBox);
    p = upright(std::move(p), picture::exif_orientation(bytes).value_or(1));
    p = on_white(std::move(p));
    return encode(p, options);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace quindrel::chat::photo
