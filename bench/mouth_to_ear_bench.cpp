// Mouth to ear through real (virtual) devices. Run under scripts/isolated (it makes network
// namespaces).
//   MouthToEar: local-network calls between two sides, each a process of its own
//   (helpers/call_side.cpp) in its own network namespace over a veth pair, each with its
//   own PulseAudio daemon and the call service on the desktop's device audio (echo
//   canceller on; B's microphone hears B's speaker). Tone bursts are played into A's
//   "mouth" null sink, which A's microphone records; the delay runs from a burst's onset on
//   the mouth sink's monitor to its onset on B's speaker monitor, both recorded here the
//   same way so that their reading delays cancel (median and max over all bursts).
//   The delay is split by the onsets the sides see in their frames: in_ms from A's mouth
//   to A's capture sink (device, resampling, canceller), call_ms from there to B's
//   playback source (the call's rings, codec, network, jitter buffer), out_ms from there to
//   B's speaker (the playback device). Each side's CPU is its whole process (call, audio
//   and capture threads, the canceller, the PulseAudio client) over the bursts, as a
//   share of one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/veth_pair.h"
#include "tests/support/temp_dir.h"
#include "wall_time.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nq::bench::Clock;
using nq::bench::median;

constexpr uint32_t kRate = 48000;
constexpr size_t kChunk = kRate / 200;  // 5 ms
constexpr int kBursts = 10;             // in each call
constexpr auto kPeriod = 1000ms;        // one burst a second
constexpr auto kBurst = 200ms;
constexpr int16_t kLoud = 2000;   // a tone of amplitude 16000 is sent
constexpr int kQuietChunks = 60;  // 300 ms of quiet before an onset counts

double seconds_now() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// A helper process driven line by line.
class Side {
 public:
  Side(nq::testing::VethPair& net, int side, const std::string& log) : log_(log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipes");
    std::vector<std::string> args{NQ_CALL_SIDE, side == 0 ? "a" : "b"};
    if (side == 0) args.push_back("--mouth");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The child starts in the namespace of the thread that spawns it.
    const int rc = net.in(
        side, [&] { return ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ); });
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Side() {
    if (pid_ <= 0) return;
    tell("quit");
    ::close(to_);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (i == 999) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      std::this_thread::sleep_for(10ms);
    }
    ::close(from_);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  std::string ask(const std::string& line, std::chrono::milliseconds limit = 30s) {
    tell(line);
    return read_line(limit);
  }
  std::string read_line(std::chrono::milliseconds limit = 30s) {
    std::string line;
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
        throw std::runtime_error("no answer: " + log_tail());
      char c = 0;
      if (::read(from_, &c, 1) != 1) throw std::runtime_error("side ended: " + log_tail());
      if (c == '\n') return line;
      line += c;
    }
  }
  std::string log_tail() const {
    std::ifstream f(log_);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    return all.size() > 1500 ? all.substr(all.size() - 1500) : all;
  }
  // The onsets the side saw in its capture sink's frames and in its playback source's.
  std::pair<std::vector<double>, std::vector<double>> marks() {
    std::istringstream words(ask("marks"));
    std::string tag;
    words >> tag;
    std::pair<std::vector<double>, std::vector<double>> out;
    for (auto* list : {&out.first, &out.second}) {
      size_t n = 0;
      words >> n;
      for (size_t i = 0; i < n && words; ++i) {
        double t = 0;
        words >> t;
        list->push_back(t);
      }
    }
    return out;
  }
  // Process CPU seconds and the monotonic time they were read at.
  std::pair<double, double> cpu() {
    std::istringstream words(ask("cpu"));
    std::string tag;
    double cpu = 0, ns = 0;
    words >> tag >> cpu >> ns;
    return {cpu, ns / 1e9};
  }

 private:
  void tell(const std::string& line) {
    const std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(to_, l.data(), l.size());
  }
  std::string log_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

std::unique_ptr<pa_simple, void (*)(pa_simple*)> stream(const std::string& server,
                                                        pa_stream_direction_t dir,
                                                        const char* device) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  attr.tlength = uint32_t(kChunk * 2 * 4);  // 20 ms ahead
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = uint32_t(kChunk * 2);
  int err = 0;
  pa_simple* s = pa_simple_new(server.c_str(), "mouth-to-ear", dir, device, device, &spec, nullptr,
                               &attr, &err);
  if (!s)
    throw std::runtime_error(std::string("pulse stream on ") + device + ": " + pa_strerror(err));
  return {s, pa_simple_free};
}

// Onsets of bursts on a monitor: the time of the first loud sample after a quiet spell.
class Onsets {
 public:
  Onsets(const std::string& server, const char* monitor)
      : in_(stream(server, PA_STREAM_RECORD, monitor)), thread_([this] { run(); }) {}
  ~Onsets() {
    stop_ = true;
    thread_.join();
  }
  std::vector<double> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  void run() {
    int16_t buf[kChunk];
    int quiet = 0;
    while (!stop_) {
      int err = 0;
      if (pa_simple_read(in_.get(), buf, sizeof buf, &err) < 0) return;
      const double now = seconds_now();
      size_t first = kChunk;
      int16_t peak = 0;
      for (size_t i = 0; i < kChunk; ++i) {
        const int16_t a = int16_t(std::min(std::abs(int(buf[i])), 32767));
        peak = std::max(peak, a);
        if (a >= kLoud && first == kChunk) first = i;
      }
      if (first == kChunk) {
        ++quiet;
        continue;
      }
      if (quiet >= kQuietChunks) {
        std::lock_guard lock(mu_);
        times_.push_back(now - double(kChunk - first) / kRate);
      }
      quiet = 0;
    }
  }
  std::unique_ptr<pa_simple, void (*)(pa_simple*)> in_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> times_;
  std::thread thread_;
};

