// Call audio: the two echo cancellers beside the raw engines they wrap, the resampler
// beside speexdsp called directly and beside libsoxr, and an audio session's delay and
// capture CPU time.
//
// Echo: one far-end speech clip through synthetic echo paths (a delay of 20 to 250 ms and
// a two-tap filter, gain 0.5), a second voice talking at the same time in the last third
// (double talk). ERLE is the echo's energy over the residual's (output minus the talker)
// after the first two seconds; time is per 10 ms block, render and capture together.
//
// Resample: time per second of audio, the SNR of a 1 kHz tone (fitted sine against the
// rest), and the delay of an impulse's peak, ours beside libsoxr's at its default quality.
//
// Session: a private PulseAudio daemon; the playback source plays one tone burst into
// silence in each of several fresh sessions, and the delay runs from the source's call to
// the capture sink's frame that is loud with it (over Echo-Mic, the speaker's monitor).
// CPU: the capture thread's own time on the fake host (48 kHz stereo, real time).
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <speex/speex_echo.h>
#include <speex/speex_resampler.h>
#include <sys/resource.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "media/audio/fake_host.h"
#include "media/audio/processing.h"
#include "media/audio/session.h"
#include "media/echo/echo.h"
#include "tests/fixtures/pulse_server.h"

namespace {

using namespace std::chrono_literals;
constexpr size_t kBlock = media::echo::kBlock;

std::vector<int16_t> speech(const char* name) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/media/audio/testdata/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

struct EchoScene {
  std::vector<int16_t> far, mic, near;
  explicit EchoScene(int delay_ms) {
    far = speech("far.raw");
    const auto talk = speech("near.raw");
    near.assign(far.size(), 0);
    const size_t start = far.size() * 2 / 3;
    for (size_t i = start; i < far.size() && i - start < talk.size(); ++i)
      near[i] = int16_t(talk[i - start] / 2);
    const size_t d = size_t(delay_ms) * 16;
    mic.assign(far.size(), 0);
    for (size_t i = 0; i < far.size(); ++i) {
      double e = i >= d + 1 ? 0.35 * far[i - d] + 0.15 * far[i - d - 1] : 0;
      mic[i] = int16_t(std::clamp(e + near[i], -32768.0, 32767.0));
    }
  }
  size_t blocks() const { return far.size() / kBlock; }
};

// Runs `step(far, mic_in_out)` over the scene; gives the ERLE in dB.
struct Erle {
  double single = 0, double_talk = 0;
};
template <class Step>
Erle run_scene(const EchoScene& s, Step step) {
  double echo_e[2] = {}, resid_e[2] = {};
  const size_t talk_from = s.far.size() * 2 / 3 / kBlock;
  int16_t blk[kBlock];
  for (size_t b = 0; b < s.blocks(); ++b) {
    const size_t o = b * kBlock;
    std::copy_n(s.mic.data() + o, kBlock, blk);
    step(s.far.data() + o, blk);
    if (b < 200) continue;
    const int k = b >= talk_from ? 1 : 0;
    for (size_t i = 0; i < kBlock; ++i) {
      const double echo = double(s.mic[o + i]) - s.near[o + i];
      const double resid = double(blk[i]) - s.near[o + i];
      echo_e[k] += echo * echo;
      resid_e[k] += resid * resid;
    }
  }
  return {10 * std::log10(echo_e[0] / std::max(resid_e[0], 1.0)),
          10 * std::log10(echo_e[1] / std::max(resid_e[1], 1.0))};
}

Erle pipeline_ours(const EchoScene& s) {
  media::echo::PipelineCanceller c;
  return run_scene(s, [&](const int16_t* far, int16_t* mic) {
    c.render(std::span(far, kBlock));
    c.capture(std::span(mic, kBlock));
  });
}

Erle pipeline_raw(const EchoScene& s) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  apm->high_pass_filter()->Enable(true);
  apm->echo_cancellation()->Enable(true);
  webrtc::StreamConfig sc(16000, 1, false);
  float in[kBlock], out[kBlock];
  return run_scene(s, [&](const int16_t* far, int16_t* mic) {
    for (size_t i = 0; i < kBlock; ++i) in[i] = far[i] / 32768.0f;
    const float* src[1] = {in};
    float* dst[1] = {out};
    apm->ProcessReverseStream(src, sc, sc, dst);
    for (size_t i = 0; i < kBlock; ++i) in[i] = mic[i] / 32768.0f;
    apm->set_stream_delay_ms(0);
    if (apm->ProcessStream(src, sc, sc, dst) == 0)
      for (size_t i = 0; i < kBlock; ++i)
        mic[i] = int16_t(std::clamp(std::round(out[i] * 32768.0), -32768.0, 32767.0));
  });
}

