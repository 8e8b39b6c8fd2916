// Photo preparation of a 12-megapixel camera JPEG stored a quarter turn off (EXIF 6)
// beside TurboJPEG's plain decode of the same file, both on the thread's CPU clock right
// after each other; and the peak memory of one preparation against the decoded RGB picture.
#include <benchmark/benchmark.h>
#include <time.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quindrel/chat/photo/photo.h"
#include "tests/fixtures/photo/pictures.h"
#include "thread_time.h"

namespace {

namespace pics = quindrel::chat::photo::pictures;

using nq::bench::thread_seconds;

double ms_per_op(const std::function<void()>& op, double seconds = 1.5) {
  op();
  const double start = thread_seconds();
  int64_t n = 0;
  double elapsed = 0;
  do {
    op();
    ++n;
    elapsed = thread_seconds() - start;
  } while (elapsed < seconds);
  return elapsed * 1e3 / double(n);
}

// A camera-like picture: smooth gradients with fine texture, so the JPEG is of a usual size.
const std::vector<uint8_t>& camera_jpeg() {
  static const std::vector<uint8_t> jpeg = [] {
    pics::Picture p{4000, 3000, 3, std::vector<uint8_t>(size_t{4000} * 3000 * 3)};
    uint32_t seed = 1;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        uint8_t* px = &p.pixels[(size_t(y) * p.width + x) * 3];
        const int grain = static_cast<int>((seed = seed * 1103515245 + 12345) >> 28);
        px[0] = static_cast<uint8_t>(x * 200 / p.width + grain);
        px[1] = static_cast<uint8_t>(y * 200 / p.height + ((x / 7 + y / 5) % 16));
        px[2] = static_cast<uint8_t>(((x * y) >> 12) % 200 + grain);
      }
    return pics::jpeg(p, 90, 6);
  }();
  return jpeg;
}

long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

void PreparePhoto12Mp(benchmark::State& state) {
  const auto& jpeg = camera_jpeg();
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  std::vector<uint8_t> rgb(size_t{4000} * 3000 * 3);
  const auto ours = [&] { benchmark::DoNotOptimize(quindrel::chat::photo::prepare(jpeg)); };
  const auto decode = [&] {
    tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), rgb.data(), 4000, 0, 3000, TJPF_RGB, 0);
    benchmark::DoNotOptimize(rgb.data());
  };
  for (auto _ : state) ours();
  const double a = ms_per_op(ours), b = ms_per_op(decode);
  state.counters["ours_cpu_ms"] = a;
  state.counters["decode_cpu_ms"] = b;
  state.counters["ratio"] = a / b;
  state.counters["jpeg_kib"] = double(jpeg.size()) / 1024;

  // Peak resident growth of one preparation (the kernel's high-water mark, reset first;
  // the picture buffers are far above malloc's mmap threshold, so they come and go).
  rgb = {};
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  const auto got = quindrel::chat::photo::prepare(jpeg);
  const long peak = status_kib("VmHWM:");
  benchmark::DoNotOptimize(got);
  state.counters["peak_ratio"] = double(peak - before) * 1024 / (4000.0 * 3000 * 3);
}
BENCHMARK(PreparePhoto12Mp)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
