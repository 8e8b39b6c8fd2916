#include "media/lens/lens.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/saturate.h"

namespace media::lens {

namespace {

using nq::util::saturating_cast;
using nq::util::saturating_round;

// Clamp with NaN sent to the lower bound, so no NaN leaves these functions through it.
float clampf(float v, float lo, float hi) {
  if (!(v >= lo)) return lo;
  if (v > hi) return hi;
  return v;
}

bool mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// One source position per output pixel along an axis: the two neighbours and the 8-bit
// weight of the second.
struct Tap {
  uint32_t i0;
  uint32_t i1;
  uint32_t f;
};

std::vector<Tap> taps(uint32_t w, uint32_t out) {
  std::vector<Tap> t(out);
  const float ratio = static_cast<float>(w) / static_cast<float>(out);
  const float last = static_cast<float>(w - 1);
  for (uint32_t o = 0; o < out; ++o) {
    const float p = clampf((static_cast<float>(o) + 0.5f) * ratio - 0.5f, 0.0f, last);
    const uint32_t i0 = std::min(saturating_cast<uint32_t>(p), w - 1);
    const uint32_t f =
        std::min(saturating_cast<uint32_t>((p - static_cast<float>(i0)) * 256.0f), 255u);
    t[o] = {i0, std::min(i0 + 1, w - 1), f};
  }
  return t;
}

// The four-weight blend, done as a horizontal pass over each source row the output needs
// and then a vertical blend of two such rows: (256−fy)·((256−fx)·a0 + fx·a1) +
// fy·((256−fx)·b0 + fx·b1) is the same integer sum, each source row is filtered once
// however many output rows use it, and the vertical blend runs over whole rows.
template <uint32_t C>
void filter_row(const uint8_t* row, const std::vector<Tap>& cols, uint16_t* out) {
  for (size_t o = 0; o < cols.size(); ++o) {
    const Tap& t = cols[o];
    const uint8_t* p0 = row + size_t{t.i0} * C;
    const uint8_t* p1 = row + size_t{t.i1} * C;
    for (uint32_t k = 0; k < C; ++k)
      out[o * C + k] = static_cast<uint16_t>((256 - t.f) * p0[k] + t.f * p1[k]);
  }
}

// out = (wa·A + wb·B + 32768) >> 16 with wa + wb = 256. Splitting each filtered sample
// into its high and low bytes keeps every partial sum in 16 bits, so the loop vectorises
// on 16-bit lanes: with P = wa·(A>>8) + wb·(B>>8) and Q = wa·(A&255) + wb·(B&255), both
// at most 65280, the result is (P + (Q>>8) + 128) >> 8, the same integer, and that sum
// stays below 65536 because the result never exceeds 255.
__attribute__((target_clones("avx2", "default"))) void blend_rows(const uint16_t* a,
                                                                  const uint16_t* b, uint16_t wa,
                                                                  uint16_t wb, uint8_t* out,
                                                                  size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint16_t x = a[i], y = b[i];
    const uint16_t p = static_cast<uint16_t>(wa * (x >> 8) + wb * (y >> 8));
    const uint16_t q = static_cast<uint16_t>(wa * (x & 255) + wb * (y & 255));
    out[i] = static_cast<uint8_t>(static_cast<uint16_t>(p + (q >> 8) + 128) >> 8);
  }
}

template <uint32_t C>
void scale(const uint8_t* src, size_t stride, const ZoomWindow& win, uint8_t* dst, uint32_t ow,
           uint32_t oh) {
  const std::vector<Tap> cols = taps(win.width, ow);
  const std::vector<Tap> rows = taps(win.height, oh);
  const size_t n = size_t{ow} * C;
  // Two filtered rows: `a` holds source row r0, `b` row r1, reused while they last.
  std::vector<uint16_t> a(n), b(n);
  int64_t held_a = -1, held_b = -1;
  const uint8_t* base = src + size_t{win.x} * C;
  const auto fetch = [&](uint32_t r, std::vector<uint16_t>& buf) {
    filter_row<C>(base + (size_t{win.y} + r) * stride, cols, buf.data());
  };
  for (uint32_t oy = 0; oy < oh; ++oy) {
    const Tap& r = rows[oy];
    if (held_a != r.i0) {
      if (held_b == r.i0) {
        std::swap(a, b);
        std::swap(held_a, held_b);
      } else {
        fetch(r.i0, a);
        held_a = r.i0;
      }
    }
    if (held_b != r.i1) {
      fetch(r.i1, b);
      held_b = r.i1;
    }
    blend_rows(a.data(), b.data(), static_cast<uint16_t>(256 - r.f), static_cast<uint16_t>(r.f),
               dst + size_t{oy} * n, n);
  }
}

}  // namespace

