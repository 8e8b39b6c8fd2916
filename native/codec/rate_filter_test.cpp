#include "native/codec/rate_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

namespace nq::codec {
namespace {

TEST(HalfbandTaps, SymmetricWithUnitGainAtZeroHertz) {
  EXPECT_EQ(std::accumulate(kHalfband.begin(), kHalfband.end(), 0), 32768);
  for (int m = 0; m <= 31; ++m) {
    EXPECT_EQ(kHalfband[31 - m], kHalfband[31 + m]) << m;
    if (m > 0 && m % 2 == 0) {
      EXPECT_EQ(kHalfband[31 + m], 0) << m;
    }
  }
}

std::vector<int16_t> tone(double hz, double rate, size_t n, double peak) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] =
        static_cast<int16_t>(std::lrint(peak * std::sin(2 * std::numbers::pi * hz * i / rate)));
  }
  return out;
}

TEST(RateFilters, ConstantPassesAtUnitGainOnceTheTapsFill) {
  for (int16_t c : {int16_t{1}, int16_t{-7}, int16_t{1000}, int16_t{-32768}, int16_t{32767}}) {
    Decimator dec;
    std::vector<int16_t> in(320, c), out(160);
    dec.process(in.data(), out.data(), 160);
    for (size_t i = 32; i < 160; ++i) ASSERT_EQ(out[i], c) << "decimated " << c << " at " << i;

    Interpolator up;
    std::vector<int16_t> in8(160, c), out16(320);
    up.process(in8.data(), out16.data(), 160);
    for (size_t i = 64; i < 320; ++i) ASSERT_EQ(out16[i], c) << "interpolated " << c << " at " << i;
  }
}

// The amplitude of one frequency in a signal (a single bin of a Fourier transform).
double amplitude_at(const int16_t* x, size_t n, double hz, double rate) {
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    re += x[i] * std::cos(2 * std::numbers::pi * hz * i / rate);
    im += x[i] * std::sin(2 * std::numbers::pi * hz * i / rate);
  }
  return 2 * std::hypot(re, im) / n;
}

// The decimator keeps the lower band and removes what would alias into it; the
// interpolator removes the image its inserted zeros make.
TEST(RateFilters, PassTheLowBandAndRejectTheHighBand) {
  Decimator dec;
  auto low = tone(1000, 16000, 3200, 10000), high = tone(6000, 16000, 3200, 10000);
  std::vector<int16_t> out(1600);
  dec.process(low.data(), out.data(), 1600);
  EXPECT_NEAR(amplitude_at(out.data() + 200, 1200, 1000, 8000), 10000, 150);
  dec.reset();
  dec.process(high.data(), out.data(), 1600);
  EXPECT_LT(amplitude_at(out.data() + 200, 1200, 2000, 8000), 20);  // 6 kHz would fold to 2 kHz

  Interpolator up;
  auto in = tone(1000, 8000, 1600, 10000);
  std::vector<int16_t> up16(3200);
  up.process(in.data(), up16.data(), 1600);
  EXPECT_NEAR(amplitude_at(up16.data() + 400, 2400, 1000, 16000), 10000, 150);
  EXPECT_LT(amplitude_at(up16.data() + 400, 2400, 7000, 16000), 20);
}

// A full-scale square wave overshoots in the filter: it saturates, never wraps round.
TEST(RateFilters, SaturateInsteadOfWrapping) {
  // Plateaus of 16 samples; the filter's centre lags the newest input by 31 samples.
  std::vector<int16_t> square(3200);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 16) % 2 ? -32768 : 32767;
  Decimator dec;
  std::vector<int16_t> out(1600);
  dec.process(square.data(), out.data(), 1600);
  int at_top = 0;
  for (size_t i = 40; i < out.size(); ++i) {
    const size_t centre = 2 * i + 1 - 31;
    if (centre % 16 < 3 || centre % 16 > 13) continue;  // near an edge
    EXPECT_EQ(out[i] > 0, square[centre] > 0) << i;
    at_top += out[i] == 32767;
  }
  EXPECT_GT(at_top, 0);

  Interpolator up;
  std::vector<int16_t> up16(6400);
  up.process(square.data(), up16.data(), 3200);
  at_top = 0;
  for (size_t i = 100; i < up16.size(); ++i) {
    const size_t centre = (i - 31) / 2;  // input sample at the filter's centre
    if (centre % 16 < 3 || centre % 16 > 13) continue;
    EXPECT_EQ(up16[i] > 0, square[centre] > 0) << i;
    at_top += up16[i] == 32767;
  }
  EXPECT_GT(at_top, 0);
}

}  // namespace
}  // namespace nq::codec
