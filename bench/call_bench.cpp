// A voice call between two call objects over UDP on loopback, each on its own call thread
// as in the program, with an audio thread per side that writes a 20 ms frame into the
// capture ring on the 20 ms beat and takes every frame the call writes into the playout
// ring as soon as it is there.
//
// Delay: the caller sends tone bursts of 200 ms every 500 ms into silence; a burst's
// delay runs from the moment its first frame entered the caller's capture ring to the
// moment the first frame loud with it entered the callee's playout ring. It holds the
// codec, the tick, the network and the jitter buffer's hold.
//
// CPU: both call threads' own CPU time (CLOCK_THREAD_CPUTIME_ID through
// pthread_getcpuclockid) over the whole measured stretch of real-time call, from the
// start of the media loop (the post-quantum rekey included), given per minute of call
// and as a share of one core. Nothing runs faster than real time.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "native/call/handshake.h"
#include "native/call/test_identities.h"
#include "native/call/voice_call.h"
#include "native/net/socket.h"
#include "native/net/transport.h"
#include "tests/support/tone.h"

namespace {

using Clock = std::chrono::steady_clock;
using nq::call::CallState;
using nq::call::VoiceCall;
using namespace std::chrono_literals;

uint16_t free_udp_port() {
  nq::net::UdpSocket s;
  std::string err;
  s.open(0, err);
  return s.local_port();
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double thread_cpu_ms(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double rms(const int16_t* pcm, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(pcm[i]) * pcm[i];
  return std::sqrt(e / double(n));
}

// One side's audio device. With `bursts` it sends the tone pattern, otherwise silence;
// either way it watches its playout ring for burst onsets.
class Device {
 public:
  Device(VoiceCall& call, bool wide, bool bursts)
      : call_(call), wide_(wide), bursts_(bursts), thread_([this] { run(); }) {}
  ~Device() {
    stop_ = true;
    thread_.join();
  }
  void measure(bool on) { measuring_ = on; }

  std::mutex mu;
  std::vector<Clock::time_point> sent_onsets;   // capture ring, first frame of a burst
  std::vector<Clock::time_point> heard_onsets;  // playout ring, first loud frame

 private:
  void run() {
    // Audio device threads run at real-time priority where allowed, as sound servers'
    // do; the call threads keep the normal priority.
    sched_param sp{};
    sp.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    const size_t n = wide_ ? 320 : 160;
    const double rate = wide_ ? 16000 : 8000;
    std::array<int16_t, 320> in{}, out{};
    auto next = Clock::now();
    uint64_t frame = 0;
    bool loud = false;
    int quiet_frames = 0;
    while (!stop_) {
      const auto now = Clock::now();
      if (now >= next) {
        // 10 tone frames in every 25 (200 ms in 500 ms).
        const bool tone = bursts_ && measuring_ && frame % 25 < 10;
        if (tone) {
          nq::testing::sine(std::span(in.data(), n), 1000, rate, frame * n);
        } else {
          std::fill_n(in.begin(), n, int16_t{0});
        }
        if (tone && frame % 25 == 0) {
          std::lock_guard lock(mu);
          sent_onsets.push_back(Clock::now());
        }
        wide_ ? call_.submit_capture_wide(in.data()) : call_.submit_capture(in.data());
        ++frame;
        next += 20ms;
      }
      // Every frame the call has written since the last look.
      for (;;) {
        const uint32_t avail =
            wide_ ? call_.playback_ring_wide().written() - call_.playback_ring_wide().read_count()
                  : call_.playback_ring().written() - call_.playback_ring().read_count();
        if (avail == 0) break;
        wide_ ? call_.fill_playback_wide(out.data()) : call_.fill_playback(out.data());
        const double level = rms(out.data(), n);
        if (!loud && level > 1500 && measuring_) {
          loud = true;
          quiet_frames = 0;
          std::lock_guard lock(mu);
          heard_onsets.push_back(Clock::now());
        } else if (loud) {
          quiet_frames = level < 300 ? quiet_frames + 1 : 0;
          if (quiet_frames >= 3) loud = false;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  VoiceCall& call_;
  const bool wide_, bursts_;
  std::atomic<bool> stop_{false}, measuring_{false};
  std::thread thread_;
};

// Arg: 0 narrowband (8 kHz frames), 1 wideband (16 kHz frames and G.722 voice).
void BM_CallToneDelayAndCpu(benchmark::State& state) {
  const bool wide = state.range(0) == 1;
  static const auto caller_key = nq::call::testing::test_identity("caller");
  static const auto callee_key = nq::call::testing::test_identity("callee");
  for (auto _ : state) {
    std::string err;
    const uint16_t port = free_udp_port();
    auto b = nq::net::make_udp_transport("", port, true, err, nq::call::is_caller_hello);
    auto a = nq::net::make_udp_transport("127.0.0.1", port, false, err);
    if (!a || !b) {
      state.SkipWithError(err.c_str());
      return;
    }
    VoiceCall caller, callee;
    VoiceCall::Config config;
    config.video = false;  // voice only
    caller.start(std::move(a), nq::crypto::Role::Caller, &caller_key, config);
    callee.start(std::move(b), nq::crypto::Role::Callee, &callee_key, config);
    for (VoiceCall* c : {&caller, &callee}) {
      c->set_wide_audio(wide);
      c->set_high_allowed(wide);
    }
    std::thread ta([&] { caller.run(); }), tb([&] { callee.run(); });
    {
      Device speak(caller, wide, true), listen(callee, wide, false);
      const auto give_up = Clock::now() + 20s;
      while ((caller.state() != CallState::Active || callee.state() != CallState::Active) &&
             Clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
      const auto t0 = Clock::now();
      const double cpu0 = thread_cpu_ms(ta) + thread_cpu_ms(tb);
      // Wideband voice only after the controller has seen good reports for a while.
      while (wide && !(caller.send_mode() == 1 && callee.receive_mode() == 1) &&
             Clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(1s);  // playout settles
      auto backlog = [&] {
        return wide ? caller.capture_ring_wide().written() - caller.capture_ring_wide().read_count()
                    : caller.capture_ring().written() - caller.capture_ring().read_count();
      };
      const uint32_t backlog0 = backlog();
      const uint32_t concealed0 = callee.frames_concealed();
      speak.measure(true);
      listen.measure(true);
      std::this_thread::sleep_for(20s);
      speak.measure(false);
      std::this_thread::sleep_for(500ms);  // the last burst arrives
      listen.measure(false);
      const auto t1 = Clock::now();
      const double cpu1 = thread_cpu_ms(ta) + thread_cpu_ms(tb);
      const uint32_t concealed = callee.frames_concealed() - concealed0;
      state.counters["capture_backlog_start"] = backlog0;
      state.counters["capture_backlog_end"] = backlog();
      const bool wide_voice = caller.send_mode() == 1 && callee.receive_mode() == 1;

      std::vector<double> delays;
      {
        std::lock_guard l1(speak.mu), l2(listen.mu);
        for (const auto& heard : listen.heard_onsets) {
          // The latest burst that started before this onset.
          auto it = std::upper_bound(speak.sent_onsets.begin(), speak.sent_onsets.end(), heard);
          if (it != speak.sent_onsets.begin()) delays.push_back(ms_between(*std::prev(it), heard));
        }
        state.counters["bursts_sent"] = double(speak.sent_onsets.size());
      }
      std::sort(delays.begin(), delays.end());
      const double wall = ms_between(t0, t1);
      const double cpu_share = (cpu1 - cpu0) / 2 / wall;  // per call thread
      state.counters["bursts_heard"] = double(delays.size());
      state.counters["delay_ms_median"] = delays.empty() ? -1 : delays[delays.size() / 2];
      state.counters["delay_ms_p90"] = delays.empty() ? -1 : delays[delays.size() * 9 / 10];
      state.counters["delay_ms_max"] = delays.empty() ? -1 : delays.back();
      state.counters["frames_concealed"] = concealed;
      state.counters["wideband_voice"] = wide_voice ? 1 : 0;
      state.counters["cpu_ms_per_min_per_call"] = cpu_share * 60000;
      state.counters["cpu_pct_of_core_per_call"] = cpu_share * 100;
      state.SetIterationTime(wall / 1000);
    }
    caller.hangup();
    callee.hangup();
    ta.join();
    tb.join();
  }
}

BENCHMARK(BM_CallToneDelayAndCpu)
    ->ArgName("wide")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
