/*
 * Encodes a frame by removing the short-term spectral shape, predicting each sub-frame from past
 * excitation and coding what remains as thirteen evenly spaced pulses; decoding rebuilds the
 * excitation and runs the inverse filter. Encoder and Decoder share the dequantizers, LAR
 * interpolation and reconstruct_subframe, so over an unbroken run of frames from reset both hold
 * the same previous LARs and excitation history. Each frame depends on the memory left by the one
 * before, so frames must pass through one object in order. A change to a shared step or table
 * therefore changes both ends at once.
 */
#include "native/codec/narrowband.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nq::codec {

// The widths add up to 40 bits; with 4 sub-frames of 56 bits that makes 264 bits, exactly 33
// bytes. Changing one width changes the frame size.
const int kLarBits[kLarCount] = {6, 6, 5, 5, 4, 4, 3, 3, 2, 2};
const float kLarRange[kLarCount] = {3.6f, 3.2f, 2.8f, 2.4f, 2.0f, 1.8f, 1.6f, 1.4f, 1.2f, 1.2f};
const float kLtpGain[4] = {0.1f, 0.35f, 0.65f, 0.95f};

namespace {

constexpr int kOrder = kLarCount;
constexpr int kAnalysisLength = static_cast<int>(kNarrowSamples);
// Pulse codes 0 to 7 stand for -3.5 to +3.5 steps, so with this step the outermost codes land on
// plus or minus the coded amplitude.
constexpr float kPulseStep = 0.2857143f;  // 1 / 3.5

// The analysis window and the lag window, computed once at start in single precision.
struct Windows {
  float analysis[kAnalysisLength];
  float lag[kOrder + 1];
  Windows() {
    for (int n = 0; n < kAnalysisLength; ++n) {
      analysis[n] = 0.54f - 0.46f * std::cos(static_cast<float>(n) * 6.2831855f / 159.0f);
    }
    for (int i = 0; i <= kOrder; ++i) {
      // 376.99112 is 2 pi times 60, a 60 Hz widening at 8000 samples per second. It tapers lag 10
      // to about 0.895, which softens sharp spectral peaks.
      const float t = static_cast<float>(i) * 376.99112f / 8000.0f;
      lag[i] = std::exp(-0.5f * (t * t));
    }
  }
};
const Windows kWindows;

class BitWriter {
 public:
  // Clearing the frame first is required, because put only ever sets bits.
  explicit BitWriter(uint8_t* out) : out_(out) { std::memset(out, 0, kNarrowFrameBytes); }
  // Writes the most significant bit first; bits of value above the given width are dropped
  // silently, so callers must pass codes already in range.
  void put(unsigned value, int bits) {
    for (int b = bits - 1; b >= 0; --b) {
      if ((value >> b) & 1u) out_[at_ / 8] |= static_cast<uint8_t>(0x80u >> (at_ % 8));
      ++at_;
    }
  }

 private:
  uint8_t* out_;
  int at_ = 0;
};

class BitReader {
 public:
  explicit BitReader(const uint8_t* in) : in_(in) {}
  // The result is a byte, so a field may be at most 8 bits wide; the widest in use is the 7-bit
  // lag.
  uint8_t get(int bits) {
    unsigned v = 0;
    for (int b = 0; b < bits; ++b) {
      v = v << 1 | ((in_[at_ / 8] >> (7 - at_ % 8)) & 1u);
      ++at_;
    }
    return static_cast<uint8_t>(v);
  }

 private:
  const uint8_t* in_;
  int at_ = 0;
};

int lar_levels(int i) { return 1 << kLarBits[i]; }

float lar_step(int i) { return (kLarRange[i] + kLarRange[i]) / static_cast<float>(lar_levels(i)); }

// Inverse of the log((1 + k) / (1 - k)) taken in encode. The tanh keeps every coefficient inside
// (-1, 1) over the LAR table's range, which the synthesis lattice needs to stay stable.
void reflection_from_lar(const float* lar, float* k) {
  for (int i = 0; i < kOrder; ++i) k[i] = std::tanh(0.5f * lar[i]);
}

// A parameter set that decodes to nothing: middle LAR codes, no pitch, zero pulses.
constexpr FrameParams neutral_params() {
  constexpr uint8_t kMiddle[kLarCount] = {32, 32, 16, 16, 8, 8, 4, 4, 2, 2};
  FrameParams p;
  for (int i = 0; i < kLarCount; ++i) p.lar[i] = kMiddle[i];
  for (auto& s : p.sub) {
    for (auto& pulse : s.pulses) pulse = 4;
  }
  return p;
}
constexpr FrameParams kNeutral = neutral_params();

// The limits are tested before the conversion, since a value outside the int16_t range would not
// survive the cast.
int16_t clip_sample(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(std::lrint(v));
}

}  // namespace

