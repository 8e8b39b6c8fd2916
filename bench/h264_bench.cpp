// Call video: our x264 encoder beside libavcodec's "libx264" with the same settings, its
// mean bit-rate error over ten seconds, our decoder beside a plain one-thread libavcodec
// loop, and the camera conversions (YUYV to NV12, 1280 × 720 to 852 × 480). Each pair is
// timed on the thread's CPU clock, one call of each in turn, so load moves both alike.
#include <benchmark/benchmark.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "media/h264/codec.h"
#include "media/mf/convert.h"
#include "media/video/i420.h"
#include "media/video_policy/video_policy.h"
#include "thread_time.h"

namespace {

using Bytes = std::vector<uint8_t>;

using nq::bench::thread_seconds;

// Mean CPU microseconds of each, calling them in turn for `seconds` in all.
std::pair<double, double> in_turns(const std::function<void()>& a, const std::function<void()>& b,
                                   double seconds = 1.0) {
  // Only the calls themselves are summed, and the loop ends on the sum of both, so each side gets
  // the same number of calls, at least one. With a at 6 ms and b at 4 ms, one second is used up
  // after about 100 turns, and the result is 6000 and 4000.
  double ta = 0, tb = 0;
  int64_t n = 0;
  while (ta + tb < seconds) {
    double s = thread_seconds();
    a();
    ta += thread_seconds() - s;
    s = thread_seconds();
    b();
    tb += thread_seconds() - s;
    ++n;
  }
  return {ta * 1e6 / double(n), tb * 1e6 / double(n)};
}

// A moving picture with fresh noise in every frame, so the encoder is rate-bound.
std::vector<Bytes> noisy_clip(uint32_t w, uint32_t h, uint32_t frames) {
  std::vector<Bytes> out;
  // Declared outside the loop, so the noise runs on from frame to frame and does not start over.
  uint32_t x = 12345;
  for (uint32_t i = 0; i < frames; ++i) {
    Bytes f = media::video::test_pattern(w, h, i).to_nv12();
    for (size_t k = 0; k < size_t{w} * h; ++k) {
      x = x * 1664525 + 1013904223;
      // The top four bits give 0 to 15, so the noise is -8 to 7. The clamp keeps luma in its video
      // range: 230 + 7 becomes 235. Chroma is left as it was.
      f[k] = uint8_t(std::clamp(int(f[k]) + int(x >> 28) - 8, 16, 235));
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Owns the codec context, the packet and the frame's shell, but not the pixels, which stay the
// caller's.
struct AvEncoder {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int64_t pts = 0;
  AvEncoder(uint32_t w, uint32_t h, uint32_t fps, uint32_t bps) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ctx = avcodec_alloc_context3(codec);
    ctx->width = int(w);
    ctx->height = int(h);
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    // One tick is one frame, which is why pts simply counts up by one.
    ctx->time_base = {1, int(fps)};
    ctx->framerate = {int(fps), 1};
    ctx->bit_rate = bps;
    // The peak rate equals the mean, and the buffer holds one second at that rate.
    ctx->rc_max_rate = bps;
    ctx->rc_buffer_size = int(bps);
    // A keyframe every five seconds, 150 frames at 30 a second. The equal minimum and scenecut=0
    // below keep the encoder from placing one earlier.
    ctx->gop_size = int(fps * 5);
    ctx->keyint_min = int(fps * 5);
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", "veryfast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "profile", "baseline", 0);
    av_dict_set(&opts, "x264-params", "scenecut=0:repeat-headers=1:log=-1", 0);
    avcodec_open2(ctx, codec, &opts);
    // Opening takes out the options it recognised and leaves the rest in the dictionary, which
    // still has to be freed.
    av_dict_free(&opts);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    // Format and size must match the context; they are set once, and encode() fills in only the
    // planes and the time.
    frame->format = AV_PIX_FMT_NV12;
    frame->width = int(w);
    frame->height = int(h);
  }
  ~AvEncoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  void encode(Bytes& nv12) {
    // Points into the caller's bytes without copying them, so they must stay in place during the
    // call. Chroma follows width x height bytes of luma, and both planes have rows of one width.
    frame->data[0] = nv12.data();
    frame->data[1] = nv12.data() + size_t(ctx->width) * ctx->height;
    frame->linesize[0] = frame->linesize[1] = ctx->width;
    frame->pts = pts++;
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, packet) == 0) av_packet_unref(packet);
  }
};

