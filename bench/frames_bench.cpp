// Video frames: the software zoom beside libswscale's bilinear scaler on the same window,
// and the NV12 conversion and the packed frame beside a plain memcpy of the same bytes.
// Each row carries its ratio to the reference, both timed on the thread's CPU clock right
// after each other, so a loaded machine moves both alike.
#include <benchmark/benchmark.h>
#include <time.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>
#include <functional>
#include <vector>

#include "media/lens/lens.h"
#include "media/video/i420.h"
#include "thread_time.h"

namespace {

using Bytes = std::vector<uint8_t>;

using nq::bench::thread_seconds;

// Times each media operation against a plain reference by CPU time per call. with_ratio() first
// runs the operation in the benchmark's own loop, then measures it and the reference with
// us_per_op() and stores both and their quotient as counters. us_per_op() makes one untimed call
// to warm up, then goes on until 0.3 seconds of thread time have passed. The inputs come from
// fixed generators, so every run sees the same bytes.
double us_per_op(const std::function<void()>& op, double seconds = 0.3) {
  op();
  const double start = thread_seconds();
  int64_t n = 0;
  double elapsed = 0;
  do {
    // Eight calls per clock reading keep the cost of reading the clock small beside the work.
    for (int i = 0; i < 8; ++i) op();
    n += 8;
    elapsed = thread_seconds() - start;
  } while (elapsed < seconds);
  return elapsed * 1e6 / double(n);
}

void with_ratio(benchmark::State& state, const std::function<void()>& ours,
                const std::function<void()>& reference) {
  for (auto _ : state) ours();
  const double a = us_per_op(ours), b = us_per_op(reference);
  state.counters["ours_cpu_us"] = a;
  state.counters["ref_cpu_us"] = b;
  state.counters["ratio"] = a / b;
}

Bytes noise(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  // A linear congruential step modulo 2^32. The top byte is taken because the low bits of such a
  // generator repeat after short periods.
  for (auto& v : b) v = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  return b;
}

// Args: width, height, zoom.
void ZoomNv12(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  const auto zoom = static_cast<float>(state.range(2));
  const Bytes in = noise(size_t{w} * h * 3 / 2);
  const auto win = media::lens::zoom_window(w, h, zoom, 0.5f, 0.5f);
  // Scales the window alone up to the full frame, the same job zoom_nv12 does from the whole
  // picture.
  SwsContext* sws = sws_getContext(int(win.width), int(win.height), AV_PIX_FMT_NV12, int(w), int(h),
                                   AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  Bytes out(in.size());
  // Both planes are entered at the window's corner. Chroma has half the rows but two bytes per
  // pair of pixels, so y is halved and x is not. In a 640 x 480 frame, a corner at 160, 120 is
  // byte 76,960 in luma and 307,200 + 38,400 + 160 = 345,760 in chroma.
  const uint8_t* src[2] = {in.data() + size_t{win.y} * w + win.x,
                           in.data() + size_t{w} * h + size_t{win.y / 2} * w + win.x};
  // Rows stay a full frame width apart although only the window's part of each is read.
  const int src_stride[2] = {int(w), int(w)};
  uint8_t* dst[2] = {out.data(), out.data() + size_t{w} * h};
  const int dst_stride[2] = {int(w), int(w)};
  with_ratio(
      state, [&] { benchmark::DoNotOptimize(media::lens::zoom_nv12(in, w, h, zoom, 0.5f, 0.5f)); },
      [&] {
        sws_scale(sws, src, src_stride, 0, int(win.height), dst, dst_stride);
        benchmark::DoNotOptimize(out.data());
      });
  sws_freeContext(sws);
}
BENCHMARK(ZoomNv12)
    ->Args({640, 480, 2})
    ->Args({640, 480, 4})
    ->Args({960, 720, 2})
    ->Args({960, 720, 4})
    ->Unit(benchmark::kMicrosecond);

void FromNv12(benchmark::State& state) {
  const uint32_t w = 960, h = 720;
  const Bytes in = noise(size_t{w} * h * 3 / 2);
  Bytes copy(in.size());
  const std::span<const uint8_t> all(in);
  with_ratio(
      state,
      [&] {
        // The first 691,200 bytes are luma and the remaining 345,600 interleaved chroma, both with
        // rows of 960 bytes.
        benchmark::DoNotOptimize(media::video::I420::from_nv12(w, h, all.first(size_t{w} * h), w,
                                                               all.subspan(size_t{w} * h), w));
      },
      [&] {
        std::memcpy(copy.data(), in.data(), in.size());
        benchmark::DoNotOptimize(copy.data());
      });
}
BENCHMARK(FromNv12)->Unit(benchmark::kMicrosecond);

void PackTurned(benchmark::State& state) {
  const auto frame = media::video::test_pattern(960, 720, 3);
  // Leaves room for the header, so the reference copy lands at the offset the pixels have in a
  // packed frame.
  Bytes copy(frame.data().size() + media::video::kPackedHeaderBytes);
  with_ratio(
      state, [&] { benchmark::DoNotOptimize(media::video::pack_turned(frame, 1, 2, 1, true)); },
      [&] {
        std::memcpy(copy.data() + media::video::kPackedHeaderBytes, frame.data().data(),
                    frame.data().size());
        benchmark::DoNotOptimize(copy.data());
      });
}
BENCHMARK(PackTurned)->Unit(benchmark::kMicrosecond);

}  // namespace