Erle processing_ours(const EchoScene& s) {
  media::echo::ProcessingCanceller c;
  return run_scene(s, [&](const int16_t* far, int16_t* mic) {
    c.render(std::span(far, kBlock));
    c.capture(std::span(mic, kBlock));
  });
}

Erle processing_raw(const EchoScene& s) {
  SpeexEchoState* st = speex_echo_state_init(int(kBlock), 4800);
  int rate = 16000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  int16_t in[kBlock];
  const Erle e = run_scene(s, [&](const int16_t* far, int16_t* mic) {
    std::copy_n(mic, kBlock, in);
    speex_echo_cancellation(st, in, far, mic);
  });
  speex_echo_state_destroy(st);
  return e;
}

double seconds_of(auto&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ours and the raw engine in turns within each iteration, so that the machine's load
// falls on both alike.
template <Erle (*Ours)(const EchoScene&), Erle (*Raw)(const EchoScene&)>
void EchoBesideRaw(benchmark::State& state) {
  EchoScene s(int(state.range(0)));
  Erle ours, raw;
  double t_ours = 0, t_raw = 0;
  for (auto _ : state) {
    t_ours += seconds_of([&] { ours = Ours(s); });
    t_raw += seconds_of([&] { raw = Raw(s); });
  }
  const double blocks = double(s.blocks()) * double(state.iterations());
  state.counters["erle_db"] = ours.single;
  state.counters["erle_raw_db"] = raw.single;
  state.counters["erle_double_talk_db"] = ours.double_talk;
  state.counters["us_per_block"] = t_ours * 1e6 / blocks;
  state.counters["raw_us_per_block"] = t_raw * 1e6 / blocks;
  state.counters["time_ratio"] = t_ours / t_raw;
}

void EchoPipeline(benchmark::State& s) { EchoBesideRaw<pipeline_ours, pipeline_raw>(s); }
void EchoProcessing(benchmark::State& s) { EchoBesideRaw<processing_ours, processing_raw>(s); }
BENCHMARK(EchoPipeline)->ArgsProduct({{20, 50, 120, 250}})->Unit(benchmark::kMillisecond);
BENCHMARK(EchoProcessing)->ArgsProduct({{20, 50, 120, 250}})->Unit(benchmark::kMillisecond);

// ---- Resample

std::vector<float> tone(uint32_t rate, double seconds, double freq = 1000) {
  std::vector<float> out(size_t(rate * seconds));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = float(0.5 * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
  return out;
}

// The SNR of a tone at `freq` in the second half of `x`: least-squares sine fit.
double tone_snr(const std::vector<float>& x, uint32_t rate, double freq) {
  const size_t from = x.size() / 2;
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
  for (size_t i = from; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * freq * double(i) / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c,
        xx += double(x[i]) * x[i];
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  const double fit = a * xs + b * xc;
  return 10 * std::log10(fit / std::max(xx - fit, 1e-12));
}

// An impulse's delay: the input time (fed in 1 ms pieces) after which the output holds
// the impulse's peak, in ms. It counts both the filter and any block the resampler waits
// for. `stream(in, piece)` gives the output length after each piece.
template <class Stream>
double impulse_delay_ms(uint32_t from, Stream stream) {
  std::vector<float> in(from / 5, 0.0f);  // 200 ms
  in[0] = 1.0f;
  std::vector<size_t> lengths;
  const auto out = stream(in, from / 1000, lengths);
  size_t peak = 0;
  for (size_t i = 0; i < out.size(); ++i)
    if (std::abs(out[i]) > std::abs(out[peak])) peak = i;
  for (size_t k = 0; k < lengths.size(); ++k)
    if (lengths[k] > peak) return double(k + 1);
  return -1;
}

std::vector<float> ours(uint32_t from, uint32_t to, const std::vector<float>& in, size_t piece,
                        std::vector<size_t>* lengths) {
  auto r = media::audio::Resample::create(from, to);
  std::vector<float> out;
  out.reserve(r->max_output(in.size()));
  for (size_t i = 0; i < in.size(); i += piece) {
    r->push(std::span(in).subspan(i, std::min<size_t>(piece, in.size() - i)), out);
    if (lengths) lengths->push_back(out.size());
  }
  return out;
}

std::vector<float> speex_direct(uint32_t from, uint32_t to, const std::vector<float>& in,
                                size_t block, std::vector<size_t>* lengths) {
  int err = 0;
  auto* st = speex_resampler_init(1, from, to, 5, &err);
  std::vector<float> out(size_t(double(in.size()) * to / from) + 1024);
  size_t done_in = 0, done_out = 0;
  while (done_in + block <= in.size()) {
    spx_uint32_t il = spx_uint32_t(block), ol = spx_uint32_t(out.size() - done_out);
    speex_resampler_process_float(st, 0, in.data() + done_in, &il, out.data() + done_out, &ol);
    done_in += il;
    done_out += ol;
    if (lengths) lengths->push_back(done_out);
  }
  speex_resampler_destroy(st);
  out.resize(done_out);
  return out;
}

std::vector<float> soxr_direct(uint32_t from, uint32_t to, const std::vector<float>& in,
                               size_t block, std::vector<size_t>* lengths) {
  soxr_error_t err;
  soxr_t s = soxr_create(from, to, 1, &err, nullptr, nullptr, nullptr);
  std::vector<float> out(size_t(double(in.size()) * to / from) + 4096);
  size_t done = 0;
  for (size_t i = 0; i + block <= in.size(); i += block) {
    size_t idone = 0, odone = 0;
    soxr_process(s, in.data() + i, block, &idone, out.data() + done, out.size() - done, &odone);
    done += odone;
    if (lengths) lengths->push_back(done);
  }
  soxr_delete(s);
  out.resize(done);
  return out;
}

using ResampleFn = std::vector<float> (*)(uint32_t, uint32_t, const std::vector<float>&, size_t,
                                          std::vector<size_t>*);

double delay_of(ResampleFn fn, uint32_t from, uint32_t to) {
  return impulse_delay_ms(
      from, [&](const std::vector<float>& x, size_t piece, std::vector<size_t>& lengths) {
        return fn(from, to, x, piece, &lengths);
      });
}

// One second of a 1 kHz tone in 10 ms pieces, ours and speexdsp called directly in turns.
void Resample(benchmark::State& state) {
  const uint32_t from = uint32_t(state.range(0)), to = 16000;
  const auto in = tone(from, 1.0);
  std::vector<float> out, direct;
  double t_ours = 0, t_direct = 0;
  for (auto _ : state) {
    t_ours += seconds_of([&] { out = ours(from, to, in, from / 100, nullptr); });
    t_direct += seconds_of([&] { direct = speex_direct(from, to, in, from / 100, nullptr); });
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(direct.data());
  }
  const auto soxr_out = soxr_direct(from, to, in, from / 100, nullptr);
  state.counters["us_per_second"] = t_ours * 1e6 / double(state.iterations());
  state.counters["speex_us_per_second"] = t_direct * 1e6 / double(state.iterations());
  state.counters["time_ratio"] = t_ours / t_direct;
  state.counters["snr_db"] = tone_snr(out, to, 1000);
  state.counters["soxr_snr_db"] = tone_snr(soxr_out, to, 1000);
  state.counters["delay_ms"] = delay_of(ours, from, to);
  state.counters["speex_delay_ms"] = delay_of(speex_direct, from, to);
  state.counters["soxr_delay_ms"] = delay_of(soxr_direct, from, to);
}
BENCHMARK(Resample)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

// ---- Session

void AudioSessionDelayOverEchoMic(benchmark::State& state) {
  nq::testing::PulseServer server;
  std::vector<double> delays;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      std::atomic<int> frame{0};
      std::atomic<int64_t> sent_ns{0}, heard_ns{0};
      auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      };
      auto s = media::audio::AudioSession::start(
          [&](std::span<const int16_t> f) {
            if (sent_ns == 0 || heard_ns != 0) return;
            for (auto x : f)
              if (std::abs(x) > 1000) {
                heard_ns = now_ns();
                return;
              }
          },
          [&](std::span<int16_t> f) {
            const int k = frame++;
            if (k < 50 || k >= 60) return;  // 200 ms of tone after a second of silence
            if (k == 50) sent_ns = now_ns();
            for (size_t i = 0; i < f.size(); ++i)
              f[i] = int16_t(
                  12000 * std::sin(2 * std::numbers::pi * 700 * double(k * 320 + int(i)) / 16000));
          });
      if (!s) {
        state.SkipWithError(s.error().detail.c_str());
        return;
      }
      std::this_thread::sleep_for(2s);
      if (heard_ns != 0) delays.push_back(double(heard_ns - sent_ns) / 1e6);
    }
  }
  std::sort(delays.begin(), delays.end());
  state.counters["bursts_heard"] = double(delays.size());
  state.counters["delay_ms_median"] = delays.empty() ? -1 : delays[delays.size() / 2];
  state.counters["delay_ms_max"] = delays.empty() ? -1 : delays.back();
}
BENCHMARK(AudioSessionDelayOverEchoMic)->Iterations(1)->Unit(benchmark::kSecond);

