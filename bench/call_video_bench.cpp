// The call's video: the delay from a camera read to the peer's remote packed frame over
// two loopback calls, with the resident memory after two minutes against after ten
// seconds; the camera thread's CPU per turn at 960 × 720 and the receive thread's per
// frame (decode, pack, hand to the page), each on the thread's CPU clock.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/video/capture.h"
#include "app/video/session.h"
#include "app/video/test_support.h"
#include "media/mf/seam.h"
#include "media/video/i420.h"
#include "nq/call.h"
#include "nq/identity.h"
#include "tests/support/fake_clock.h"
#include "thread_time.h"

namespace {

using namespace std::chrono_literals;
namespace qv = quindrel_desktop::video;
using Steady = std::chrono::steady_clock;

using nq::bench::thread_seconds;

// statm counts in pages, total size first and resident second: 25,600 resident pages of 4,096
// bytes give 100 MB. If it can't be read, resident stays 0 and so does the result.
double rss_mb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A camera whose frames carry their number in a flat luma level, read every 33 ms; the
// time of each read is kept by its number.
constexpr int kMarks = 25;
// Written by the camera's read and looked up by the sink, hence the lock. Marks repeat after 25
// frames, about 825 ms at 33 ms each, so a longer delay would be measured against a newer read and
// come out too short.
struct Marks {
  std::mutex mu;
  std::array<Steady::time_point, kMarks> read_at{};
};

class MarkedSource final : public media::mf::Source {
 public:
  explicit MarkedSource(Marks& m) : marks_(m) {}
  std::vector<media::mf::NativeMode> modes() override { return qv::testing::camera("").modes; }
  media::mf::Result<media::mf::Size> start(const media::mf::NativeMode&, uint32_t w, uint32_t h,
                                           uint32_t) override {
    size_ = {w, h};
    return size_;
  }
  media::mf::Result<std::optional<media::mf::Sample>> read() override {
    std::this_thread::sleep_for(33ms);
    // Frame 27 has k = 2 and luma 20 + 16 = 36; the highest level is 212 at k = 24. Steps of 8
    // leave room for the codec's error, and chroma stays at the neutral 128.
    const int k = int(n_++ % kMarks);
    media::mf::Sample s;
    const size_t luma = size_t(size_.width) * size_.height;
    s.nv12.assign(luma * 3 / 2, 128);
    std::fill_n(s.nv12.begin(), luma, uint8_t(20 + 8 * k));
    std::lock_guard lock(marks_.mu);
    marks_.read_at[size_t(k)] = Steady::now();
    return s;
  }
  std::optional<media::mf::RawRange> control_range(media::mf::LensControl) override { return {}; }
  bool control_set(media::mf::LensControl, int32_t) override { return false; }
  bool control_auto(media::mf::LensControl) override { return false; }