void pack_frame(const FrameParams& p, uint8_t* out) {
  BitWriter w(out);
  for (int i = 0; i < kLarCount; ++i) w.put(p.lar[i], kLarBits[i]);
  for (const auto& s : p.sub) {
    w.put(s.lag, 7);
    w.put(s.gain, 2);
    w.put(s.grid, 2);
    w.put(s.xmax, 6);
    for (uint8_t pulse : s.pulses) w.put(pulse, 3);
  }
}

// Must read the fields in the order and widths pack_frame writes them. Any 33 bytes give codes
// within their tables' ranges, so there is no failure to report.
void unpack_frame(const uint8_t* in, FrameParams& p) {
  BitReader r(in);
  for (int i = 0; i < kLarCount; ++i) p.lar[i] = r.get(kLarBits[i]);
  for (auto& s : p.sub) {
    s.lag = r.get(7);
    s.gain = r.get(2);
    s.grid = r.get(2);
    s.xmax = r.get(6);
    for (uint8_t& pulse : s.pulses) pulse = r.get(3);
  }
}

int lar_quantize(float v, int i) {
  const int n = lar_levels(i);
  const long code = std::lrint(v / lar_step(i)) + n / 2;
  return static_cast<int>(std::clamp<long>(code, 0, n - 1));
}

float lar_dequantize(int code, int i) {
  const int n = lar_levels(i);
  code = std::clamp(code, 0, n - 1);
  return lar_step(i) * static_cast<float>(code - n / 2);
}

// Quarter-octave scale, rounded up so that the decoded amplitude is not below the peak until code
// 63 saturates. A peak of 1000 gives ceil(39.86) = 40, which decodes to 1024.
int xmax_quantize(float v) {
  if (!(v > 1.0f)) return 0;  // also not a number
  const float code = std::ceil(4.0f * std::log2(v));
  return code >= 63.0f ? 63 : static_cast<int>(code);
}

float xmax_dequantize(int code) {
  return std::exp2(static_cast<float>(std::clamp(code, 0, 63)) / 4.0f);
}

void autocorrelation(const float* x, int n, float* r, int p) {
  n = std::clamp(n, 0, kAnalysisLength);
  p = std::clamp(p, 0, kOrder);
  float y[kAnalysisLength];
  for (int i = 0; i < n; ++i) y[i] = x[i] * kWindows.analysis[i];
  for (int k = 0; k <= p; ++k) {
    float acc = 0.0f;
    for (int i = k; i < n; ++i) acc += y[i] * y[i - k];
    r[k] = acc;
  }
  // The added 1 keeps r[0] positive even for a silent frame, so the recursion can divide by it;
  // the small scale factor acts as a faint noise floor.
  r[0] = 1.0001f * r[0] + 1.0f;
  for (int k = 1; k <= p; ++k) r[k] = r[k] * kWindows.lag[k];
}

void levinson_durbin(const float* r, int p, float* k) {
  p = std::clamp(p, 0, kOrder);
  // Zeroed up front so that an early return leaves the remaining stages as pass-throughs.
  for (int i = 0; i < p; ++i) k[i] = 0.0f;
  float err = r[0];
  if (!(err > 0.0f)) return;
  float a[kOrder + 1] = {};
  float next[kOrder + 1];
  for (int i = 1; i <= p; ++i) {
    float acc = r[i];
    for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
    float ki = -acc / err;
    // Limiting to 0.99 keeps 1 - k away from zero, so the logarithm in encode stays finite (at
    // most about 5.29) before the quantizer clamps it.
    if (ki > 0.99f) {
      ki = 0.99f;
    } else {
      ki = std::max(ki, -0.99f);
    }
    k[i - 1] = ki;
    // Built in a second array because a[j] and a[i - j] each need the other's old value.
    for (int j = 1; j < i; ++j) next[j] = a[j] + ki * a[i - j];
    for (int j = 1; j < i; ++j) a[j] = next[j];
    a[i] = ki;
    err = err * (1.0f - ki * ki);
    if (!(err > 0.0f)) return;
  }
}

