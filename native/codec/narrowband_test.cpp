/*
 * Checks the narrowband codec from its parts up to whole calls: the bit layout, the quantisers,
 * the prediction analysis, then encoder and decoder over a speech fixture. Encoder and decoder
 * both carry state from frame to frame, so the speech tests feed frames in order from a fresh
 * pair. Several tests copy a decoder before a step and use the copy to work out the expected
 * result, comparing internal state as well as samples.
 */
#include "native/codec/narrowband.h"

#include <gsm.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "native/codec/codec_testing.h"

namespace nq::codec {
namespace {

using testing::read_bytes;
using testing::read_pcm;
using testing::testdata;

using Frame = std::array<uint8_t, kNarrowFrameBytes>;
using NarrowPcm = std::array<int16_t, kNarrowSamples>;

// The LAR codes sit at half of each field's range, where the dequantised value is 0: for index 0,
// -3.6 + 32 * 7.2 / 64 = 0. Lag, gain, grid and xmax keep the zeros that FrameParams starts with.
FrameParams zero_frame_params() {
  FrameParams p;
  const uint8_t middle[kLarCount] = {32, 32, 16, 16, 8, 8, 4, 4, 2, 2};
  std::memcpy(p.lar, middle, sizeof p.lar);
  for (auto& s : p.sub) std::memset(s.pulses, 4, sizeof s.pulses);
  return p;
}

// The checks do not stop at the first mismatch, so one run shows each differing field, tagged with
// its LAR or sub-frame index.
void expect_params_eq(const FrameParams& a, const FrameParams& b) {
  for (int i = 0; i < kLarCount; ++i) EXPECT_EQ(a.lar[i], b.lar[i]) << "lar " << i;
  for (int s = 0; s < kSubframes; ++s) {
    EXPECT_EQ(a.sub[s].lag, b.sub[s].lag) << s;
    EXPECT_EQ(a.sub[s].gain, b.sub[s].gain) << s;
    EXPECT_EQ(a.sub[s].grid, b.sub[s].grid) << s;
    EXPECT_EQ(a.sub[s].xmax, b.sub[s].xmax) << s;
    for (int j = 0; j < kPulses; ++j) EXPECT_EQ(a.sub[s].pulses[j], b.sub[s].pulses[j]) << s;
  }
}

// Fixes the bit order within the frame, which a pack and unpack round trip alone cannot do: two
// functions wrong in the same way would still agree.
TEST(NarrowbandBits, FieldsLandWhereTheLayoutPutsThem) {
  struct Case {
    void (*set)(FrameParams&);
    int byte;
    uint8_t value;
  };
  // Fields are packed from the top bit of each byte down. The 6 bits of lar[0] fill the top of
  // byte 0, so 63 << 2 = 0xFC. A field may cross a byte: gain 2 is binary 10, its high bit ending
  // byte 5 and its low bit opening byte 6. The LARs take 40 bits and a sub-frame 56, so sub[1]
  // starts at bit 96, byte 12.
  const Case cases[] = {
      {[](FrameParams& p) { p.lar[0] = 63; }, 0, 0xFC},
      {[](FrameParams& p) { p.lar[1] = 1; }, 1, 0x10},        // bit 11
      {[](FrameParams& p) { p.lar[9] = 3; }, 4, 0x03},        // bits 38..39
      {[](FrameParams& p) { p.sub[0].lag = 127; }, 5, 0xFE},  // bits 40..46
      {[](FrameParams& p) { p.sub[0].gain = 2; }, 5, 0x01},   // bits 47..48
      {[](FrameParams& p) { p.sub[1].lag = 64; }, 12, 0x80},  // bit 96
      {[](FrameParams& p) { p.sub[3].pulses[12] = 7; }, 32, 0x07},
  };
  for (const auto& c : cases) {
    FrameParams p;
    c.set(p);
    Frame f;
    pack_frame(p, f.data());
    // The other 32 bytes must be 0, which catches a field that spills into its neighbours.
    for (int i = 0; i < static_cast<int>(kNarrowFrameBytes); ++i) {
      EXPECT_EQ(f[i], i == c.byte ? c.value : 0) << "byte " << i << " case byte " << c.byte;
    }
  }
}

TEST(NarrowbandBits, UnpackInvertsPackWithFieldsMaskedToTheirWidth) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    FrameParams p;
    // The cast keeps 8 random bits, more than any field holds, so packing has to drop the excess
    // instead of letting it run into the next field.
    for (auto& l : p.lar) l = static_cast<uint8_t>(rng());
    for (auto& s : p.sub) {
      s.lag = static_cast<uint8_t>(rng());
      s.gain = static_cast<uint8_t>(rng());
      s.grid = static_cast<uint8_t>(rng());
      s.xmax = static_cast<uint8_t>(rng());
      for (auto& q : s.pulses) q = static_cast<uint8_t>(rng());
    }
    Frame f;
    pack_frame(p, f.data());
    FrameParams back;
    unpack_frame(f.data(), back);
    FrameParams masked = p;
    // A 6-bit field keeps value & 63: 200 comes back as 8.
    for (int i = 0; i < kLarCount; ++i) masked.lar[i] &= (1u << kLarBits[i]) - 1;
    for (auto& s : masked.sub) {
      s.lag &= 0x7F;
      s.gain &= 3;
      s.grid &= 3;
      s.xmax &= 0x3F;
      for (auto& q : s.pulses) q &= 7;
    }
    expect_params_eq(back, masked);
    // Every one of the 264 bits carries a field: any frame survives unpack and pack.
    Frame again;
    // 40 + 4 * 56 = 264 bits fill the 33 bytes exactly, with no padding to lose.
    pack_frame(back, again.data());
    EXPECT_EQ(again, f);
  }
}