float next_zoom_step(float current, float lowest, float highest) {
  const float* first = nullptr;
  for (const float& s : kZoomSteps) {
    if (!(s >= lowest - 0.05f && s <= highest + 0.05f)) continue;
    if (!first) first = &s;
    if (s > current + 0.05f) return s;
  }
  if (first) return *first;
  return clampf(1.0f, lowest, std::max(lowest, highest));
}

float wheel_zoom(float current, float notches, float lowest, float highest) {
  return clampf(current * std::pow(1.1f, notches), lowest, std::max(lowest, highest));
}

std::string zoom_label(float zoom) {
  const int64_t t = saturating_round<int32_t>(zoom * 10.0f);
  const int64_t m = t < 0 ? -t : t;
  char buf[32];
  const int n = m % 10 == 0
                    ? std::snprintf(buf, sizeof buf, "%s%lld\u00D7", t < 0 ? "-" : "",
                                    static_cast<long long>(m / 10))
                    : std::snprintf(buf, sizeof buf, "%s%lld.%lld\u00D7", t < 0 ? "-" : "",
                                    static_cast<long long>(m / 10), static_cast<long long>(m % 10));
  return std::string(buf, static_cast<size_t>(n));
}

int32_t hardware_zoom(float zoom, int32_t min, int32_t max) {
  const float f = clampf((zoom - 1.0f) / 3.0f, 0.0f, 1.0f);
  const int64_t range = int64_t{max} - min;
  const int64_t v = int64_t{min} + saturating_round<int64_t>(static_cast<float>(range) * f);
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

ZoomWindow zoom_window(uint32_t width, uint32_t height, float zoom, float cx, float cy) {
  const float z = clampf(zoom, 1.0f, kMaxZoom);
  const auto side = [z](uint32_t full) {
    uint32_t s = saturating_round<uint32_t>(static_cast<float>(full) / z);
    s = std::min(std::max(s, 2u), full);
    return s & ~1u;
  };
  const auto origin = [](uint32_t full, uint32_t part, float c) {
    const float room = static_cast<float>(full - part);
    float o = std::round(clampf(c, 0.0f, 1.0f) * static_cast<float>(full) -
                         static_cast<float>(part) * 0.5f);
    o = std::min(std::max(o, 0.0f), room);
    // Large sides lose float precision: the integer bound keeps the window inside.
    return std::min(saturating_cast<uint32_t>(o), full - part) & ~1u;
  };
  ZoomWindow w;
  w.width = side(width);
  w.height = side(height);
  w.x = origin(width, w.width, cx);
  w.y = origin(height, w.height, cy);
  return w;
}

bool scale_plane(std::span<const uint8_t> src, size_t stride, ZoomWindow window,
                 uint32_t samples_per_pixel, std::span<uint8_t> dst, uint32_t out_width,
                 uint32_t out_height) {
  const uint32_t c = samples_per_pixel;
  if (c != 1 && c != 2) return false;
  if (out_width == 0 || out_height == 0) return true;
  if (window.width == 0 || window.height == 0) return false;
  // The last byte read is at (y + h − 1) × stride + (x + w) × c − 1; checked for wrap, as
  // every number here may come from a caller that got it wrong.
  uint64_t last_row, row_at, row_end, need, out_row, out_bytes;
  if (!add(window.y, window.height - 1, last_row) || !mul(last_row, stride, row_at) ||
      !add(window.x, window.width, row_end) || !mul(row_end, c, row_end) ||
      !add(row_at, row_end, need) || need > src.size())
    return false;
  if (row_end > stride && window.height > 1) return false;  // rows would overlap
  if (!mul(out_width, c, out_row) || !mul(out_row, out_height, out_bytes) || out_bytes > dst.size())
    return false;
  if (c == 1)
    scale<1>(src.data(), stride, window, dst.data(), out_width, out_height);
  else
    scale<2>(src.data(), stride, window, dst.data(), out_width, out_height);
  return true;
}

std::vector<uint8_t> zoom_nv12(std::span<const uint8_t> nv12, uint32_t width, uint32_t height,
                               float zoom, float cx, float cy) {
  const auto copy = [&] { return std::vector<uint8_t>(nv12.begin(), nv12.end()); };
  if (!(zoom > 1.0000001f)) return copy();
  if (width == 0 || height == 0 || width % 2 || height % 2) return copy();
  const uint64_t luma = uint64_t{width} * height;  // u32 × u32 fits in 64 bits
  if (luma > nv12.size() || luma + luma / 2 > nv12.size()) return copy();

  const ZoomWindow win = zoom_window(width, height, zoom, cx, cy);
  std::vector<uint8_t> out(luma + luma / 2);
  const std::span<uint8_t> o(out);
  scale_plane(nv12.first(luma), width, win, 1, o.first(luma), width, height);
  const ZoomWindow half{win.x / 2, win.y / 2, win.width / 2, win.height / 2};
  scale_plane(nv12.subspan(luma), width, half, 2, o.subspan(luma), width / 2, height / 2);
  return out;
}

}  // namespace media::lens