// Weights run from three quarters previous at s = 0 to entirely current at s = 3, avoiding an
// abrupt spectral change at the frame boundary.
void interpolate_lar(const float* prev, const float* cur, int s, float* out) {
  static constexpr float kWeight[kSubframes] = {0.75f, 0.5f, 0.25f, 0.0f};
  const float w = kWeight[s & 3];
  const float rest = 1.0f - w;
  for (int i = 0; i < kLarCount; ++i) out[i] = prev[i] * w + cur[i] * rest;
}

// Filters x in place into the prediction residual. The memory u holds each stage's delayed
// backward value and carries over between sub-frames even though k changes.
void lattice_analysis(const float* k, float* u, float* x, int n) {
  for (int t = 0; t < n; ++t) {
    const float in = x[t];
    float f = in;
    float old = u[0];
    for (int i = 0; i < kOrder; ++i) {
      const float f_next = old * k[i] + f;
      if (i + 1 < kOrder) {
        // Save the delayed value before overwriting it, because the next stage needs the one from
        // the previous sample.
        const float old_next = u[i + 1];
        u[i + 1] = f * k[i] + old;
        old = old_next;
      }
      f = f_next;
    }
    u[0] = in;
    x[t] = f;
  }
}

// Undoes lattice_analysis when given the same coefficients. Stages run from last to first so that
// v[i + 1] is overwritten only after stage i + 1 has read it; the last stage writes v[10], hence
// the eleventh entry.
void lattice_synthesis(const float* k, float* v, float* x, int n) {
  for (int t = 0; t < n; ++t) {
    float s = x[t];
    for (int i = kOrder - 1; i >= 0; --i) {
      s = s - k[i] * v[i];
      v[i + 1] = k[i] * s + v[i];
    }
    v[0] = s;
    x[t] = s;
  }
}

void rpe_weighting_filter(const float* e, float* x) {
  static constexpr float kH[11] = {
      -134.0f / 8192.0f, -374.0f / 8192.0f, 0.0f, 2054.0f / 8192.0f, 5741.0f / 8192.0f, 1.0f,
      5741.0f / 8192.0f, 2054.0f / 8192.0f, 0.0f, -374.0f / 8192.0f, -134.0f / 8192.0f};
  // Zeros around the sub-frame stand for the samples outside it; adding their products
  // changes no sum (at most the sign of a zero, which nothing downstream sees).
  float padded[kSubframeSamples + 10] = {};
  // The offset of 5 centres the symmetric filter, so x[i] is aligned with e[i] and the chosen
  // pulse positions need no delay correction.
  std::memcpy(padded + 5, e, sizeof(float) * kSubframeSamples);
  for (int i = 0; i < kSubframeSamples; ++i) {
    float acc = 0.0f;
    for (int j = 0; j < 11; ++j) acc += kH[j] * padded[i + j];
    x[i] = acc;
  }
}

// Both ends advance their excitation history here. The gain scales the pulses and the long-term
// part alike; the encoder passes 1.
void reconstruct_subframe(const SubframeParams& sp, float gain, float* exc, float* out) {
  const float amplitude = std::exp2(static_cast<float>(std::min<int>(sp.xmax, 63)) / 4.0f);
  const float d = (amplitude * kPulseStep) * gain;
  float rpe[kSubframeSamples] = {};
  for (int j = 0; j < kPulses; ++j) {
    // The last index is at most 3 + 3 * 12 = 39, the end of the sub-frame.
    rpe[(sp.grid & 3) + 3 * j] = (static_cast<float>(sp.pulses[j]) - 3.5f) * d;
  }
  const float g = gain * kLtpGain[sp.gain & 3];
  const int lag = (sp.lag & 0x7F) + kMinLag;
  for (int i = 0; i < kSubframeSamples; ++i) {
    // Since the lag is at least 40, the highest index read is 167 - 40 + 39 = 166, so this never
    // reads a sample written by the same loop.
    const float u = exc[kExcitationHistory - lag + i] * g + rpe[i];
    exc[kExcitationHistory + i] = u;
    out[i] = u;
  }
  // Source and destination overlap, so memcpy would not do here.
  std::memmove(exc, exc + kSubframeSamples, sizeof(float) * kExcitationHistory);
}