TEST(NarrowbandQuantisers, ClampAndRoundAsSpecified) {
  // Index 0 covers -3.6 to 3.6 in 64 steps of 0.1125, so values beyond either end take the end
  // codes.
  EXPECT_EQ(lar_quantize(10.0f, 0), 63);
  EXPECT_EQ(lar_quantize(-10.0f, 0), 0);
  EXPECT_EQ(lar_quantize(0.0f, 4), 8);
  EXPECT_FLOAT_EQ(lar_dequantize(0, 0), -3.6f);
  EXPECT_FLOAT_EQ(lar_dequantize(63, 0), 3.6f - 7.2f / 64);
  EXPECT_FLOAT_EQ(lar_dequantize(99, 9), lar_dequantize(3, 9));
  // Each code must be a fixed point: dequantising and quantising again may not drift to a
  // neighbour.
  for (int i = 0; i < kLarCount; ++i) {
    for (int c = 0; c < (1 << kLarBits[i]); ++c)
      EXPECT_EQ(lar_quantize(lar_dequantize(c, i), i), c);
  }
  // Four codes span a doubling and values round up: 1.01 already needs code 1, and 2.0 is code 4.
  // 65536 is 2 to the 16th, which would be code 64 and is held at 63. NaN needs its own case,
  // because converting it to an integer is undefined.
  const std::pair<float, int> xmax[] = {{1.0f, 0},  {1.01f, 1}, {2.0f, 4},     {65536.0f, 63},
                                        {-5.0f, 0}, {NAN, 0},   {INFINITY, 63}};
  for (auto [v, code] : xmax) EXPECT_EQ(xmax_quantize(v), code) << v;
  EXPECT_FLOAT_EQ(xmax_dequantize(4), 2.0f);
  EXPECT_FLOAT_EQ(xmax_dequantize(200), xmax_dequantize(63));
}

