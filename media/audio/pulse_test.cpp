// The device layer and the session on a real PulseAudio daemon with virtual devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "media/audio/devices.h"
#include "media/audio/session.h"
#include "media/devices/devices.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/support/eventually.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/stderr_file.h"

namespace media::audio {
namespace {

using namespace std::chrono_literals;

std::vector<int16_t> speech(const char* name) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/media/audio/testdata/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

double energy(std::span<const int16_t> s) {
  double e = 0;
  for (auto x : s) e += double(x) * x;
  return e;
}

class Pulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new nq::testing::PulseServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override { devices::choose(std::nullopt, std::nullopt, std::nullopt); }
  static nq::testing::PulseServer* server_;
};
nq::testing::PulseServer* Pulse::server_ = nullptr;

// What a session's sink received, behind a lock (the test's own, off the audio path).
struct Heard {
  std::mutex mu;
  std::vector<int16_t> samples;
  std::atomic<int> frames{0};
  CaptureSink sink() {
    return [this](std::span<const int16_t> f) {
      std::lock_guard l(mu);
      samples.insert(samples.end(), f.begin(), f.end());
      ++frames;
    };
  }
  std::vector<int16_t> take() {
    std::lock_guard l(mu);
    return std::exchange(samples, {});
  }
  size_t size() {
    std::lock_guard l(mu);
    return samples.size();
  }
};

TEST_F(Pulse, ListsMicrophonesWithoutMonitorsAndTheSinks) {
  const auto mics = microphones();
  EXPECT_EQ(mics, (std::vector<std::string>{"Echo-Mic", "Pipe-Mic"}));
  const auto spks = speakers();
  EXPECT_EQ(spks, (std::vector<std::string>{"Speaker-Null", "Null-44k", "Null-Six", "Null-S16"}));
  auto h = host::default_host();
  auto in = h->default_input_device();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(*in->name(), "Echo-Mic");
  auto cfg = in->default_input_config();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->rate, 48000u);
  EXPECT_EQ(cfg->channels, 2);
  EXPECT_EQ(host::format_name(cfg->format), "f32");
}