// The high-pass removes a constant offset: a steady input of 1000 after reset gives 1000, 999, 998
// and so on towards zero. The decoder reverses only the 0.86 pre-emphasis, not this high-pass.
void Encoder::preprocess(const int16_t* pcm, float* out) {
  for (size_t n = 0; n < kNarrowSamples; ++n) {
    const float x = static_cast<float>(pcm[n]);
    const float h = hp_out * 0.999f + (x - hp_in);
    out[n] = h - emph * 0.86f;
    hp_in = x;
    hp_out = h;
    emph = h;
  }
}

void Encoder::encode(const int16_t* pcm, uint8_t* out) {
  float y[kNarrowSamples];
  preprocess(pcm, y);

  float r[kOrder + 1];
  float k[kOrder];
  autocorrelation(y, kAnalysisLength, r, kOrder);
  levinson_durbin(r, kOrder, k);

  FrameParams params;
  float q[kLarCount];
  for (int i = 0; i < kLarCount; ++i) {
    const float lar = std::log((1.0f + k[i]) / (1.0f - k[i]));
    params.lar[i] = static_cast<uint8_t>(lar_quantize(lar, i));
    // Filtering uses the dequantized values, so the residual is computed with the coefficients the
    // decoder will have.
    q[i] = lar_dequantize(params.lar[i], i);
  }

  for (int s = 0; s < kSubframes; ++s) {
    SubframeParams& sp = params.sub[s];
    float lar[kLarCount];
    float ks[kOrder];
    interpolate_lar(prev_lar, q, s, lar);
    reflection_from_lar(lar, ks);

    float d[kSubframeSamples];
    std::memcpy(d, y + s * kSubframeSamples, sizeof d);
    lattice_analysis(ks, analysis, d, kSubframeSamples);

    // Long-term search over the past excitation; ties keep the shorter delay, and with no
    // positive correlation the shortest delay stays, with its own C and E for the gain.
    float best_score = -1.0f;
    int best_lag = kMinLag;
    float best_c = 0.0f;
    float best_e = 0.0f;
    // Eight delays at a time: independent sums keep the pipeline full, and each delay's sums
    // still run over i in order, so the result is the same to the bit.
    constexpr int kBlock = 8;
    static_assert((kMaxLag - kMinLag + 1) % kBlock == 0);
    for (int base = kMinLag; base <= kMaxLag; base += kBlock) {
      float c[kBlock] = {};
      float e[kBlock] = {};
      const float* seg = excitation + kExcitationHistory - base;  // seg[i - l] for base + l
      for (int i = 0; i < kSubframeSamples; ++i) {
        const float di = d[i];
        for (int l = 0; l < kBlock; ++l) {
          const float h = seg[i - l];
          c[l] += di * h;
          e[l] += h * h;
        }
      }
      for (int l = 0; l < kBlock; ++l) {
        const int lag = base + l;
        if (lag == kMinLag) {
          best_c = c[l];
          best_e = e[l];
        }
        // All table gains are positive, and squaring c would hide its sign, so negative
        // correlations must be excluded before scoring.
        if (c[l] > 0.0f && e[l] > 0.0f) {
          const float score = c[l] * c[l] / e[l];
          if (score > best_score) {
            best_score = score;
            best_lag = lag;
            best_c = c[l];
            best_e = e[l];
          }
        }
      }
    }
    sp.lag = static_cast<uint8_t>(best_lag - kMinLag);

    int gain_index = 0;
    float best_cost = 0.0f;
    for (int g = 0; g < 4; ++g) {
      const float gv = kLtpGain[g];
      // This is the squared prediction error without its constant term. With C = 60 and E = 100
      // the costs are -11, -29.75, -35.75 and -23.75, so index 2 (0.65) wins. An empty history
      // gives all zeros and keeps index 0.
      const float cost = gv * gv * best_e - 2.0f * gv * best_c;
      if (g == 0 || cost < best_cost) {
        best_cost = cost;
        gain_index = g;
      }
    }
    sp.gain = static_cast<uint8_t>(gain_index);
    const float ltp = kLtpGain[gain_index];

    const float* seg = excitation + kExcitationHistory - best_lag;
    float e[kSubframeSamples];
    for (int i = 0; i < kSubframeSamples; ++i) e[i] = d[i] - ltp * seg[i];
    float x[kSubframeSamples];
    rpe_weighting_filter(e, x);

    int grid = 0;
    float best_energy = 0.0f;
    for (int m = 0; m < 4; ++m) {
      float energy = 0.0f;
      for (int j = 0; j < kPulses; ++j) energy += x[m + 3 * j] * x[m + 3 * j];
      if (m == 0) {
        best_energy = std::max(energy, -1.0f);
      } else if (energy > best_energy) {
        best_energy = energy;
        grid = m;
      }
    }
    sp.grid = static_cast<uint8_t>(grid);

    float peak = 0.0f;
    for (int j = 0; j < kPulses; ++j) peak = std::max(peak, std::fabs(x[grid + 3 * j]));
    sp.xmax = static_cast<uint8_t>(xmax_quantize(peak));

    // The step comes from the coded peak, not the true one, to match the decoder.
    const float step = xmax_dequantize(sp.xmax) * kPulseStep;
    for (int j = 0; j < kPulses; ++j) {
      // With a step of 292.57, a sample of 1000 gives 3 + 4 = 7 and is rebuilt as 3.5 steps, 1024.
      // Zero gives code 4, rebuilt as half a step, since no code stands for zero.
      const float code = std::floor(x[grid + 3 * j] / step) + 4.0f;
      sp.pulses[j] = static_cast<uint8_t>(std::clamp(code, 0.0f, 7.0f));
    }

    float scratch[kSubframeSamples];
    // The output is discarded; the call is made to advance the excitation history, which the next
    // sub-frame's search reads.
    reconstruct_subframe(sp, 1.0f, excitation, scratch);
  }

  // Stored only after the loop, because all four sub-frames interpolate from the previous frame's
  // values.
  std::memcpy(prev_lar, q, sizeof prev_lar);
  pack_frame(params, out);
}

