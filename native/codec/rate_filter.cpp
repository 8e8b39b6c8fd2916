#include "native/codec/rate_filter.h"

#include <cstring>

namespace nq::codec {
namespace {

void shift_in(int16_t* taps, int16_t sample) {
  std::memmove(taps, taps + 1, sizeof(int16_t) * (kHalfbandTaps - 1));
  taps[kHalfbandTaps - 1] = sample;
}

int64_t filter_sum(const int16_t* taps) {
  int64_t acc = 0;
  for (int j = 0; j < kHalfbandTaps; ++j) acc += int64_t{kHalfband[j]} * taps[j];
  return acc;
}

// Rounds the sum down by `shift` bits, saturating instead of wrapping.
int16_t round_saturate(int64_t acc, int shift) {
  const int64_t v = (acc + (int64_t{1} << (shift - 1))) >> shift;
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

}  // namespace

void Decimator::process(const int16_t* in, int16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    shift_in(taps, in[2 * i]);
    shift_in(taps, in[2 * i + 1]);
    out[i] = round_saturate(filter_sum(taps), 15);
  }
}

void Interpolator::process(const int16_t* in, int16_t* out, size_t n) {
  // The shift by 14, not 15, makes up for the inserted zeros.
  for (size_t i = 0; i < n; ++i) {
    shift_in(taps, in[i]);
    out[2 * i] = round_saturate(filter_sum(taps), 14);
    shift_in(taps, 0);
    out[2 * i + 1] = round_saturate(filter_sum(taps), 14);
  }
}

}  // namespace nq::codec
