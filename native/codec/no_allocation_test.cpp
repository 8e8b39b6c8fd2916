// Once built, the codecs and filters never allocate: they run on the call's media thread
// every 20 ms. This program counts every allocation while they work.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "native/codec/codec_testing.h"
#include "native/codec/narrowband.h"
#include "native/codec/rate_filter.h"
#include "native/codec/wideband.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Not inlined: inlined into a caller, GCC sees the pointer of a `new` expression reach
// free() and, with the sanitizers at -O2, reports a mismatched pair that is none.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nq::codec {
namespace {

TEST(Codecs, NeverAllocateWhileCoding) {
  const auto pcm16 = testing::read_pcm("speech16k.raw", kWideSamples);
  const auto pcm8 = testing::read_pcm("speech8k.raw", kNarrowSamples);
  Encoder enc;
  Decoder dec;
  WideEncoder wenc;
  WideDecoder wdec;
  Decimator down;
  Interpolator up;
  uint8_t frame[kWideFrameBytes];
  int16_t out8[kNarrowSamples];
  int16_t out16[kWideSamples];

  const long before = g_allocations.load();
  for (int f = 0; f < 50; ++f) {
    enc.encode(pcm8.data() + f * kNarrowSamples, frame);
    dec.decode(frame, out8);
    dec.decode(std::span<const uint8_t>(frame, 20), out8);
    dec.conceal(out8);
    wenc.encode(pcm16.data() + f * kWideSamples, frame);
    wdec.decode(frame, out16);
    wdec.conceal(out16);
    down.process(pcm16.data() + f * kWideSamples, out8, kNarrowSamples);
    up.process(out8, out16, kNarrowSamples);
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace nq::codec
