// Video fragments per second through the sender (cut and write) and the receiver
// (reassemble and hand out), and how closely the token bucket holds its rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "native/call/video/receiver.h"
#include "native/call/video/sender.h"

namespace {

using nq::call::video::FragmentHeader;
using nq::call::video::FrameInfo;
using nq::call::video::kFragmentHeaderBytes;
using nq::call::video::kMaxPacketBytes;
using nq::call::video::VideoReceiver;
using nq::call::video::VideoSender;

constexpr uint32_t kUnlimited = 4'000'000'000u;
constexpr size_t kFrameBytes = 64 * 1024;  // 57 fragments

std::vector<std::vector<uint8_t>> sent_fragments(size_t frames) {
  VideoSender s;
  std::vector<std::vector<uint8_t>> out;
  uint8_t buf[kMaxPacketBytes];
  size_t n;
  for (size_t f = 0; f < frames; ++f) {
    s.submit(std::vector<uint8_t>(kFrameBytes, static_cast<uint8_t>(f)), f % 30 == 0, 0,
             static_cast<uint32_t>(f), 1000 + f);
    while (s.next(1000 + f, kUnlimited, buf, sizeof buf, n)) out.emplace_back(buf, buf + n);
  }
  return out;
}

void BM_VideoSenderFragments(benchmark::State& state) {
  VideoSender s;
  uint8_t buf[kMaxPacketBytes];
  size_t n;
  uint64_t now = 1000, fragments = 0;
  bool key = true;
  std::vector<uint8_t> frame(kFrameBytes, 7);
  for (auto _ : state) {
    s.submit(std::vector<uint8_t>(frame), key, 0, 0, now);
    key = false;
    while (s.next(now, kUnlimited, buf, sizeof buf, n)) {
      benchmark::DoNotOptimize(buf[n - 1]);
      ++fragments;
    }
    ++now;
  }
  state.SetItemsProcessed(static_cast<int64_t>(fragments));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_VideoSenderFragments);

void BM_VideoReceiverFragments(benchmark::State& state) {
  const auto packets = sent_fragments(300);
  uint64_t fragments = 0;
  for (auto _ : state) {
    VideoReceiver r;
    std::vector<uint8_t> bytes;
    FrameInfo info;
    uint64_t now = 1000;
    for (const auto& p : packets) {
      FragmentHeader h;
      FragmentHeader::decode(p.data(), p.size(), h);
      r.on_fragment(h, p.data() + kFragmentHeaderBytes, p.size() - kFragmentHeaderBytes, now);
      while (r.next_frame(bytes, info)) benchmark::DoNotOptimize(bytes.data());
      if (h.index + 1 == h.count) ++now;
    }
    fragments += packets.size();
    if (r.delivered_total() != 300) state.SkipWithError("frames were lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(fragments));
}
BENCHMARK(BM_VideoReceiverFragments);

// A sender with a standing backlog, stepped in 1 ms passes for 10 simulated seconds:
// bytes on the wire against 2.5 x target (the bucket's own rate), the first burst left out.
void BM_VideoPacingError(benchmark::State& state) {
  const uint32_t target = static_cast<uint32_t>(state.range(0));
  double error = 0;
  for (auto _ : state) {
    VideoSender s;
    uint8_t buf[kMaxPacketBytes];
    size_t n;
    uint64_t now = 1000, burst = 0;
    const uint64_t end = now + 10000;
    const double per_ms = double(target) * 2.5 / 8000;
    for (; now < end; ++now) {
      // Keep about 200 ms of backlog: never empty, never old enough to go stale.
      while (double(s.queued()) * 1200 < per_ms * 200)
        s.submit(std::vector<uint8_t>(4 * 1170, 1), true, 0, 0, now);
      while (s.next(now, target, buf, sizeof buf, n)) {
      }
      if (now == 1000) burst = s.bytes_sent();
    }
    const double want = per_ms * double(end - 1 - 1000);
    error = std::fabs(double(s.bytes_sent() - burst) - want) / want;
  }
  state.counters["pacing_error_pct"] = error * 100;
  state.counters["target_bps"] = target;
}
BENCHMARK(BM_VideoPacingError)->Arg(100000)->Arg(300000)->Arg(1000000)->Arg(2500000);

}  // namespace