 private:
  Marks& marks_;
  media::mf::Size size_;
  uint64_t n_ = 0;
};

// Owns the marks that its sources and the sink hold by reference, so it must outlive both; the
// benchmark keeps a shared pointer to it for the whole run.
class MarkedBackend final : public media::mf::Backend {
 public:
  Marks marks;
  media::mf::Result<std::vector<std::string>> names() override {
    return std::vector<std::string>{"Marked"};
  }
  media::mf::Result<std::unique_ptr<media::mf::Source>> open(size_t) override {
    return std::unique_ptr<media::mf::Source>(new MarkedSource(marks));
  }
};

// The peer's pictures: the delay since the read of the frame whose mark they carry.
class DelaySink final : public qv::FrameSink {
 public:
  explicit DelaySink(Marks& m) : marks_(m) {}
  bool send(std::vector<uint8_t> f) override {
    const auto now = Steady::now();
    // Width and height are little-endian 16-bit values and the luma plane starts at byte 20. Every
    // 97th byte is enough for a flat picture: 960 × 720 gives 691,200 bytes and 7,126 samples,
    // which (luma + 96) / 97 counts by rounding up.
    const uint32_t w = f[0] | f[1] << 8, h = f[2] | f[3] << 8;
    uint64_t sum = 0;
    const size_t luma = size_t(w) * h;
    for (size_t i = 0; i < luma; i += 97) sum += f[20 + i];
    const double mean = double(sum) / double((luma + 96) / 97);
    // Rounds to the nearest mark: a mean of 37.2 gives 2.15, so k = 2. A mean less than 4 levels
    // off still finds its mark, and the clamp keeps a stray level inside the array.
    const int k = std::clamp(int(std::lround((mean - 20) / 8)), 0, kMarks - 1);
    Steady::time_point read;
    {
      std::lock_guard lock(marks_.mu);
      read = marks_.read_at[size_t(k)];
    }
    std::lock_guard lock(mu_);
    delays_[w].push_back(std::chrono::duration<double, std::milli>(now - read).count());
    return true;
  }
  uint64_t id() const override { return 1; }
  std::map<uint32_t, std::vector<double>> delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  Marks& marks_;
  std::mutex mu_;
  std::map<uint32_t, std::vector<double>> delays_;
};

// Binding to port 0 lets the kernel choose a free one. The socket is closed before the return, so
// another process may take the port first; the caller therefore tries again with a new one. 0
// means failure.
uint16_t ephemeral_udp_port() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sin{};
  sin.sin6_family = AF_INET6;
  socklen_t n = sizeof(sin);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &n) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? ntohs(sin.sin6_port) : 0;
}

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
  const auto end = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// arg 0: data saver (the low tier); the run lasts arg 1 seconds.
void BM_CallVideoDelay(benchmark::State& state) {
  const bool saver = state.range(0) != 0;
  const auto seconds = std::chrono::seconds(state.range(1));
  auto backend = std::make_shared<MarkedBackend>();
  media::mf::install_backend(backend);
  auto alice = nq::identity::Identity::generate();
  auto bob = nq::identity::Identity::generate();
  for (auto _ : state) {
    std::shared_ptr<nq::call::Call> caller, callee;
    // Another try is made only when no port was found or answer() failed on it. Once the callee
    // exists the loop ends, and a failed dial shows as a null caller.
    for (int i = 0; i < 20 && !callee; ++i) {
      const uint16_t port = ephemeral_udp_port();
      if (port == 0) continue;
      if (auto c = nq::call::Call::answer(*bob, port)) {
        callee = std::make_shared<nq::call::Call>(std::move(*c));
        auto d = nq::call::Call::dial(*alice, "127.0.0.1:" + std::to_string(port), 0,
                                      bob->fingerprint());
        if (d) caller = std::make_shared<nq::call::Call>(std::move(*d));
      }
    }
    if (!caller) return state.SkipWithError("no calls");
    callee->start();
    caller->start();
    auto sink = std::make_shared<DelaySink>(backend->marks);
    *qv::lock(qv::SCREENS) = qv::Screens{sink, nullptr};
    constexpr std::string_view pair = "host 127.0.0.1:1 -> host 127.0.0.1:2";
    qv::Guard a(qv::Session::start(caller, pair, saver));
    qv::Guard b(qv::Session::start(callee, pair, saver));
    if (!wait_for([&] { return a.session()->state().button == "ready"; }, 10s))
      return state.SkipWithError("video never possible");
    a.session()->set_camera(true);
    // Only the caller's camera runs: the callee takes the request on the call itself.
    if (!wait_for([&] { return callee->video_peer_share() == 1; }, 10s) ||
        !callee->video_answer_share(true))
      return state.SkipWithError("no request");
    const auto began = Steady::now();
    double rss_10s = 0;
    while (Steady::now() - began < seconds) {
      std::this_thread::sleep_for(100ms);
      // The first look at or after 10 s sets the base, leaving start-up allocations out of the
      // growth. The 8 s run never gets there, so it reports -1.
      if (rss_10s == 0 && Steady::now() - began >= 10s) rss_10s = rss_mb();
    }
    state.counters["rss_growth_mb"] = rss_10s ? rss_mb() - rss_10s : -1;
    for (auto [width, d] : sink->delays()) {
      std::sort(d.begin(), d.end());
      const std::string w = std::to_string(width);
      state.counters["frames_" + w] = double(d.size());
      // A width is in the map only once a delay was pushed, so d is never empty. With 200 delays
      // the median is index 100 and the 90th percentile index 180.
      state.counters["delay_ms_median_" + w] = d[d.size() / 2];
      state.counters["delay_ms_p90_" + w] = d[d.size() * 9 / 10];
    }
    // The sessions end before SCREENS is cleared, so the sink stays in place as long as they run.
    a.reset();
    b.reset();
    *qv::lock(qv::SCREENS) = std::nullopt;
  }
  media::mf::install_backend(nullptr);
}
BENCHMARK(BM_CallVideoDelay)
    ->Args({1, 8})
    ->Args({0, 120})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One camera turn at 960 × 720: read (a pre-made clip), own picture, encode, submit.