void AudioSessionCaptureCpu(benchmark::State& state) {
  using namespace media::audio::host;
  FakeDeviceSpec mic;
  mic.name = "Mic";
  mic.input = true;
  mic.input_config = Config{48000, 2, SampleFormat::F32};
  mic.block_frames = 480;
  uint64_t t = 0;
  mic.microphone = [t](std::span<float> b) mutable {
    for (size_t i = 0; i < b.size(); i += 2, ++t)
      b[i] = b[i + 1] = float(0.2 * std::sin(2 * std::numbers::pi * 300 * double(t) / 48000));
  };
  FakeDeviceSpec spk;
  spk.name = "Spk";
  spk.output = true;
  spk.output_config = Config{48000, 2, SampleFormat::F32};
  media::audio::host::use_host(std::make_shared<FakeHost>(std::vector{mic, spk}, 0, 1));
  double cpu_share = 0;
  for (auto _ : state) {
    std::atomic<double> first_cpu{-1}, last_cpu{0};
    std::atomic<int64_t> first_wall{0}, last_wall{0};
    auto cpu_now = [] {
      rusage u{};
      getrusage(RUSAGE_THREAD, &u);
      return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    auto wall_now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    {
      auto s = media::audio::AudioSession::start(
          [&](std::span<const int16_t>) {
            const double c = cpu_now();
            if (first_cpu < 0) {
              first_cpu = c;
              first_wall = wall_now();
            }
            last_cpu = c;
            last_wall = wall_now();
          },
          [](std::span<int16_t> f) { f[0] = 100; });
      std::this_thread::sleep_for(5s);
    }
    const double wall = double(last_wall - first_wall) / 1e9;
    cpu_share = wall > 0 ? (last_cpu - first_cpu) / wall : -1;
  }
  media::audio::host::use_host(nullptr);
  state.counters["capture_cpu_share_pct"] = cpu_share * 100;
  state.counters["capture_cpu_s_per_min"] = cpu_share * 60;
}
BENCHMARK(AudioSessionCaptureCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
