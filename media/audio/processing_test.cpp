/*
 * Drives the conversions, both audio halves, the resampler and the rings with inputs whose results
 * can be worked out by hand. `Pipe` builds a capture and playback pair around a `Recorder`, which
 * stands in for the canceller and leaves the samples unchanged. Its log of 'r' and 'c' shows the
 * order in which far-end and near-end blocks reached it, and `feed` collects the finished frames.
 */
#include "media/audio/processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace media::audio {
namespace {

TEST(Conversions, ToI16AndToF32) {
  struct {
    float in;
    int16_t out;
  } to16[] = {
      {1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
      {2.0f, 32767}, {-7.0f, -32767}, {0.0f, 0},     {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (auto c : to16) EXPECT_EQ(to_i16(c.in), c.out) << c.in;
  // -32768 / 32767 lies just beyond -1, so `to_f32` can slightly exceed the nominal range.
  EXPECT_FLOAT_EQ(to_f32(-32768), -1.0000305f);
  EXPECT_FLOAT_EQ(to_f32(32767), 1.0f);
  EXPECT_FLOAT_EQ(to_f32(0), 0.0f);
}

// Records what the capture side asks of its canceller and marks cleaned blocks.
struct Recorder : echo::EchoCanceller {
  // These point into the `Pipe`, because the recorder itself is handed over to the capture half
  // and the test can no longer reach it.
  std::vector<char>* calls;
  std::vector<std::vector<int16_t>>* rendered;
  void render(std::span<const int16_t> b) override {
    calls->push_back('r');
    rendered->emplace_back(b.begin(), b.end());
  }
  void capture(std::span<int16_t> b) override {
    calls->push_back('c');
    EXPECT_EQ(b.size(), echo::kBlock);
  }
};

// The recorder keeps the addresses of `calls` and `rendered`, so a `Pipe` must stay where it was
// built. Both are declared before `capture` and therefore outlive it.
struct Pipe {
  std::vector<char> calls;
  std::vector<std::vector<int16_t>> rendered;
  std::vector<std::vector<int16_t>> frames;
  // Optional because `Capture` and `Playback` have no public default constructor and can only be
  // moved in from the result of `pair`.
  std::optional<Capture> capture;
  std::optional<Playback> playback;
  Pipe(uint32_t in_rate, uint16_t in_ch, uint32_t out_rate, uint16_t out_ch) {
    auto r = std::make_unique<Recorder>();
    r->calls = &calls;
    r->rendered = &rendered;
    auto p = pair(in_rate, in_ch, out_rate, out_ch, std::move(r));
    EXPECT_TRUE(p.has_value());
    capture.emplace(std::move(p->first));
    playback.emplace(std::move(p->second));
  }
  void feed(const std::vector<float>& in) {
    capture->process(in, [&](std::span<const int16_t> f) {
      EXPECT_EQ(f.size(), kFrame);
      frames.emplace_back(f.begin(), f.end());
    });
  }
};

TEST(Capture, SixteenKilohertzMonoPassesUnresampled) {
  Pipe p(16000, 1, 16000, 1);
  std::vector<float> in(320);
  // Dividing by 32767 is undone by `to_i16`, so each sample must come back as its own index.
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i) / 32767.0f;
  p.feed(in);
  ASSERT_EQ(p.frames.size(), 1u);
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(p.frames[0][i], int16_t(i));
  // An empty reference ring: capture without render.
  EXPECT_EQ(p.calls, (std::vector<char>{'c', 'c'}));
}

TEST(Capture, FortyEightKilohertzStereoGivesOneFramePerTwoBlocks) {
  Pipe p(48000, 2, 16000, 1);
  // 960 interleaved samples are 480 stereo frames, or 10 ms, which become 160 samples at 16 kHz:
  // one canceller block, half a frame.
  p.feed(std::vector<float>(960, 0.25f));
  EXPECT_EQ(p.calls.size(), 1u);
  EXPECT_TRUE(p.frames.empty());
  p.feed(std::vector<float>(960, 0.25f));
  EXPECT_EQ(p.calls.size(), 2u);
  EXPECT_EQ(p.frames.size(), 1u);
  // The resampler settles to the level past its start.
  for (int i = 0; i < 10; ++i) p.feed(std::vector<float>(960, 0.25f));
  EXPECT_NEAR(p.frames.back()[300], to_i16(0.25f), 100);
}

TEST(Capture, ChannelsAreAveraged) {
  Pipe p(16000, 3, 16000, 1);
  std::vector<float> in;
  for (int i = 0; i < 320; ++i) {
    in.push_back(0.3f);
    in.push_back(-0.1f);
    in.push_back(0.1f);
  }
  p.feed(in);
  ASSERT_EQ(p.frames.size(), 1u);
  // (0.3 - 0.1 + 0.1) / 3 is 0.1.
  EXPECT_EQ(p.frames[0][0], to_i16(0.1f));
  EXPECT_EQ(p.frames[0][319], to_i16(0.1f));
}

TEST(Capture, FarEndBlocksAreRenderedBeforeTheNextNearEndBlock) {
  Pipe p(16000, 1, 16000, 1);
  int asked = 0;
  std::vector<float> device(320);
  p.playback->fill(device, [&](std::span<int16_t> f) {
    ++asked;
    for (size_t i = 0; i < f.size(); ++i) f[i] = int16_t(i);
  });
  EXPECT_EQ(asked, 1);
  // The 320 samples played left two reference blocks of 160, and 480 microphone samples make three
  // near-end blocks. Both renders must come before the first capture.
  p.feed(std::vector<float>(480, 0.0f));
  EXPECT_EQ(p.calls, (std::vector<char>{'r', 'r', 'c', 'c', 'c'}));
  ASSERT_EQ(p.rendered.size(), 2u);
  // The source wrote a ramp, so the second block starts at 160 if order was kept.
  EXPECT_EQ(p.rendered[1][0], 160);
}

TEST(Playback, StereoBufferOf960AsksTheSourceOnceThenNotAtAll) {
  Pipe p(16000, 1, 48000, 2);
  int asked = 0;
  auto source = [&](std::span<int16_t> f) {
    ++asked;
    std::fill(f.begin(), f.end(), int16_t(16000));
  };
  std::vector<float> buffer(960, 9.0f);
  p.playback->fill(buffer, source);
  // The buffer needs 480 device frames, and one source frame of 320 samples becomes 960 at 48 kHz.
  // The other 480 stay queued and serve the second call.
  EXPECT_EQ(asked, 1);
  for (size_t i = 0; i < 480; ++i) ASSERT_EQ(buffer[2 * i], buffer[2 * i + 1]);
  std::vector<float> again(960, 9.0f);
  p.playback->fill(again, source);
  EXPECT_EQ(asked, 1);
  EXPECT_NEAR(again[900], to_f32(16000), 0.01);
  // A buffer with a part frame at its end leaves those samples as they were.
  std::vector<float> odd(7, 9.0f);
  p.playback->fill(odd, source);
  EXPECT_EQ(odd[6], 9.0f);
}

TEST(Playback, LongBuffersAreFilledWithoutGrowingTheQueue) {
  Pipe p(16000, 1, 48000, 2);
  int asked = 0;
  std::vector<float> buffer(48000 * 2 * 2);  // two seconds in one request
  p.playback->fill(buffer, [&](std::span<int16_t>) { ++asked; });
  // The request is 96000 device frames, and each source frame yields 960 of them.
  EXPECT_EQ(asked, 100);
}

TEST(Playback, AFullReferenceRingLeavesWholeFramesOut) {
  Pipe p(16000, 1, 16000, 1);
  std::vector<float> buffer(320 * 101);  // 101 frames; the ring holds 100
  p.playback->fill(buffer, [](std::span<int16_t> f) { std::fill(f.begin(), f.end(), int16_t(1)); });
  p.feed(std::vector<float>(160, 0.0f));
  // The 101st frame found no room and was left out whole. One near-end block is enough to drain
  // the ring: 32000 / 160 is 200 renders.
  EXPECT_EQ(p.rendered.size(), 200u);
}

TEST(Resample, BlockSizes) {
  struct {
    uint32_t from, to;
    size_t in, out;
  } cases[] = {{48000, 16000, 480, 160}, {44100, 16000, 441, 160}, {16000, 48000, 160, 480},
               {22050, 16000, 441, 320}, {16000, 44100, 160, 441}, {8000, 16000, 80, 160}};
  for (auto c : cases) {
    auto r = Resample::create(c.from, c.to);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->fixed()) << c.from;
    EXPECT_EQ(r->input_block(), c.in) << c.from;
    EXPECT_EQ(r->output_block(), c.out) << c.from;
    // Every block gives exactly its output block, also with pushes of odd lengths.
    std::vector<float> out;
    out.reserve(100000);
    std::vector<float> piece(97, 0.1f);
    size_t pushed = 0;
    for (int i = 0; i < 200; ++i) {
      r->push(piece, out);
      pushed += piece.size();
    }
    // 200 pushes of 97 are 19400 samples. At 44100 Hz that is 43 whole blocks of 441, so 43 * 160
    // = 6880 samples come out and the rest waits.
    EXPECT_EQ(out.size(), pushed / c.in * c.out) << c.from;
  }
  EXPECT_FALSE(Resample::create(0, 16000).has_value());
}

TEST(Ring, DropsTheNewestWhenFullAndKeepsOrderAcrossThreads) {
  auto [p, c] = SampleRing::make(4);
  const int16_t in[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(p.push(in), 4u);
  int16_t out[6] = {};
  EXPECT_EQ(c.pop(out), 4u);
  EXPECT_EQ(out[3], 4);

  auto [fp, fc] = FloatRing::make(64);
  constexpr int kCount = 200000;
  std::thread producer([&, prod = fp]() mutable {
    int next = 0;
    while (next < kCount) {
      const float v = float(next);
      // `push` returns 0 when the ring is full, so `next` stays and the same value is tried again.
      // Every count up to 200000 is exact as a float.
      next += int(prod.push(std::span<const float>(&v, 1)));
    }
  });
  int expect = 0;
  float buf[16];
  while (expect < kCount) {
    const size_t n = fc.pop(buf);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], float(expect++));
  }
  producer.join();
}

}  // namespace
}  // namespace media::audio