void Decoder::synthesize(const FrameParams& params, float gain, int16_t* pcm) {
  float cur[kLarCount];
  for (int i = 0; i < kLarCount; ++i) cur[i] = lar_dequantize(params.lar[i], i);
  float signal[kNarrowSamples];
  for (int s = 0; s < kSubframes; ++s) {
    float lar[kLarCount];
    float k[kOrder];
    interpolate_lar(prev_lar, cur, s, lar);
    reflection_from_lar(lar, k);
    float* part = signal + s * kSubframeSamples;
    reconstruct_subframe(params.sub[s], gain, excitation, part);
    lattice_synthesis(k, synthesis, part, kSubframeSamples);
  }
  std::memcpy(prev_lar, cur, sizeof prev_lar);
  // The memory keeps the unclipped value, so an overload recovers smoothly.
  for (size_t n = 0; n < kNarrowSamples; ++n) {
    deemph = deemph * 0.86f + signal[n];
    pcm[n] = clip_sample(deemph);
  }
}

void Decoder::decode(const uint8_t* frame, int16_t* pcm) {
  unpack_frame(frame, last);
  have_last = true;
  lost = 0;
  synthesize(last, 1.0f, pcm);
}

bool Decoder::decode(std::span<const uint8_t> frame, int16_t* pcm) {
  if (frame.data() == nullptr || frame.size() != kNarrowFrameBytes) {
    conceal(pcm);
    return false;
  }
  decode(frame.data(), pcm);
  return true;
}

void Decoder::conceal(int16_t* pcm) {
  if (!have_last) {
    if (lost < INT32_MAX) ++lost;
    // Zero gain silences the excitation whatever the pulse codes are.
    synthesize(kNeutral, 0.0f, pcm);
    return;
  }
  if (lost < INT32_MAX) ++lost;
  // Half the level per lost frame, then only the filters' memories ring out.
  const float gain = lost <= 5 ? std::ldexp(1.0f, -lost) : 0.0f;
  synthesize(last, gain, pcm);
}

}  // namespace nq::codec