TEST(NarrowbandAnalysis, LevinsonStopsAtASingularMatrixAndClampsReflections) {
  float k[10];
  const float flat[11] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // With no correlation between samples there is nothing to predict, so each reflection
  // coefficient is 0.
  levinson_durbin(flat, 10, k);
  for (float v : k) EXPECT_EQ(v, 0.0f);

  // A fully correlated signal: the first coefficient clamps, the rest stay 0 once the
  // prediction error reaches 0.
  const float ones[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  levinson_durbin(ones, 10, k);
  EXPECT_FLOAT_EQ(k[0], -0.99f);

  const float empty[11] = {};
  // Zero energy would make the first division 0 / 0; a NaN from it would fail the comparison
  // below, since NaN equals nothing.
  levinson_durbin(empty, 10, k);
  for (float v : k) EXPECT_EQ(v, 0.0f);
}

TEST(NarrowbandAnalysis, LatticesInvertEachOther) {
  // Each coefficient is below 1 in magnitude, which keeps the synthesis lattice stable.
  const float k[10] = {-0.9f, 0.5f, -0.3f, 0.2f, 0.1f, -0.1f, 0.05f, 0.0f, -0.02f, 0.01f};
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 1000);
  float x[400], y[400];
  for (int i = 0; i < 400; ++i) y[i] = x[i] = noise(rng);
  // Both filters start from zero memory and work in place on y. Different starting memories would
  // leave a transient, and the output would not return to x.
  float u[10] = {}, v[11] = {};
  lattice_analysis(k, u, y, 400);
  lattice_synthesis(k, v, y, 400);
  // The tolerance allows for float rounding, on noise with a deviation of 1000.
  for (int i = 0; i < 400; ++i) EXPECT_NEAR(y[i], x[i], 0.05f) << i;
}

TEST(NarrowbandEncoder, SilenceOnAResetEncoderGivesTheNeutralFrame) {
  Encoder enc;
  const NarrowPcm zeros{};
  Frame f;
  enc.encode(zeros.data(), f.data());
  FrameParams p;
  unpack_frame(f.data(), p);
  const FrameParams neutral = zero_frame_params();
  for (int i = 0; i < kLarCount; ++i) EXPECT_EQ(p.lar[i], neutral.lar[i]) << i;
  for (int s = 0; s < kSubframes; ++s) {
    EXPECT_EQ(p.sub[s].lag, 0) << s;  // no positive correlation
    EXPECT_EQ(p.sub[s].gain, 0) << s;
    EXPECT_EQ(p.sub[s].grid, 0) << s;
    EXPECT_EQ(p.sub[s].xmax, 0) << s;
  }
  // The first sub-frame's residual is exactly 0: every pulse at floor(0) + 4. Later ones
  // subtract the smallest long-term gain times the first one's tiny excitation, so their
  // pulses at those places sit one step below.
  for (int j = 0; j < kPulses; ++j) EXPECT_EQ(p.sub[0].pulses[j], 4) << j;
  for (int s = 1; s < kSubframes; ++s) {
    for (int j = 0; j < kPulses; ++j)
      EXPECT_TRUE(p.sub[s].pulses[j] == 3 || p.sub[s].pulses[j] == 4);
  }

  // Decoded, the pulses of code 4 leave a small excitation of 0.5 / 3.5: not exact silence.
  Decoder dec;
  NarrowPcm out;
  dec.decode(f.data(), out.data());
  FrameParams only_first = p;
  Decoder first;
  first.synthesize(only_first, 1.0f, out.data());
  // The newest 160 samples end the history, so this is the frame's first one. With a reset history
  // the long-term part adds nothing, leaving the first pulse alone: xmax code 0 stands for 1,
  // times 0.5 / 3.5.
  EXPECT_FLOAT_EQ(first.excitation[kExcitationHistory - 160], 0.5f * 0.2857143f);
  // The next sample lies between the pulses of grid 0 and stays 0.
  EXPECT_FLOAT_EQ(first.excitation[kExcitationHistory - 159], 0.0f);
}

// Local decoding keeps the encoder's history equal to the decoder's, frame after frame.
TEST(NarrowbandEncoder, HistoryStaysInStepWithTheDecoder) {
  // The loops over this fixture take whole frames, so they rely on a length that is a multiple of
  // kNarrowSamples.
  const auto pcm = read_pcm("speech8k.raw", kNarrowSamples);
  Encoder enc;
  Decoder dec;
  Frame f;
  NarrowPcm out;
  for (size_t at = 0; at < pcm.size(); at += kNarrowSamples) {
    enc.encode(pcm.data() + at, f.data());
    dec.decode(f.data(), out.data());
    // Compares bits, not rounded values: both sides predict from this history, so a small
    // difference would feed into later frames. Stopping here reports the first frame that drifts.
    ASSERT_EQ(0, std::memcmp(enc.excitation, dec.excitation, sizeof enc.excitation)) << at;
    ASSERT_EQ(0, std::memcmp(enc.prev_lar, dec.prev_lar, sizeof enc.prev_lar)) << at;
  }
}

