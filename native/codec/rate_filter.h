// The two sample-rate filters around the narrowband codec when the call's audio runs at
// 16 kHz: one 63-tap half-band FIR in Q15, decimating 16 -> 8 kHz and interpolating back.
//
// Thread model: plain values owned by one call; every method on that call's media thread.
// Nothing here allocates, locks or fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nq::codec {

inline constexpr int kHalfbandTaps = 63;

// Q15, symmetric about the centre tap; every even distance from it but 0 is zero. The taps
// sum to 32768, a gain of 1 at 0 Hz.
inline constexpr std::array<int32_t, kHalfbandTaps> kHalfband = [] {
  constexpr int32_t kOdd[16] = {10398, -3381, 1929, -1277, 896, -643, 464, -331,
                                232,   -159,  105,  -66,   39,  -21,  10,  -3};
  std::array<int32_t, kHalfbandTaps> h{};
  h[31] = 16384;
  for (int m = 1; m <= 31; m += 2) {
    h[31 - m] = kOdd[m / 2];
    h[31 + m] = kOdd[m / 2];
  }
  return h;
}();

struct Decimator {
  int16_t taps[kHalfbandTaps] = {};  // the newest sample last

  void reset() { *this = Decimator{}; }
  // 2n samples at 16 kHz in, n samples at 8 kHz out.
  void process(const int16_t* in, int16_t* out, size_t n);
};

struct Interpolator {
  int16_t taps[kHalfbandTaps] = {};  // the newest sample last

  void reset() { *this = Interpolator{}; }
  // n samples at 8 kHz in, 2n samples at 16 kHz out.
  void process(const int16_t* in, int16_t* out, size_t n);
};

}  // namespace nq::codec
