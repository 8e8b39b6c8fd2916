#include "native/codec/wideband.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

// After the standard headers, which it would otherwise disturb; telephony.h before g722.h,
// which relies on its declarations.
// clang-format off
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
// clang-format on
// telephony.h may define these as truncating macros.
#undef lrint
#undef lrintf

#include "native/codec/codec_testing.h"

namespace nq::codec {
namespace {

using WidePcm = std::array<int16_t, kWideSamples>;

// A logarithmic sweep from 20 Hz to 7.9 kHz over `seconds`, at the given peak.
std::vector<int16_t> sweep(double seconds, double peak) {
  const size_t n = static_cast<size_t>(seconds * 16000) / kWideSamples * kWideSamples;
  std::vector<int16_t> out(n);
  const double f0 = 20, f1 = 7900, k = std::log(f1 / f0) / seconds;
  for (size_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    const double phase = 2 * std::numbers::pi * f0 * (std::exp(k * t) - 1) / k;
    out[i] =
        static_cast<int16_t>(std::lrint(std::clamp(peak * std::sin(phase), -32768.0, 32767.0)));
  }
  return out;
}

std::vector<int16_t> noise(size_t frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> out(frames * kWideSamples);
  for (auto& v : out) v = static_cast<int16_t>(d(rng));
  return out;
}

std::vector<uint8_t> our_encode(const std::vector<int16_t>& pcm) {
  WideEncoder enc;
  std::vector<uint8_t> out(pcm.size() / 2);
  for (size_t f = 0; f * kWideSamples < pcm.size(); ++f) {
    enc.encode(pcm.data() + f * kWideSamples, out.data() + f * kWideFrameBytes);
  }
  return out;
}

std::vector<int16_t> our_decode(const std::vector<uint8_t>& bytes) {
  WideDecoder dec;
  std::vector<int16_t> out(bytes.size() * 2);
  for (size_t f = 0; f * kWideFrameBytes < bytes.size(); ++f) {
    dec.decode(bytes.data() + f * kWideFrameBytes, out.data() + f * kWideSamples);
  }
  return out;
}

std::vector<uint8_t> reference_encode(const std::vector<int16_t>& pcm) {
  g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
  std::vector<uint8_t> out(pcm.size() / 2);
  const int n = g722_encode(s, out.data(), pcm.data(), static_cast<int>(pcm.size()));
  g722_encode_free(s);
  EXPECT_EQ(n, static_cast<int>(out.size()));
  return out;
}

std::vector<int16_t> reference_decode(const std::vector<uint8_t>& bytes) {
  g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
  std::vector<int16_t> out(bytes.size() * 2);
  const int n = g722_decode(s, out.data(), bytes.data(), static_cast<int>(bytes.size()));
  g722_decode_free(s);
  EXPECT_EQ(n, static_cast<int>(out.size()));
  return out;
}

size_t first_difference(const auto& a, const auto& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return i;
  }
  return SIZE_MAX;
}

// Decoded samples equal the reference's, except where the reference wraps an overload
// round to the other sign and we saturate: there ours is full scale and theirs has the
// opposite sign. Returns the first other difference and counts the overloads.
size_t first_decoded_difference(const std::vector<int16_t>& ours,
                                const std::vector<int16_t>& theirs, int* overloads = nullptr) {
  if (ours.size() != theirs.size()) return 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] == theirs[i]) continue;
    const bool wrapped =
        (ours[i] == 32767 && theirs[i] < 0) || (ours[i] == -32768 && theirs[i] >= 0);
    if (!wrapped) return i;
    if (overloads) ++*overloads;
  }
  return SIZE_MAX;
}

struct Signal {
  const char* name;
  std::vector<int16_t> pcm;
  bool overloads;  // drives the receive filter past full scale
};

std::vector<Signal> signals() {
  return {
      {"speech", testing::read_pcm("speech16k.raw", kWideSamples), false},
      {"sweep at full scale", sweep(4.0, 32767), true},
      {"quiet sweep", sweep(2.0, 300), false},
      {"full-scale noise", noise(50, 1), true},
  };
}

// Our encoder against the reference decoder and the reference encoder against ours: both
// byte for byte and sample for sample.
TEST(WidebandReference, BitExactInBothDirections) {
  for (const auto& s : signals()) {
    ASSERT_GT(s.pcm.size(), 40 * kWideSamples) << s.name;
    const auto ours = our_encode(s.pcm);
    const auto theirs = reference_encode(s.pcm);
    EXPECT_EQ(first_difference(ours, theirs), SIZE_MAX) << s.name << ": encoded bytes differ";
    int overloads = 0;
    EXPECT_EQ(first_decoded_difference(our_decode(theirs), reference_decode(theirs), &overloads),
              SIZE_MAX)
        << s.name << ": decoding the reference's bytes";
    EXPECT_EQ(overloads > 0, s.overloads) << s.name;
    EXPECT_EQ(first_decoded_difference(our_decode(ours), reference_decode(ours)), SIZE_MAX)
        << s.name << ": the reference decoding our bytes";
  }
}