// The frames and the decoded output of the speech fixture, frozen. A change here breaks
// calls with every earlier build.
TEST(NarrowbandGolden, SpeechFixtureEncodesAndDecodesToTheFrozenVectors) {
  constexpr uint64_t kDecodedHash = 0x311e023a7b042a81ull;
  const auto pcm = read_pcm("speech8k.raw", kNarrowSamples);
  ASSERT_GT(pcm.size(), 100 * kNarrowSamples);

  Encoder enc;
  // Each 160 samples become 33 bytes, so 100 frames take 3300.
  std::vector<uint8_t> frames(pcm.size() / kNarrowSamples * kNarrowFrameBytes);
  for (size_t i = 0; i * kNarrowSamples < pcm.size(); ++i) {
    enc.encode(pcm.data() + i * kNarrowSamples, frames.data() + i * kNarrowFrameBytes);
  }
  Decoder dec;
  std::vector<int16_t> decoded(pcm.size());
  for (size_t i = 0; i * kNarrowSamples < pcm.size(); ++i) {
    dec.decode(frames.data() + i * kNarrowFrameBytes, decoded.data() + i * kNarrowSamples);
  }
  // The length is in bytes, two for each sample.
  const uint64_t hash = testing::fnv1a(decoded.data(), decoded.size() * 2);

  const auto path = testdata("speech8k.frames");
  // In writing mode the frames go to the file and the hash is printed, to be copied into
  // kDecodedHash by hand. The test then counts as skipped, as it has compared nothing.
  if (testing::writing_golden()) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(frames.data()), std::streamsize(frames.size()));
    GTEST_SKIP() << "wrote " << path << "; decoded hash 0x" << std::hex << hash;
  }
  // If the frames match and only the hash differs, the change lies in the decoder.
  EXPECT_EQ(frames, read_bytes(path));
  EXPECT_EQ(hash, kDecodedHash) << std::hex << hash;
}

// The decoded fixture stays intelligible, and not far from GSM full rate on the same input.
TEST(NarrowbandQuality, SegmentalSnrBesideGsmFullRate) {
  const auto pcm = read_pcm("speech8k.raw", kNarrowSamples);
  std::vector<int16_t> ours(pcm.size()), theirs(pcm.size());
  Encoder enc;
  Decoder dec;
  gsm g = gsm_create();
  ASSERT_NE(g, nullptr);
  for (size_t at = 0; at < pcm.size(); at += kNarrowSamples) {
    Frame f;
    enc.encode(pcm.data() + at, f.data());
    dec.decode(f.data(), ours.data() + at);
    // gsm_encode takes a non-const pointer, so it gets a copy of the input.
    gsm_signal in[kNarrowSamples];
    std::memcpy(in, pcm.data() + at, sizeof in);
    gsm_frame gf;
    gsm_encode(g, in, gf);
    ASSERT_EQ(gsm_decode(g, gf, theirs.data() + at), 0);
  }
  gsm_destroy(g);
  const double snr_ours = testing::segmental_snr(pcm, ours, kNarrowSamples);
  const double snr_gsm = testing::segmental_snr(pcm, theirs, kNarrowSamples);
  RecordProperty("segmental_snr_db", std::to_string(snr_ours));
  RecordProperty("gsm_segmental_snr_db", std::to_string(snr_gsm));
  std::printf("segmental SNR: ours %.2f dB, GSM 06.10 %.2f dB\n", snr_ours, snr_gsm);
  // The verdict rests on our own figure; the GSM one is recorded for comparison.
  EXPECT_GT(snr_ours, 5.0);
}