// Arg: tier index.
void H264Encode(benchmark::State& state) {
  const auto& tier = media::video_policy::tiers()[size_t(state.range(0))];
  auto clip = noisy_clip(tier.width, tier.height, 30);
  auto ours = media::h264::Encoder::create(tier.width, tier.height, tier.fps, tier.max_bps);
  // Given the same size, frame rate and bit rate as ours, so the ratio compares like with like.
  AvEncoder theirs(tier.width, tier.height, tier.fps, tier.max_bps);
  // Each side has its own index, so both go through the clip in order even though ours has already
  // run in the benchmark's loop.
  size_t i = 0, j = 0;
  uint64_t t = 0;
  const auto a = [&] {
    benchmark::DoNotOptimize(ours->encode(clip[i++ % clip.size()], t += 33333, false));
  };
  const auto b = [&] { theirs.encode(clip[j++ % clip.size()]); };
  for (auto _ : state) a();
  // Three seconds of CPU time shared by both, apart from the harness's own loop above.
  const auto [us, ref] = in_turns(a, b, 3.0);
  state.counters["ours_cpu_us"] = us;
  state.counters["ref_cpu_us"] = ref;
  state.counters["ratio"] = us / ref;

  // Ten seconds at the tier's highest rate: the mean's error against the target.
  auto fresh = media::h264::Encoder::create(tier.width, tier.height, tier.fps, tier.max_bps);
  // Counted on a new encoder, so the rate control starts without the history of the timed runs.
  size_t bytes = 0;
  // The clip repeats every 30 frames while the time stamps keep rising; the 64-bit product comes
  // before the division, so rounding does not add up.
  for (uint32_t k = 0; k < tier.fps * 10; ++k) {
    const auto out = fresh->encode(clip[k % clip.size()], uint64_t{k} * 1000000 / tier.fps, false);
    for (const auto& f : *out) bytes += f.data.size();
  }
  // Above zero means over the target. With a target of 1,000,000 bits per second, 1,275,000 bytes
  // in ten seconds are 1,020,000 bits per second, an error of 2 percent.
  state.counters["rate_error_pct"] = (bytes * 8.0 / 10.0 - tier.max_bps) * 100.0 / tier.max_bps;
}
BENCHMARK(H264Encode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void H264Decode(benchmark::State& state) {
  const uint32_t w = 960, h = 720;
  auto clip = noisy_clip(w, h, 30);
  auto enc = media::h264::Encoder::create(w, h, 30, 2500000);
  std::vector<Bytes> frames;
  for (size_t i = 0; i < clip.size(); ++i) {
    // A call hands back a list, so its frames are gathered one by one and their bytes moved out.
    auto out = enc->encode(clip[i], i * 33333, false);
    for (auto& f : *out) frames.push_back(std::move(f.data));
  }
  auto ours = media::h264::Decoder::create();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // One thread and low delay keep libavcodec from holding pictures back to work on several at
  // once, and keep its work on the thread whose clock is read.
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* pic = av_frame_alloc();
  size_t i = 0, j = 0;
  // After the last frame comes frame 0 again, the start of the stream and a keyframe, so decoding
  // can pick up there.
  const auto a = [&] { benchmark::DoNotOptimize(ours->decode(frames[i++ % frames.size()], 0)); };
  const auto b = [&] {
    const Bytes& f = frames[j++ % frames.size()];
    // libavcodec reads a little past the end of the data; av_new_packet allocates that padding,
    // which the vector does not have, hence the copy.
    av_new_packet(pkt, int(f.size()));
    std::memcpy(pkt->data, f.data(), f.size());
    avcodec_send_packet(ctx, pkt);
    // Lets go of this call's buffer, so the one packet can be filled again next time.
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, pic) == 0) av_frame_unref(pic);
  };
  for (auto _ : state) a();
  const auto [us, ref] = in_turns(a, b, 2.0);
  state.counters["ours_cpu_us"] = us;
  state.counters["ref_cpu_us"] = ref;
  state.counters["ratio"] = us / ref;
  av_frame_free(&pic);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}
BENCHMARK(H264Decode)->Unit(benchmark::kMillisecond);

void CameraYuyvToNv12(benchmark::State& state) {
  // YUYV takes two bytes per pixel, 614,400 here. The output buffer lives outside the loop and is
  // handed to every call.
  Bytes yuyv(640 * 480 * 2, 128), out;
  media::mf::Converter c;
  // 1280 is the row length in bytes, 640 pixels of two bytes each, not a picture width.
  for (auto _ : state) benchmark::DoNotOptimize(c.yuyv(yuyv, 1280, 640, 480, 640, 480, out));
}
BENCHMARK(CameraYuyvToNv12)->Unit(benchmark::kMicrosecond);

void CameraScale720To480(benchmark::State& state) {
  Bytes nv12 = media::video::test_pattern(1280, 720, 0).to_nv12(), out;
  media::mf::Converter c;
  // The first 1280 is the row length, the second the width. Two thirds of 1280 is 853.3; 852 keeps
  // the width even, as NV12's shared chroma needs.
  for (auto _ : state) benchmark::DoNotOptimize(c.nv12(nv12, 1280, 1280, 720, 852, 480, out));
}
BENCHMARK(CameraScale720To480)->Unit(benchmark::kMicrosecond);

}  // namespace
