/*
 * Measures how much echo the two cancellers remove and checks the conversion between int16 and
 * float samples. The canceller tests share one harness, which feeds recorded far-end speech and a
 * made-up echo of it block by block, render before capture, and compares the energies before and
 * after. On request it then plays a near-end talker against a silent far end to see how much of
 * that voice is lost.
 */
#include "media/echo/echo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace media::echo {
namespace {

std::vector<int16_t> speech(const char* name) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/media/audio/testdata/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// 16383.5f / 32768 scales back to exactly 16383.5, a tie, so that pair shows halves going away
// from zero on both sides.
TEST(PipelineConversion, UsesTwoToTheMinusFifteenAndClamps) {
  struct {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},
               {-1.0f, -32768},
               {0.5f, 16384},
               {-0.5f, -16384},
               {16383.5f / 32768, 16384},
               {-16383.5f / 32768, -16384},
               {3.0f, 32767},
               {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (auto c : cases) EXPECT_EQ(pipeline_out(c.in), c.out) << c.in;
  EXPECT_EQ(pipeline_in(-32768), -1.0f);
  EXPECT_EQ(pipeline_in(16384), 0.5f);
}

// Far-end speech through a delayed, filtered echo path; gives the echo energy taken out
// after the first two seconds, in dB.
double erle(EchoCanceller& c, int delay_ms, const std::vector<int16_t>* near_talk = nullptr,
            double* near_loss = nullptr) {
  const auto far = speech("far.raw");
  const size_t delay = size_t(delay_ms) * 16;
  std::vector<int16_t> echo(far.size(), 0);
  // Starting at delay + 1 keeps i - delay - 1 from wrapping below zero. The gains add up to 0.6,
  // so the sum stays within int16.
  for (size_t i = delay + 1; i < far.size(); ++i)
    echo[i] = int16_t(0.4 * far[i - delay] + 0.2 * far[i - delay - 1]);
  double in_e = 0, out_e = 0;
  for (size_t b = 0; (b + 1) * kBlock <= far.size(); ++b) {
    std::span<const int16_t> f(far.data() + b * kBlock, kBlock);
    int16_t mic[kBlock];
    for (size_t i = 0; i < kBlock; ++i) mic[i] = echo[b * kBlock + i];
    c.render(f);
    c.capture(mic);
    if (b >= 200)
      for (size_t i = 0; i < kBlock; ++i) {
        in_e += double(echo[b * kBlock + i]) * echo[b * kBlock + i];
        out_e += double(mic[i]) * mic[i];
      }
  }
  // Runs on the same canceller after the echo pass, so the talker meets an already adapted filter.
  if (near_talk && near_loss) {
    double a = 0, o = 0;
    for (size_t b = 0; (b + 1) * kBlock <= near_talk->size(); ++b) {
      int16_t mic[kBlock];
      const int16_t silence[kBlock] = {};
      std::copy_n(near_talk->data() + b * kBlock, kBlock, mic);
      c.render(silence);
      c.capture(mic);
      for (size_t i = 0; i < kBlock; ++i) {
        a += double((*near_talk)[b * kBlock + i]) * (*near_talk)[b * kBlock + i];
        o += double(mic[i]) * mic[i];
      }
    }
    *near_loss = 10 * std::log10(a / std::max(o, 1.0));
  }
  // The floor of 1.0 avoids a division by zero when the output is all silence. 10 dB leaves a
  // tenth of the energy, 15 dB about 3%.
  return 10 * std::log10(in_e / std::max(out_e, 1.0));
}

TEST(PipelineCanceller, RemovesTheEchoAndKeepsTheTalker) {
  const auto near = speech("near.raw");
  for (int delay : {20, 120}) {
    PipelineCanceller c;
    double loss = 0;
    EXPECT_GT(erle(c, delay, &near, &loss), 15.0) << delay;
    EXPECT_LT(loss, 3.0) << delay;
  }
}

TEST(ProcessingCanceller, RemovesTheEcho) {
  for (int delay : {20, 120}) {
    ProcessingCanceller made;
    // Moved before its first block, so the test also covers an engine that changes owner.
    ProcessingCanceller c = std::move(made);
    EXPECT_GT(erle(c, delay), 10.0) << delay;
  }
}

}  // namespace
}  // namespace media::echo
