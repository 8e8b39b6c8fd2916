/*
 * Codes 16 kHz speech as G.722 does at 64 kbit/s, one byte for each pair of samples. A mirror
 * filter splits the pair into a lower and an upper band; each band sends the quantised difference
 * from its own prediction, 6 bits for the lower and 2 for the upper. Encoder and decoder then run
 * the same adaptation on those codes, so their band states agree only while the decoder gets each
 * frame once and in order. Concealment replays stored output and leaves the band states alone.
 */
#include "native/codec/wideband.h"

#include <algorithm>
#include <cstring>

namespace nq::codec {
namespace {

using g722::Band;

// The standard's tables for 64 kbit/s operation.
constexpr int32_t kQ6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                             473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                             1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
// Maps the interval found by quantize_low to the code for a negative difference; kIlp does so for
// the others. The search yields 1 to 30, so the end entries are padding.
constexpr int32_t kIln[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                              18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr int32_t kIlp[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                              46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
constexpr int32_t kWl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
// Folds the 4-bit code to a size class shared by both signs: codes 1 and 8 are the largest steps
// down and up, and both give 7. kWl then raises the scale for large classes and lowers it for
// small ones.
constexpr int32_t kRl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
// One octave in 32 steps, 2048 * 2^(i / 32); adapt_scale supplies the octave by shifting.
constexpr int32_t kIlb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                              2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                              3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
constexpr int32_t kQm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                              20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr int32_t kQm6[64] = {
    -136,   -136,   -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360, -8576, -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
    -4008,  -3576,  -3168, -2776, -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
    21904,  19008,  16704, 14984, 13512,  12280,  11192,  10232,  9360,   8576,   7856,
    7192,   6576,   6000,  5456,  4944,   4464,   4008,   3576,   3168,   2776,   2400,
    2032,   1688,   1360,  1040,  728,    432,    136,    -432,   -136};
constexpr int32_t kQm2[4] = {-7408, -1616, 7408, 1616};
constexpr int32_t kIhn[3] = {0, 1, 0};
constexpr int32_t kIhp[3] = {0, 3, 2};
constexpr int32_t kWh[3] = {0, -214, 798};
constexpr int32_t kRh2[4] = {2, 1, 2, 1};
// One half of a symmetric 24-tap filter; the other is the same list reversed. The entries sum to
// 4096, which sets the shifts after the sums.
constexpr int32_t kQmf[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

constexpr int32_t saturate(int32_t v) { return std::max(-32768, std::min(v, 32767)); }

// +v when the two sign words (0 or -1) are equal, -v when they differ; without branches,
// as the signs of speech are not predictable.
constexpr int32_t same_sign(int32_t sg_a, int32_t sg_b, int32_t v) {
  // With m = 0 this leaves v; with m = -1 it inverts the bits and adds 1, which is -v.
  const int32_t m = sg_a ^ sg_b;
  return (v ^ m) - m;
}

// Block 4: the adaptive predictor update, shared by both bands of encoder and decoder.
void update_predictor(Band& s, int32_t d) {
  // RECONS, PARREC
  s.d[0] = d;
  s.r[0] = saturate(s.s + d);
  s.p[0] = saturate(s.sz + d);

  // UPPOL2
  for (int i = 0; i < 3; ++i) s.sg[i] = s.p[i] >> 15;
  int32_t wd1 = saturate(s.a[1] * 4);
  int32_t wd2 = std::min(same_sign(s.sg[0], s.sg[1], -wd1), 32767);
  int32_t wd3 = (wd2 >> 7) + same_sign(s.sg[0], s.sg[2], 128);
  // The old coefficient leaks by 1/128 at each step, so the effect of a past mismatch between the
  // two sides fades.
  wd3 += (s.a[2] * 32512) >> 15;
  // Coefficients are in Q14, so 12288 is a limit of 0.75.
  s.ap[2] = std::max(-12288, std::min(wd3, 12288));

  // UPPOL1
  s.sg[0] = s.p[0] >> 15;
  s.sg[1] = s.p[1] >> 15;
  wd1 = same_sign(s.sg[0], s.sg[1], 192);
  wd2 = (s.a[1] * 32640) >> 15;
  // Needs the new ap[2], so this step has to follow UPPOL2. The joint limit keeps the two-pole
  // section stable: with ap[2] = 12288, ap[1] may reach 3072 at most.
  wd3 = saturate(15360 - s.ap[2]);
  s.ap[1] = std::max(-wd3, std::min(saturate(wd1 + wd2), wd3));

  // UPZERO
  wd1 = d == 0 ? 0 : 128;
  s.sg[0] = d >> 15;
  // Each zero coefficient leaks by 1/256 and moves by 128 towards the sign agreement of d with its
  // delayed value. When d is 0 only the leak acts.
  for (int i = 1; i < 7; ++i) {
    s.sg[i] = s.d[i] >> 15;
    s.bp[i] = saturate(same_sign(s.sg[i], s.sg[0], wd1) + ((s.b[i] * 32640) >> 15));
  }

  // DELAYA
  for (int i = 6; i > 0; --i) {
    // Runs from the oldest entry down, so each value moves on before it is overwritten. New
    // coefficients replace the old ones only here, after the updates have read the old set.
    s.d[i] = s.d[i - 1];
    s.b[i] = s.bp[i];
  }
  for (int i = 2; i > 0; --i) {
    s.r[i] = s.r[i - 1];
    s.p[i] = s.p[i - 1];
    s.a[i] = s.ap[i];
  }

  // FILTEP
  wd1 = saturate(s.r[1] + s.r[1]);
  wd1 = (s.a[1] * wd1) >> 15;
  wd2 = saturate(s.r[2] + s.r[2]);
  wd2 = (s.a[2] * wd2) >> 15;
  s.sp = saturate(wd1 + wd2);

  // FILTEZ
  int32_t sz = 0;
  for (int i = 1; i < 7; ++i) sz += (s.b[i] * saturate(s.d[i] + s.d[i])) >> 15;
  s.sz = saturate(sz);

  // PREDIC
  s.s = saturate(s.sp + s.sz);
}

// Blocks 3L/3H: the log scale factor and the step size it gives.
void adapt_scale(Band& s, int32_t weight, int32_t limit, int32_t shift) {
  // The scale leaks by 1/128, then moves by the weight of the last code, within 0 and the limit.
  s.nb = std::clamp(((s.nb * 127) >> 7) + weight, 0, limit);
  // Bits 6 to 10 pick the step within the octave, the bits above it the octave. For the lower band
  // nb = 18432 gives entry 0 and a shift of 8 - 9 = -1, so det = (2048 << 1) << 2 = 16384.
  const int32_t wd1 = (s.nb >> 6) & 31;
  const int32_t wd2 = shift - (s.nb >> 11);
  const int32_t wd3 = wd2 < 0 ? kIlb[wd1] << -wd2 : kIlb[wd1] >> wd2;
  s.det = wd3 << 2;
}

void adapt_low(Band& s, int32_t ilow) {
  const int32_t ril = ilow >> 2;
  // Only the upper 4 of the 6 bits drive the adaptation. The difference has to be taken before
  // adapt_scale replaces det, the step size the code was made with.
  const int32_t dlow = (s.det * kQm4[ril]) >> 15;
  adapt_scale(s, kWl[kRl42[ril]], 18432, 8);
  update_predictor(s, dlow);
}

void adapt_high(Band& s, int32_t ihigh) {
  const int32_t dhigh = (s.det * kQm2[ihigh]) >> 15;
  adapt_scale(s, kWh[kRh2[ihigh]], 22528, 10);
  update_predictor(s, dhigh);
}

int32_t quantize_low(const Band& s, int32_t xlow) {
  const int32_t el = saturate(xlow - s.s);
  // -(el + 1) sends -1 to 0 and -32768 to 32767, so the magnitude stays within 16 bits.
  const int32_t wd = el >= 0 ? el : -(el + 1);
  int i = 1;
  // Thresholds grow with det. At det = 32 a difference of 0 passes the first three, which scale to
  // 0, and stops at i = 4, code 58. A difference above them all leaves i at 30.
  for (; i < 30; ++i) {
    if (wd < ((kQ6[i] * s.det) >> 12)) break;
  }
  return el < 0 ? kIln[i] : kIlp[i];
}

int32_t quantize_high(const Band& s, int32_t xhigh) {
  const int32_t eh = saturate(xhigh - s.s);
  const int32_t wd = eh >= 0 ? eh : -(eh + 1);
  const int32_t mih = wd >= ((564 * s.det) >> 12) ? 2 : 1;
  return eh < 0 ? kIhn[mih] : kIhp[mih];
}

void reset_bands(Band& low, Band& high, int32_t* qmf) {
  low = Band{};
  high = Band{};
  // The step sizes that adapt_scale gives for nb = 0: (2048 >> 8) << 2 = 32 here and (2048 >> 10)
  // << 2 = 8 for the upper band.
  low.det = 32;
  high.det = 8;
  std::memset(qmf, 0, sizeof(int32_t) * 24);
}

// The mirror filter's delay line: the first sample of each pair in qmf[0..11], the second in
// qmf[12..23], oldest first, so that both halves are plain dot products.
void shift_in(int32_t* qmf, int32_t first, int32_t second) {
  std::memmove(qmf, qmf + 1, sizeof(int32_t) * 11);
  std::memmove(qmf + 12, qmf + 13, sizeof(int32_t) * 11);
  qmf[11] = first;
  qmf[23] = second;
}

// The sums over the older and the newer sample of each pair.
void mirror_sums(const int32_t* qmf, int32_t& first_sum, int32_t& second_sum) {
  int32_t a = 0;
  int32_t b = 0;
  for (int i = 0; i < 12; ++i) a += qmf[i] * kQmf[i];
  for (int i = 0; i < 12; ++i) b += qmf[12 + i] * kQmf[11 - i];
  first_sum = a;
  second_sum = b;
}

}  // namespace

void WideEncoder::reset() { reset_bands(low, high, qmf); }

void WideEncoder::encode(const int16_t* pcm, uint8_t* out) {
  for (size_t n = 0; n < kWideFrameBytes; ++n) {
    shift_in(qmf, pcm[2 * n], pcm[2 * n + 1]);
    int32_t sum_odd = 0;
    int32_t sum_even = 0;
    mirror_sums(qmf, sum_odd, sum_even);
    // The sum of the two phases is the lower band, their difference the upper. A constant 1000
    // gives 2 * 4096 * 1000 >> 14 = 500 below and 0 above.
    const int32_t xlow = (sum_even + sum_odd) >> 14;
    const int32_t xhigh = (sum_even - sum_odd) >> 14;

    const int32_t ilow = quantize_low(low, xlow);
    adapt_low(low, ilow);
    const int32_t ihigh = quantize_high(high, xhigh);
    adapt_high(high, ihigh);
    // The upper band's code takes the top two bits: 2 and 58 make 128 + 58 = 186.
    out[n] = static_cast<uint8_t>(ihigh << 6 | ilow);
  }
}

void WideDecoder::reset() {
  reset_bands(low, high, qmf);
  std::memset(last, 0, sizeof last);
  lost = 0;
  have_last = false;
}

void WideDecoder::decode(const uint8_t* frame, int16_t* pcm) {
  for (size_t n = 0; n < kWideFrameBytes; ++n) {
    const int32_t ilow = frame[n] & 0x3F;
    const int32_t ihigh = (frame[n] >> 6) & 0x03;

    // Blocks 5L and 6L: the lower band's output from the full 6-bit code.
    const int32_t rlow = std::clamp(low.s + ((low.det * kQm6[ilow]) >> 15), -16384, 16383);
    // Comes after the output value, which needs the prediction and step size the encoder quantised
    // against.
    adapt_low(low, ilow);

    // Blocks 2H, 5H and 6H.
    const int32_t dhigh = (high.det * kQm2[ihigh]) >> 15;
    const int32_t rhigh = std::clamp(dhigh + high.s, -16384, 16383);
    adapt_high(high, ihigh);

    shift_in(qmf, rlow + rhigh, rlow - rhigh);
    int32_t out_even = 0;
    int32_t out_odd = 0;
    mirror_sums(qmf, out_even, out_odd);
    // The gain of 4096 over a shift of 11 doubles the value, making up for the halving in the
    // encoder: 500 comes back as 1000.
    pcm[2 * n] = static_cast<int16_t>(saturate(out_odd >> 11));
    pcm[2 * n + 1] = static_cast<int16_t>(saturate(out_even >> 11));
  }
  // Kept for conceal(), which replays these samples.
  std::memcpy(last, pcm, sizeof last);
  have_last = true;
  lost = 0;
}

bool WideDecoder::decode(std::span<const uint8_t> frame, int16_t* pcm) {
  if (frame.data() == nullptr || frame.size() != kWideFrameBytes) {
    conceal(pcm);
    return false;
  }
  decode(frame.data(), pcm);
  return true;
}

void WideDecoder::conceal(int16_t* pcm) {
  const int32_t k = lost;
  // Stops at the maximum, so a long outage cannot overflow the count.
  if (lost < INT32_MAX) ++lost;
  // Also keeps k at 4 or below for the shifts that follow.
  if (!have_last || k + 1 > 5) {
    std::memset(pcm, 0, sizeof(int16_t) * kWideSamples);
    return;
  }
  // Fade the last good frame: 1 to 1/2 over the first lost frame, halving each time, to 0
  // over the fifth. The band states stay where the last good frame left them.
  const int32_t start = 32768 >> k;
  const int32_t end = k + 1 == 5 ? 0 : 32768 >> (k + 1);
  for (size_t i = 0; i < kWideSamples; ++i) {
    // In the first lost frame the gain at i = 160 is 32768 - 16384 * 160 / 320 = 24576, or 3/4.
    // Each frame starts at the gain where the one before was heading, so there is no step between
    // them.
    const int32_t gain = start + (end - start) * static_cast<int32_t>(i) / 320;
    pcm[i] = static_cast<int16_t>(last[i] * gain / 32768);
  }
}

}  // namespace nq::codec