// Plays kBursts bursts of a 700 Hz tone into the sink, one each period, silence between.
void play_bursts(const std::string& server, const char* sink) {
  auto out = stream(server, PA_STREAM_PLAYBACK, sink);
  const size_t per_period = size_t(kRate * kPeriod.count() / 1000) / kChunk;
  const size_t per_burst = size_t(kRate * kBurst.count() / 1000) / kChunk;
  int16_t buf[kChunk];
  uint64_t t = 0;
  for (int b = 0; b < kBursts + 1; ++b)
    for (size_t c = 0; c < per_period; ++c) {
      // The first period is silence only: the devices settle.
      const bool loud = b > 0 && c >= per_period - per_burst;
      for (size_t i = 0; i < kChunk; ++i, ++t)
        buf[i] = loud ? int16_t(16000 * std::sin(2 * std::numbers::pi * 700 * double(t) / kRate))
                      : int16_t(0);
      int err = 0;
      if (pa_simple_write(out.get(), buf, sizeof buf, &err) < 0)
        throw std::runtime_error(std::string("pulse write: ") + pa_strerror(err));
    }
  int err = 0;
  pa_simple_drain(out.get(), &err);
}

bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void MouthToEar(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<double> delays, device_in, call, device_out;
  double cpu_a = 0, cpu_b = 0, wall_a = 0, wall_b = 0;
  int bursts_sent = 0;
  try {
    nq::testing::VethPair net;
    nq::testing::TempDir logs;
    Side b(net, 1, (logs / "b.log").string());
    Side a(net, 0, (logs / "a.log").string());
    auto ready = [](Side& s) {
      std::istringstream words(s.read_line());
      std::string tag, link, key, pulse;
      words >> tag >> link >> key >> pulse;
      if (tag != "ready") throw std::runtime_error("not ready: " + s.log_tail());
      return std::array<std::string, 3>{link, key, pulse};
    };
    const auto who_b = ready(b), who_a = ready(a);
    if (a.ask("contact " + who_b[0] + " Bea") != "ok" ||
        b.ask("contact " + who_a[0] + " Al") != "ok")
      throw std::runtime_error("contacts refused");
    for (auto _ : state) {
      if (b.ask("wait") != "ok") throw std::runtime_error("wait refused");
      const std::string address = std::string(nq::testing::VethPair::address(1)) + ":7000";
      if (a.ask("dial " + who_b[1] + " " + address) != "ok")
        throw std::runtime_error("dial refused");
      if (!until([&] { return a.ask("phase") == "active" && b.ask("phase") == "active"; }, 15s))
        throw std::runtime_error("no call: " + a.log_tail() + " / " + b.log_tail());
      Onsets mouth(who_a[2], "mouth.monitor");
      Onsets ear(who_b[2], "speaker_null.monitor");
      std::this_thread::sleep_for(500ms);
      const auto a0 = a.cpu(), b0 = b.cpu();
      play_bursts(who_a[2], "mouth");
      const auto a1 = a.cpu(), b1 = b.cpu();
      std::this_thread::sleep_for(500ms);
      cpu_a += a1.first - a0.first;
      cpu_b += b1.first - b0.first;
      wall_a += a1.second - a0.second;
      wall_b += b1.second - b0.second;
      const auto sent = mouth.times(), heard = ear.times();
      const auto captured = a.marks().first, played = b.marks().second;
      bursts_sent += int(sent.size());
      // Each burst's first onset after the one before it, within the period: on A's mouth,
      // in A's capture sink, out of B's playback source, on B's speaker.
      const double window = std::chrono::duration<double>(kPeriod - kBurst).count();
      auto after = [window](const std::vector<double>& list, double t) -> std::optional<double> {
        for (double x : list)
          if (x > t && x < t + window) return x;
        return std::nullopt;
      };
      for (double s : sent) {
        const auto h = after(heard, s);
        if (!h) continue;
        delays.push_back((*h - s) * 1000);
        const auto c = after(captured, s);
        const auto p = c ? after(played, *c) : std::nullopt;
        if (!c || !p || *p > *h) continue;
        device_in.push_back((*c - s) * 1000);
        call.push_back((*p - *c) * 1000);
        device_out.push_back((*h - *p) * 1000);
      }
      a.ask("hangup");
      until([&] { return b.ask("phase") != "active"; }, 10s);
      // The ended call's last packets must not meet the next wait on the same ports.
      std::this_thread::sleep_for(2s);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::sort(delays.begin(), delays.end());
  state.counters["bursts_sent"] = bursts_sent;
  state.counters["bursts_heard"] = double(delays.size());
  state.counters["median_ms"] = median(delays);
  // The least is the path without what stalls left queued in the call.
  state.counters["min_ms"] = delays.empty() ? -1 : delays.front();
  state.counters["max_ms"] = delays.empty() ? -1 : delays.back();
  state.counters["in_ms"] = median(device_in);
  state.counters["call_ms"] = median(call);
  state.counters["out_ms"] = median(device_out);
  state.counters["cpu_pct_a"] = wall_a > 0 ? 100 * cpu_a / wall_a : -1;
  state.counters["cpu_pct_b"] = wall_b > 0 ? 100 * cpu_b / wall_b : -1;
}
// Three calls: how much each call's start leaves in its queues varies from call to call.
BENCHMARK(MouthToEar)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