void BM_CameraTurnHigh(benchmark::State& state) {
  media::mf::SyntheticDevice d = qv::testing::camera("Clip");
  for (uint32_t i = 0; i < 30; ++i)
    d.clip.push_back(media::video::test_pattern(960, 720, i).to_nv12());
  media::mf::install_backend(std::make_shared<qv::testing::TestBackend>(std::vector{d}, 0ms));
  *qv::lock(qv::SCREENS) = std::nullopt;  // the page's side of the channel is not measured
  auto call = std::make_shared<qv::testing::FakeCall>();
  call->is_active = true;
  call->target = 1500000;
  nq::testing::FakeClock clock;
  qv::CaptureLoop loop(call, false, clock);
  if (!loop.begin()) return state.SkipWithError("no camera");
  loop.turn();
  // The fake clock jumps 10 s between two turns, so the loop can climb without a real wait. The
  // tier check then makes sure the size measured is the high one.
  clock.advance(10s);
  loop.turn();  // climbs to high
  if (loop.tier().name != "high") return state.SkipWithError("not high");
  double cpu = 0;
  int64_t n = 0;
  for (auto _ : state) {
    clock.advance(34ms);
    const double s = thread_seconds();
    loop.turn();
    cpu += thread_seconds() - s;
    ++n;
    // The fake call keeps what is submitted; emptying it after the CPU reading stops it growing
    // over the 300 turns.
    std::lock_guard lock(call->mu);
    call->submissions.clear();
  }
  state.counters["cpu_ms_per_turn"] = cpu * 1000 / double(n);
  media::mf::install_backend(nullptr);
}
BENCHMARK(BM_CameraTurnHigh)->Iterations(300)->Unit(benchmark::kMillisecond);

// The receive thread's work per frame at 960 × 720: decode, pack, hand to the page.
void BM_ReceiveFrameHigh(benchmark::State& state) {
  auto enc = media::h264::Encoder::create(960, 720, 30, 1500000);
  if (!enc) return state.SkipWithError("no encoder");
  // Encoded once, before timing. One encode may give no frame or several, so the loops below go by
  // the stream's own size and not by 150.
  std::vector<media::h264::EncodedFrame> stream;
  for (uint32_t i = 0; i < 150; ++i) {
    auto out = enc->encode(media::video::test_pattern(960, 720, i).to_nv12(), i * 33333, false);
    if (!out) return state.SkipWithError("encode failed");
    for (auto& f : *out) stream.push_back(std::move(f));
  }
  auto sink = std::make_shared<qv::testing::RecordingSink>();
  double cpu = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // Each pass replays the stream from its first frame, and later frames build on earlier ones,
    // so it starts with a new decoder and feeds them in order.
    auto dec = media::h264::Decoder::create();
    if (!dec) return state.SkipWithError("no decoder");
    for (size_t i = 0; i < stream.size(); ++i) {
      const double s = thread_seconds();
      auto pics = dec->decode(stream[i].data, uint32_t(i * 33));
      if (pics)
        for (const auto& p : *pics) {
          auto packed = media::video::pack_turned(p, uint32_t(i), qv::wall_us(), 0, false);
          benchmark::DoNotOptimize(packed.data());
        }
      // Counts coded frames: a decode that fails or gives no picture still adds its time and one
      // to n.
      cpu += thread_seconds() - s;
      ++n;
    }
  }
  state.counters["cpu_ms_per_frame"] = cpu * 1000 / double(n);
}
BENCHMARK(BM_ReceiveFrameHigh)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
