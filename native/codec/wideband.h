// The call's wideband voice: ITU-T G.722 at 64 kbit/s (6 bits lower band, 2 bits upper band)
// on 20 ms frames of 320 samples at 16 kHz, one 160-byte payload each, with a fading repeat
// for lost frames. Bit-exact with the standard's integer arithmetic.
//
// Thread model: plain values owned by one call; every method on that call's media thread.
// Nothing here allocates, locks or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nq::codec {

inline constexpr size_t kWideSamples = 320;
inline constexpr size_t kWideFrameBytes = 160;

namespace g722 {

// One sub-band's adaptive predictor and quantiser state, the standard's variables.
struct Band {
  int32_t s = 0;
  int32_t sp = 0;
  int32_t sz = 0;
  int32_t r[3] = {};
  int32_t a[3] = {};
  int32_t ap[3] = {};
  int32_t p[3] = {};
  int32_t d[7] = {};
  int32_t b[7] = {};
  int32_t bp[7] = {};
  int32_t sg[7] = {};
  int32_t nb = 0;   // log scale factor
  int32_t det = 0;  // step size

  bool operator==(const Band&) const = default;
};

}  // namespace g722

struct WideEncoder {
  g722::Band low;
  g722::Band high;
  int32_t qmf[24] = {};

  WideEncoder() { reset(); }
  void reset();
  // 320 samples in, 160 bytes out.
  void encode(const int16_t* pcm, uint8_t* out);
};

struct WideDecoder {
  g722::Band low;
  g722::Band high;
  int32_t qmf[24] = {};
  int16_t last[kWideSamples] = {};
  int32_t lost = 0;
  bool have_last = false;

  WideDecoder() { reset(); }
  void reset();
  // 160 bytes in, 320 samples out; the output is kept for concealment.
  void decode(const uint8_t* frame, int16_t* pcm);
  // A frame from the peer of any size: a 160-byte one is decoded (true), anything else is
  // concealed (false).
  bool decode(std::span<const uint8_t> frame, int16_t* pcm);
  // One frame in place of a lost one: the last decoded frame under a falling gain.
  void conceal(int16_t* pcm);
};

}  // namespace nq::codec
