// The call's narrowband voice codec: 20 ms of 8 kHz mono speech (160 samples) in one
// 33-byte frame, regular-pulse excitation with long-term prediction. Our own format: both
// ends run this code, so every step is single-precision float in a fixed order and the
// unit is built without contraction or fast-math, giving the same bytes in every build.
//
// Thread model: plain values owned by one call; every method on that call's media thread.
// Nothing here allocates, locks or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nq::codec {

inline constexpr size_t kNarrowSamples = 160;
inline constexpr size_t kNarrowFrameBytes = 33;
inline constexpr int kLarCount = 10;
inline constexpr int kSubframes = 4;
inline constexpr int kSubframeSamples = 40;
inline constexpr int kPulses = 13;
inline constexpr int kMinLag = 40;
inline constexpr int kMaxLag = 167;
// 167 past samples followed by the 40-sample work area.
inline constexpr int kExcitationHistory = kMaxLag;
inline constexpr int kExcitationSize = kExcitationHistory + kSubframeSamples;

extern const int kLarBits[kLarCount];
extern const float kLarRange[kLarCount];
extern const float kLtpGain[4];

struct SubframeParams {
  uint8_t lag = 0;  // delay minus 40
  uint8_t gain = 0;
  uint8_t grid = 0;
  uint8_t xmax = 0;
  uint8_t pulses[kPulses] = {};
};

struct FrameParams {
  uint8_t lar[kLarCount] = {};
  SubframeParams sub[kSubframes] = {};
};

void pack_frame(const FrameParams& p, uint8_t* out);   // writes 33 bytes
void unpack_frame(const uint8_t* in, FrameParams& p);  // reads 33 bytes

int lar_quantize(float v, int i);
float lar_dequantize(int code, int i);
int xmax_quantize(float v);
float xmax_dequantize(int code);

void autocorrelation(const float* x, int n, float* r, int p);  // r has p + 1 entries
void levinson_durbin(const float* r, int p, float* k);
void interpolate_lar(const float* prev, const float* cur, int s, float* out);
void lattice_analysis(const float* k, float* u, float* x, int n);
void lattice_synthesis(const float* k, float* v, float* x, int n);
void rpe_weighting_filter(const float* e, float* x);
void reconstruct_subframe(const SubframeParams& sp, float gain, float* excitation, float* out);

struct Encoder {
  float hp_in = 0;
  float hp_out = 0;
  float emph = 0;
  float prev_lar[kLarCount] = {};
  float analysis[kLarCount] = {};
  float excitation[kExcitationSize] = {};

  void reset() { *this = Encoder{}; }
  // 160 samples in, 33 bytes out.
  void encode(const int16_t* pcm, uint8_t* out);
  // The high-pass and pre-emphasis step of `encode` on its own, advancing the same memory.
  void preprocess(const int16_t* pcm, float* out);
};

struct Decoder {
  float prev_lar[kLarCount] = {};
  float synthesis[kLarCount + 1] = {};
  float excitation[kExcitationSize] = {};
  float deemph = 0;
  int32_t lost = 0;
  bool have_last = false;
  FrameParams last{};

  void reset() { *this = Decoder{}; }
  // 33 bytes in, 160 samples out.
  void decode(const uint8_t* frame, int16_t* pcm);
  // A frame from the peer of any size: a 33-byte one is decoded (true), anything else is
  // concealed (false).
  bool decode(std::span<const uint8_t> frame, int16_t* pcm);
  // One frame in place of a lost one.
  void conceal(int16_t* pcm);
  void synthesize(const FrameParams& params, float gain, int16_t* pcm);
};

}  // namespace nq::codec