// Arbitrary bytes from a peer reach codes an encoder seldom makes.
TEST(WidebandReference, DecoderMatchesOnArbitraryBytes) {
  std::mt19937 rng(11);
  std::vector<uint8_t> bytes(kWideFrameBytes * 200);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  int overloads = 0;
  EXPECT_EQ(first_decoded_difference(our_decode(bytes), reference_decode(bytes), &overloads),
            SIZE_MAX);
  EXPECT_GT(overloads, 0);
}

TEST(WidebandCodec, SilenceStaysNearSilenceWithMatchingStates) {
  WideEncoder enc;
  WideDecoder dec;
  const WidePcm zeros{};
  std::array<uint8_t, kWideFrameBytes> frame;
  WidePcm out;
  for (int i = 0; i < 3; ++i) {
    enc.encode(zeros.data(), frame.data());
    dec.decode(frame.data(), out.data());
    for (int16_t v : out) EXPECT_LE(std::abs(v), 8);
    EXPECT_EQ(enc.low, dec.low);
    EXPECT_EQ(enc.high, dec.high);
  }
}

TEST(WidebandCodec, SpeechSurvivesTheRoundTrip) {
  const auto pcm = testing::read_pcm("speech16k.raw", kWideSamples);
  const auto out = our_decode(our_encode(pcm));
  // The codec's delay is 22 samples (the two mirror filters).
  std::vector<int16_t> aligned(out.begin() + 22, out.end());
  std::vector<int16_t> ref(pcm.begin(), pcm.end() - 22);
  const double snr = testing::segmental_snr(ref, aligned, kWideSamples);
  std::printf("wideband segmental SNR: %.2f dB\n", snr);
  EXPECT_GT(snr, 10.0);
}

TEST(WidebandDecoder, ConcealmentFadesTheLastFrameToSilence) {
  WideDecoder dec;
  WidePcm out;
  out.fill(7);
  dec.conceal(out.data());
  EXPECT_EQ(out, WidePcm{});
  EXPECT_EQ(dec.lost, 1);

  dec.reset();
  std::fill(std::begin(dec.last), std::end(dec.last), int16_t{1000});
  dec.have_last = true;
  struct Step {
    int16_t first, final;
  };
  const Step steps[] = {{1000, 501}, {500, 250}, {250, 125}, {125, 62}, {62, 0}, {0, 0}, {0, 0}};
  for (const auto& s : steps) {
    dec.conceal(out.data());
    EXPECT_EQ(out[0], s.first);
    EXPECT_EQ(out[319], s.final);
    for (size_t i = 1; i < kWideSamples; ++i) ASSERT_LE(out[i], out[i - 1]);
  }
  EXPECT_EQ(dec.lost, 7);

  // Negative samples fade toward zero too (truncation toward zero, not down).
  std::fill(std::begin(dec.last), std::end(dec.last), int16_t{-1000});
  dec.lost = 0;
  dec.conceal(out.data());
  EXPECT_EQ(out[0], -1000);
  EXPECT_EQ(out[319], -501);
}

// Concealment leaves the band states alone, and a good frame starts the fade over.
TEST(WidebandDecoder, GoodFrameAfterLossContinuesFromTheLastGoodState) {
  const auto pcm = testing::read_pcm("speech16k.raw", kWideSamples);
  const auto bytes = our_encode(pcm);
  WideDecoder lossy, clean;
  WidePcm a, b;
  for (int f = 0; f < 20; ++f) {
    lossy.decode(bytes.data() + f * kWideFrameBytes, a.data());
    clean.decode(bytes.data() + f * kWideFrameBytes, b.data());
  }
  for (int i = 0; i < 3; ++i) lossy.conceal(a.data());
  EXPECT_EQ(lossy.low, clean.low);
  EXPECT_EQ(lossy.high, clean.high);
  EXPECT_EQ(0, std::memcmp(lossy.qmf, clean.qmf, sizeof lossy.qmf));
  lossy.decode(bytes.data() + 20 * kWideFrameBytes, a.data());
  clean.decode(bytes.data() + 20 * kWideFrameBytes, b.data());
  EXPECT_EQ(a, b);
  EXPECT_EQ(lossy.lost, 0);
  lossy.conceal(a.data());
  EXPECT_EQ(a[0], b[0]);  // full level again
}

TEST(WidebandDecoder, WrongSizedFramesAreConcealed) {
  WideDecoder dec;
  std::vector<uint8_t> frame(kWideFrameBytes, 0x5A);
  WidePcm out;
  EXPECT_TRUE(dec.decode(std::span<const uint8_t>(frame), out.data()));
  const WidePcm good = out;
  for (size_t size : {size_t{0}, size_t{33}, size_t{159}, size_t{161}}) {
    std::vector<uint8_t> odd(size, 0x5A);
    EXPECT_FALSE(dec.decode(std::span<const uint8_t>(odd), out.data())) << size;
  }
  EXPECT_EQ(dec.lost, 4);
  EXPECT_EQ(0, std::memcmp(dec.last, good.data(), sizeof dec.last));
}

}  // namespace
}  // namespace nq::codec