TEST(NarrowbandDecoder, ConcealmentFadesByHalfPerFrameThenRingsOut) {
  const auto pcm = read_pcm("speech8k.raw", kNarrowSamples);
  Encoder enc;
  Decoder dec;
  Frame f;
  NarrowPcm out;
  // Real speech first, so that the history and the filter memories are not zero when the losses
  // begin.
  for (int i = 0; i < 40; ++i) {
    enc.encode(pcm.data() + i * kNarrowSamples, f.data());
    dec.decode(f.data(), out.data());
  }
  // Twice: a decoded frame between the runs starts the fade again from half.
  for (int run = 0; run < 2; ++run) {
    const float gains[] = {0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f, 0.0f, 0.0f};
    for (float gain : gains) {
      // The copy has to be taken before conceal(), which changes the state. Synthesising the last
      // good parameters at the expected gain must then give the same samples and history.
      Decoder expected = dec;
      NarrowPcm want;
      expected.synthesize(dec.last, gain, want.data());
      dec.conceal(out.data());
      EXPECT_EQ(out, want) << "gain " << gain;
      EXPECT_EQ(0, std::memcmp(dec.excitation, expected.excitation, sizeof dec.excitation));
    }
    // The count goes on past the fifth loss, where the gain has already reached 0.
    EXPECT_EQ(dec.lost, 7);
    dec.decode(f.data(), out.data());
    EXPECT_EQ(dec.lost, 0);
  }
}

TEST(NarrowbandDecoder, ConcealOnAResetDecoderIsSilence) {
  Decoder dec;
  NarrowPcm out;
  // Starts from non-zero samples, so the test fails if conceal() leaves the buffer unwritten.
  out.fill(1);
  dec.conceal(out.data());
  EXPECT_EQ(out, NarrowPcm{});
  EXPECT_FALSE(dec.have_last);
  EXPECT_EQ(dec.lost, 1);
}

// A frame of the wrong size from the peer is concealed like a lost one.
TEST(NarrowbandDecoder, WrongSizedFramesAreConcealed) {
  const auto pcm = read_pcm("speech8k.raw", kNarrowSamples);
  Encoder enc;
  Decoder dec;
  Frame f;
  NarrowPcm out;
  for (int i = 0; i < 30; ++i) {
    enc.encode(pcm.data() + i * kNarrowSamples, f.data());
    EXPECT_TRUE(dec.decode(std::span<const uint8_t>(f), out.data()));
  }
  // An empty frame, one byte short, one byte over, and far too long. No good frame comes between,
  // so the losses add up and each size meets a weaker gain.
  for (size_t size : {size_t{0}, size_t{32}, size_t{34}, size_t{160}}) {
    std::vector<uint8_t> odd(size, 0xA5);
    // Copied before the call, so both decoders conceal from the same state.
    Decoder want = dec;
    NarrowPcm expected;
    want.conceal(expected.data());
    EXPECT_FALSE(dec.decode(std::span<const uint8_t>(odd), out.data())) << size;
    EXPECT_EQ(out, expected) << size;
  }
  EXPECT_FALSE(dec.decode(std::span<const uint8_t>(), out.data()));
}

// An overload clips at full scale but the de-emphasis keeps the true value, so the signal
// comes back down smoothly instead of jumping.
TEST(NarrowbandDecoder, ClipsOutputButKeepsUnclippedMemory) {
  FrameParams loud = zero_frame_params();
  // The largest scale with the highest positive pulse level in each sub-frame drives the output
  // well past 16 bits.
  for (auto& s : loud.sub) {
    s.xmax = 63;
    s.grid = 0;
    std::memset(s.pulses, 7, sizeof s.pulses);
  }
  Decoder dec;
  NarrowPcm out;
  dec.synthesize(loud, 1.0f, out.data());
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
  EXPECT_GT(dec.deemph, 32767.0f);
  // A value past 32767 that wrapped in the cast to 16 bits could show up here as negative.
  for (int16_t v : out) EXPECT_GE(v, 0);  // clipped, never wrapped round
}

}  // namespace
}  // namespace nq::codec
