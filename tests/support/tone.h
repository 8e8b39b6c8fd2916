// Test signals for calls: a sine frame generator and a frequency check by the Goertzel
// filter, to tell which tone came out of a decoder.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>

namespace nq::testing {

// Continues a sine of `freq` Hz at `rate` samples per second from sample `start`.
inline void sine(std::span<int16_t> out, double freq, double rate, uint64_t start,
                 double amplitude = 8000) {
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * freq * double(start + i) / rate)));
}

// The share of the signal's energy at `freq` (0 to about 1).
inline double tone_share(std::span<const int16_t> pcm, double freq, double rate) {
  if (pcm.empty()) return 0;
  const double w = 2 * std::numbers::pi * freq / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (int16_t x : pcm) {
    const double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += double(x) * x;
  }
  if (energy <= 0) return 0;
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * power / (double(pcm.size()) * energy);
}

}  // namespace nq::testing