// Sessions on every speaker, and on a chosen name no device has (the defaults open):
// the source is asked for frames and the microphone gives them.
TEST_F(Pulse, SessionsRunOnEverySpeakerAndFallBackToTheDefaults) {
  for (const char* spk : {"Speaker-Null", "Null-44k", "Null-Six", "Null-S16", "Missing"}) {
    devices::choose(std::string("Nobody"), std::string(spk), std::nullopt);
    Heard heard;
    std::atomic<int> asked{0};
    auto s = AudioSession::start(heard.sink(), [&](std::span<int16_t>) { ++asked; });
    ASSERT_TRUE(s.has_value()) << spk << ": " << s.error().detail;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while ((heard.frames < 10 || asked < 10) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    EXPECT_GE(heard.frames, 10) << spk;
    EXPECT_GE(asked, 10) << spk;
  }
}

// The speaker's sound comes straight back through Echo-Mic. Once the canceller has had
// two seconds of it, two seconds of captured frames carry at least 15 dB less of it than a
// plain stream on the same microphone hears over the same stretch. Both are counted in
// samples, not by the clock. A loaded machine's late wake-ups shift the echo's delay now
// and then and the canceller settles again, so a few stretches are measured and one must
// show it; without the canceller none comes near.
TEST_F(Pulse, TheEchoOfTheSpeakerIsCancelled) {
  const auto far = speech("far.raw");
  Heard heard;
  std::atomic<size_t> pos{0};
  auto s = AudioSession::start(heard.sink(), [&](std::span<int16_t> f) {
    const size_t p = pos.fetch_add(f.size()) % (far.size() - f.size());
    std::copy_n(far.begin() + std::ptrdiff_t(p), f.size(), f.begin());
  });
  ASSERT_TRUE(s.has_value()) << s.error().detail;
  constexpr size_t kSettle = 16000 * 2, kStretch = 16000 * 2, kRawStretch = 48000 * 2;
  ASSERT_TRUE(
      nq::testing::eventually([&] { return heard.size() >= kSettle; }, nq::testing::patient(30s)));

  // The bypass: the microphone's own samples, downmixed, on the i16 scale.
  auto h = host::default_host();
  auto mic = h->default_input_device();
  ASSERT_NE(mic, nullptr);
  std::mutex raw_mu;
  bool measuring = false;
  double raw_energy = 0;
  size_t raw_count = 0;
  auto raw = mic->build_input_stream(
      48000, 2, std::function<void(std::span<const float>)>([&](std::span<const float> b) {
        std::lock_guard l(raw_mu);
        for (size_t i = 0; measuring && i + 1 < b.size() && raw_count < kRawStretch; i += 2) {
          const double x = (b[i] + b[i + 1]) / 2 * 32767.0;
          raw_energy += x * x;
          ++raw_count;
        }
      }),
      [](const std::string&) {});
  ASSERT_TRUE(raw.has_value()) << raw.error().detail;
  ASSERT_TRUE((*raw)->play().has_value());
  std::vector<double> taken_out;
  for (int stretch = 0; stretch < 6; ++stretch) {
    {
      std::lock_guard l(raw_mu);
      raw_energy = 0;
      raw_count = 0;
      heard.take();
      measuring = true;
    }
    const bool full = nq::testing::eventually(
        [&] {
          std::lock_guard l(raw_mu);
          return raw_count >= kRawStretch && heard.size() >= kStretch;
        },
        nq::testing::patient(30s));
    ASSERT_TRUE(full) << "the microphone stopped";
    double raw_power = 0;
    {
      std::lock_guard l(raw_mu);
      measuring = false;
      raw_power = raw_energy / double(raw_count);
    }
    const auto got = heard.take();
    ASSERT_GT(raw_power, 1e5);  // the echo reaches the microphone
    const double got_power = energy(std::span(got).first(kStretch)) / double(kStretch);
    taken_out.push_back(10 * std::log10(raw_power / std::max(got_power, 1e-3)));
    std::fprintf(stderr, "echo taken out: %.1f dB\n", taken_out.back());
    if (taken_out.back() > 15.0) break;
  }
  raw->reset();
  EXPECT_GT(*std::max_element(taken_out.begin(), taken_out.end()), 15.0)
      << ::testing::PrintToString(taken_out);
}

// Speech into the pipe source alone (the speaker plays silence) passes the canceller
// with under 3 dB of loss; unloading the source's module then costs one line, and no
// more frames arrive while the session stays up.
TEST_F(Pulse, TalkPassesAndUnpluggingStopsTheFrames) {
  devices::choose(std::string("Pipe-Mic"), std::nullopt, std::nullopt);
  const auto near = speech("near.raw");
  Heard heard;
  std::atomic<int> asked{0};
  auto s = AudioSession::start(heard.sink(), [&](std::span<int16_t>) { ++asked; });
  ASSERT_TRUE(s.has_value()) << s.error().detail;
  const int fd = ::open(server_->fifo().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const size_t n = std::min<size_t>(near.size(), 16000 * 4);
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i + 320 <= n; i += 320) {
    ASSERT_EQ(::write(fd, near.data() + i, 640), 640);
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  std::vector<int16_t> zeros(16000 / 2);
  ASSERT_GT(::write(fd, zeros.data(), zeros.size() * 2), 0);
  std::this_thread::sleep_for(600ms);
  const auto got = heard.take();
  const double loss =
      10 * std::log10(energy(std::span(near).first(n)) / std::max(energy(got), 1.0));
  EXPECT_LT(loss, 3.0);
  std::fprintf(stderr, "talk loss: %.2f dB\n", loss);
  EXPECT_GT(loss, -3.0);

  // The pipe source's module is the last loaded of its kind: find it by its name.
  const std::string list_path = server_->log_path() + ".modules";
  std::string cmd = "pactl list short modules | grep module-pipe-source | cut -f1 > " + list_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream ids(list_path);
  int index = -1;
  ids >> index;
  ASSERT_GE(index, 0);
  std::string err;
  {
    nq::testing::StderrFile captured;
    ASSERT_TRUE(server_->unload_module(index));
    ::close(fd);
    // The session hears of the loss from the server, late on a busy machine.
    ASSERT_TRUE(nq::testing::eventually(
        [&] { return captured.text().find('\n') != std::string::npos; }, nq::testing::patient(15s)));
    // Frames already on their way may still come; then none: 300 ms without one would not
    // pass while the microphone gave a frame every 20 ms.
    int last = heard.frames;
    EXPECT_TRUE(nq::testing::eventually([&] {
      std::this_thread::sleep_for(300ms);
      const int now = heard.frames;
      return std::exchange(last, now) == now;
    })) << "frames still come from the unplugged microphone";
    err = captured.text();
  }
  ASSERT_EQ(err.rfind("audio device: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The speaker still plays: it asks again (late on a busy machine or a slower build).
  const int asked_then = asked;
  EXPECT_TRUE(nq::testing::eventually([&] { return asked > asked_then; }, nq::testing::patient(15s)));
}

// A speaker whose handler is late for 300 ms (here: it sleeps on the stream's own thread)
// misses that sound but does not fall behind: afterwards it asks for as many frames as
// the time gone by, so a call's playback keeps its delay instead of adding the stall.
TEST_F(Pulse, ALateSpeakerCatchesUpInsteadOfAddingDelay) {
  auto spk = host::default_host()->default_output_device();
  ASSERT_NE(spk, nullptr);
  const auto cfg = spk->default_output_config();
  ASSERT_TRUE(cfg.has_value());
  std::atomic<uint64_t> asked{0};
  std::atomic<bool> stall{false}, stalled{false};
  const uint16_t ch = cfg->channels;
  auto stream = spk->build_output_stream(
      cfg->rate, ch, host::Pace::Live, std::function<void(std::span<float>)>([&](std::span<float> b) {
        std::fill(b.begin(), b.end(), 0.0f);
        asked += b.size() / ch;
        if (stall && !stalled.exchange(true)) std::this_thread::sleep_for(300ms);
      }),
      [](const std::string&) {});
  ASSERT_TRUE(stream.has_value()) << stream.error().detail;
  ASSERT_TRUE((*stream)->play().has_value());
  // A fresh null sink may still be in its long idle block.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (asked < cfg->rate / 5 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(asked, cfg->rate / 5);
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t at_start = asked;
  std::this_thread::sleep_for(200ms);
  stall = true;
  std::this_thread::sleep_for(1300ms);
  EXPECT_TRUE(stalled);
  // A stream that kept the stall as delay stays 300 ms short for good; one that caught up
  // is even with the clock once the server has had its turn (late on a busy machine).
  double played = 0, gone = 0;
  const auto give_up_even = std::chrono::steady_clock::now() + nq::testing::patient(10s);
  do {
    gone = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    played = double(asked - at_start) / cfg->rate;
    if (std::abs(played - gone) < 0.1) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < give_up_even);
  EXPECT_NEAR(played, gone, 0.1);
}

// A tone's stream keeps every sample: a handler late by 40 ms (a busy machine's late
// wake-up) must not stop the sound for a refill. The monitor hears no silent block from
// the first sound on. That stall makes a gap every time in a stream that cannot hold it; a
// loaded machine's own late wake-ups may add one now and then, so a few tones are played
// and one must come through whole.
TEST_F(Pulse, AToneOutlastsALateHandlerWithoutAGap) {
  auto spk = host::default_host()->default_output_device();
  ASSERT_NE(spk, nullptr);
  const auto cfg = spk->default_output_config();
  ASSERT_TRUE(cfg.has_value());
  const uint16_t ch = cfg->channels;
  std::vector<std::string> gaps;
  for (int tone = 0; tone < 5; ++tone) {
    std::atomic<uint64_t> asked{0};
    std::atomic<bool> stall{false}, stalled{false};
    uint64_t t = 0;  // the handler's own: one thread calls it
    auto stream = spk->build_output_stream(
        cfg->rate, ch, host::Pace::Whole,
        std::function<void(std::span<float>)>([&](std::span<float> b) {
          for (size_t i = 0; i < b.size(); i += ch, ++t)
            std::fill_n(b.begin() + ptrdiff_t(i), ch,
                        0.3f * float(std::sin(2 * M_PI * 440 * double(t) / cfg->rate)));
          asked += b.size() / ch;
          if (stall && !stalled.exchange(true)) std::this_thread::sleep_for(40ms);
        }),
        [](const std::string&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error().detail;
    auto heard = nq::testing::record_monitor("speaker_null", 2, 1.2);
    ASSERT_TRUE((*stream)->play().has_value());
    ASSERT_TRUE(
        nq::testing::eventually([&] { return asked >= cfg->rate / 5; }, nq::testing::patient(10s)));
    stall = true;
    const auto s = heard.get();
    stream->reset();
    ASSERT_TRUE(stalled);
    // 10 ms blocks of the left channel, from the first loud one.
    const size_t block = 480, blocks = s.size() / 2 / block;
    std::vector<bool> loud(blocks);
    for (size_t b = 0; b < blocks; ++b) {
      double e = 0;
      for (size_t i = b * block; i < (b + 1) * block; ++i) e += double(s[2 * i]) * s[2 * i];
      loud[b] = e / block > 1e-3;
    }
    const auto first = std::find(loud.begin(), loud.end(), true);
    ASSERT_NE(first, loud.end()) << "no sound";
    ASSERT_GT(loud.end() - first, 50) << "the recording ended before a half second of sound";
    const auto silent = std::find(first, loud.end(), false);
    if (silent == loud.end()) break;
    gaps.push_back("a silent block at " + std::to_string((silent - loud.begin()) * 10) + " ms");
  }
  EXPECT_LT(gaps.size(), 5u) << ::testing::PrintToString(gaps);
}

// Without a sound server there is no device: empty lists and "no microphone".
TEST(NoPulseServer, ListsNothingAndTheSessionHasNoMicrophone) {
  const char* old = std::getenv("PULSE_SERVER");
  const std::string kept = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse.sock", 1);
  EXPECT_TRUE(microphones().empty());
  EXPECT_TRUE(speakers().empty());
  auto s = AudioSession::start([](std::span<const int16_t>) {}, [](std::span<int16_t>) {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().detail, "no microphone");
  EXPECT_EQ(s.error().kind, Failure::NoDevice);
  if (old)
    setenv("PULSE_SERVER", kept.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace media::audio
