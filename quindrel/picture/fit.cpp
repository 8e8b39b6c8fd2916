// Scaling down with a triangle filter in fixed point: the rows first over whole rows,
// then along each of the few rows left.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quindrel/picture/picture.h"

namespace quindrel::picture {

namespace {

// The taps of one output sample along an axis: the first source index and its weights,
// 14-bit fixed point summing to exactly 1 << 14.
struct Taps {
  int first = 0;
  std::vector<int32_t> weights;
};

// A triangle filter as wide as the scale asks (one output pixel's span on each side),
// centred on the output pixel's centre, cut at the edges and normalised there.
std::vector<Taps> triangle_taps(int in, int out) {
  std::vector<Taps> taps(static_cast<size_t>(out));
  const double scale = static_cast<double>(out) / in;  // at most 1: never enlarged
  const double radius = 1 / scale;
  for (int o = 0; o < out; ++o) {
    const double centre = (o + 0.5) / scale;
    const int lo = std::max(0, static_cast<int>(centre - radius));
    const int hi = std::min(in - 1, static_cast<int>(centre + radius));
    std::vector<double> w;
    double sum = 0;
    for (int t = lo; t <= hi; ++t) {
      const double v = std::max(0.0, 1 - std::abs(t + 0.5 - centre) * scale);
      w.push_back(v);
      sum += v;
    }
    Taps& tp = taps[static_cast<size_t>(o)];
    tp.first = lo;
    int32_t given = 0;
    for (double v : w) {
      tp.weights.push_back(static_cast<int32_t>(std::lround(v / sum * (1 << 14))));
      given += tp.weights.back();
    }
    // Rounding leftovers go to the largest weight, so a flat picture stays exactly flat.
    auto& top = *std::max_element(tp.weights.begin(), tp.weights.end());
    top += (1 << 14) - given;
  }
  return taps;
}

// One weighted source row added into the accumulators: the bulk of the work, and 32-bit
// multiplies, which only AVX2 does eight at a time.
__attribute__((target_clones("avx2", "default"))) void accumulate(uint32_t* __restrict acc,
                                                                  const uint8_t* __restrict src,
                                                                  uint32_t weight, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] += weight * src[i];
}

}  // namespace

Picture fit_within(Picture picture, int side) {
  const int longer = std::max(picture.width, picture.height);
  if (longer <= side) return picture;
  auto scaled = [&](int n) {
    const uint64_t v = (static_cast<uint64_t>(n) * static_cast<uint64_t>(side) + longer / 2) /
                       static_cast<uint64_t>(longer);
    return std::max(1, static_cast<int>(v));
  };
  const int w = picture.width, h = picture.height, c = picture.channels;
  Picture out{scaled(w), scaled(h), c, {}};
  const std::vector<Taps> rows = triangle_taps(h, out.height), cols = triangle_taps(w, out.width);
  const size_t in_row = static_cast<size_t>(w) * c, out_row = static_cast<size_t>(out.width) * c;
  out.pixels.resize(out_row * static_cast<size_t>(out.height));
  // Rows first, over whole rows (the loop the compiler vectorises), into 16 bits with 8
  // bits below the sample; then along each of the few rows left.
  std::vector<uint32_t> acc(in_row);
  std::vector<uint16_t> mid(in_row);
  for (int oy = 0; oy < out.height; ++oy) {
    const Taps& r = rows[static_cast<size_t>(oy)];
    std::fill(acc.begin(), acc.end(), 0);
    for (size_t k = 0; k < r.weights.size(); ++k)
      accumulate(
          acc.data(),
          picture.pixels.data() + static_cast<size_t>(r.first + static_cast<int>(k)) * in_row,
          static_cast<uint32_t>(r.weights[k]), in_row);
    for (size_t i = 0; i < in_row; ++i) mid[i] = static_cast<uint16_t>((acc[i] + (1 << 5)) >> 6);
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(oy) * out_row;
    for (int ox = 0; ox < out.width; ++ox) {
      const Taps& t = cols[static_cast<size_t>(ox)];
      for (int ch = 0; ch < c; ++ch) {
        // At most 2^14 · 65280 in all: 32 bits hold it.
        uint32_t v = 0;
        const uint16_t* m = mid.data() + static_cast<size_t>(t.first) * c + ch;
        for (size_t k = 0; k < t.weights.size(); ++k)
          v += static_cast<uint32_t>(t.weights[k]) * m[k * c];
        dst[static_cast<size_t>(ox) * c + ch] =
            static_cast<uint8_t>(std::min<uint32_t>(255, (v + (1 << 21)) >> 22));
      }
    }
  }
  return out;
}

}  // namespace quindrel::picture
