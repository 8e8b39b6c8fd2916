// The player on the fake device layer (formats, failures, timing) and on a private
// PulseAudio daemon's null sinks, recorded from their monitors.
#include "media/tones/player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "media/audio/fake_host.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/support/eventually.h"

namespace media::tones {
namespace {

using namespace std::chrono_literals;
using audio::host::Config;
using audio::host::FakeDeviceSpec;
using audio::host::FakeHost;
using audio::host::SampleFormat;

Producer clip_of(Clip c) {
  return [c](uint32_t) -> Result<Clip> { return c; };
}

struct Heard {
  std::mutex mu;
  std::vector<float> samples;
  std::function<void(std::span<const float>)> speaker() {
    return [this](std::span<const float> b) {
      std::lock_guard l(mu);
      if (samples.size() < 1 << 20) samples.insert(samples.end(), b.begin(), b.end());
    };
  }
  bool any_sound() {
    std::lock_guard l(mu);
    return std::any_of(samples.begin(), samples.end(), [](float x) { return x != 0.0f; });
  }
  void clear() {
    std::lock_guard l(mu);
    samples.clear();
  }
};

FakeDeviceSpec output(std::string name, Config c, std::chrono::microseconds period = 1ms) {
  FakeDeviceSpec d;
  d.name = std::move(name);
  d.output = true;
  d.output_config = c;
  d.period = period;
  return d;
}

class FakeDevices : public ::testing::Test {
 protected:
  void TearDown() override { audio::host::use_host(nullptr); }
};

TEST_F(FakeDevices, Failures) {
  const struct {
    const char* name;
    std::vector<FakeDeviceSpec> devices;
    int default_output;
    Producer producer;
    std::string want;
    Failure kind;
  } cases[] = {
      {"no device", {}, -1, clip_of({}), "no speaker", Failure::NoDevice},
      {"32-bit integers",
       {output("A", {48000, 2, SampleFormat::I32})},
       0,
       clip_of({}),
       "the speaker wants I32 samples",
       Failure::Unsupported},
      {"64-bit floats",
       {output("A", {48000, 2, SampleFormat::F64})},
       0,
       clip_of({}),
       "the speaker wants F64 samples",
       Failure::Unsupported},
      {"producer",
       {output("A", {48000, 2, SampleFormat::F32})},
       0,
       [](uint32_t) -> Result<Clip> { return audio::fail(Failure::Device, "no clip"); },
       "no clip",
       Failure::Device},
      {"producer throws",
       {output("A", {48000, 2, SampleFormat::F32})},
       0,
       [](uint32_t) -> Result<Clip> { throw std::runtime_error("x"); },
       "the sound thread ended",
       Failure::System},
  };
  for (const auto& c : cases) {
    audio::host::use_host(std::make_shared<FakeHost>(c.devices, -1, c.default_output));
    auto p = Player::start(c.producer, std::nullopt, 100, false);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().detail, c.want) << c.name;
    EXPECT_EQ(p.error().kind, c.kind) << c.name;
  }
  auto bad = output("A", {48000, 2, SampleFormat::F32});
  bad.play_error = "cannot start";
  audio::host::use_host(std::make_shared<FakeHost>(std::vector{bad}, -1, 0));
  auto p = Player::start(clip_of(busy(48000)), std::nullopt, 100, false);
  EXPECT_EQ(p.error().detail, "cannot start");
  EXPECT_EQ(p.error().kind, Failure::Device);
}

TEST_F(FakeDevices, IntegerDevicesGetEveryChannelOfAFrame) {
  for (auto format : {SampleFormat::I16, SampleFormat::U16, SampleFormat::F32}) {
    Heard heard;
    auto d = output("A", {8000, 3, format});
    d.speaker = heard.speaker();
    audio::host::use_host(std::make_shared<FakeHost>(std::vector{d}, -1, 0));
    auto p =
        Player::start(clip_of(Clip{{1.0f, -1.0f, 0.0f}, 8000, false}), std::nullopt, 100, false);
    ASSERT_TRUE(p) << p.error().detail;
    EXPECT_TRUE(nq::testing::eventually([&] { return p->finished(); }));
    p = audio::fail(Failure::System);  // dropped: the stream is released
    std::lock_guard l(heard.mu);
    ASSERT_GE(heard.samples.size(), 12u);
    // The fake hands integer blocks back as floats; recover the integers written.
    auto code = [&](float f) {
      return format == SampleFormat::U16 ? std::lround(f * 32767.5f + 32767.5f)
                                         : std::lround(f * 32767.0f);
    };
    const long want[3][3] = {{32767, -32767, 0}, {65535, 0, 32767}, {1, -1, 0}};
    const int row = format == SampleFormat::I16 ? 0 : format == SampleFormat::U16 ? 1 : 2;
    for (int frame = 0; frame < 3; ++frame)
      for (int ch = 0; ch < 3; ++ch) {
        const float f = heard.samples[size_t(frame * 3 + ch)];
        if (row == 2)
          EXPECT_EQ(f, float(want[2][frame]));
        else
          EXPECT_EQ(code(f), want[row][frame]) << int(format) << " " << frame << " " << ch;
      }
  }
}

TEST_F(FakeDevices, OnceEndsAndItsThreadGoesLoopsPlayUntilDropped) {
  auto host = std::make_shared<FakeHost>(
      std::vector{output("A", {48000, 2, SampleFormat::F32}, 0us)}, -1, 0);
  audio::host::use_host(host);
  auto p =
      Player::start([](uint32_t rate) -> Result<Clip> { return busy(rate); },
                    std::nullopt, 100, false);
  ASSERT_TRUE(p) << p.error().detail;
  ASSERT_TRUE(nq::testing::eventually([&] { return p->finished(); }));
  // Its thread lets the stream go by itself, while the player is still held.
  EXPECT_TRUE(nq::testing::eventually([&] { return host->live_streams() == 0; }));

  auto ring = Player::start(
      [](uint32_t rate) -> Result<Clip> { return ringtone(Tone::Chime, rate); },
      std::nullopt, 100, false);
  ASSERT_TRUE(ring);
  std::this_thread::sleep_for(50ms);  // many passes of the clip at full speed
  EXPECT_FALSE(ring->finished());
  EXPECT_EQ(host->live_streams(), 1);
  ring = audio::fail(Failure::System);
  EXPECT_EQ(host->live_streams(), 0) << "released when the drop returns";
}

TEST_F(FakeDevices, DeviceByExactNameElseTheDefault) {
  Heard first, second;
  auto a = output("Desk", {48000, 2, SampleFormat::F32});
  a.speaker = first.speaker();
  auto b = output("Phones", {48000, 2, SampleFormat::F32});
  b.speaker = second.speaker();
  audio::host::use_host(std::make_shared<FakeHost>(std::vector{a, b}, -1, 0));
  const struct {
    const char* name;
    Heard* plays;
    Heard* silent;
  } cases[] = {{"Phones", &second, &first},
               {"phones", &first, &second},  // not its exact name: the default
               {"Unplugged", &first, &second}};
  for (const auto& c : cases) {
    first.clear();
    second.clear();
    auto p = Player::start(clip_of(ringtone(Tone::Classic, 48000)), std::string(c.name), 100, false);
    ASSERT_TRUE(p) << p.error().detail;
    EXPECT_TRUE(nq::testing::eventually([&] { return c.plays->any_sound(); })) << c.name;
    p = audio::fail(Failure::System);  // dropped: the stream is released
    EXPECT_FALSE(c.silent->any_sound()) << c.name;
  }
}

// ---- PulseAudio ----

class Pulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new nq::testing::PulseServer();
    // An idle null sink renders 2 s blocks and only takes a low latency once its current
    // block is done: hold the six-channel sink low too, and wait that out once.
    keeper_ = ::popen("parec --raw --latency-msec=10 -d null_six.monitor 2>/dev/null", "r");
    std::this_thread::sleep_for(2100ms);
  }
  static void TearDownTestSuite() {
    delete server_;  // the keeper ends with the server
    if (keeper_) ::pclose(keeper_);
    server_ = nullptr;
  }
  static nq::testing::PulseServer* server_;
  static FILE* keeper_;
};
nq::testing::PulseServer* Pulse::server_ = nullptr;
FILE* Pulse::keeper_ = nullptr;

constexpr size_t kBlock = 480;  // 10 ms at 48 kHz

// Whether 10 ms block `b` carries sound on channel `ch`.
bool block_sounds(const std::vector<float>& s, int channels, int ch, size_t b) {
  double e = 0;
  for (size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) {
    const double x = s[i * size_t(channels) + size_t(ch)];
    e += x * x;
  }
  return e / kBlock > 1e-3;
}

// Runs of at least 100 ms whose 10 ms blocks carry sound on channel `ch`. A loaded machine
// may leave the server without samples inside a sound, for more than 100 ms at times: quiet
// gaps under 250 ms, shorter than the busy tone's 350 ms pauses, are part of the run.
std::vector<std::pair<size_t, size_t>> bursts(const std::vector<float>& s, int channels, int ch) {
  std::vector<std::pair<size_t, size_t>> runs;
  const size_t frames = s.size() / size_t(channels), blocks = frames / kBlock;
  size_t start = 0, last = 0;
  bool on = false;
  auto close = [&] {
    if (on && last + 1 - start >= 10) runs.push_back({start * kBlock, (last + 1) * kBlock});
    on = false;
  };
  for (size_t b = 0; b < blocks; ++b) {
    if (!block_sounds(s, channels, ch, b)) continue;
    if (on && b - last > 25) close();
    if (!on) start = b;
    on = true;
    last = b;
  }
  close();
  return runs;
}

// Samples in the sounding 10 ms blocks of [from, to) on channel `ch`: a late server stretches a
// burst with silence it inserts, not with sound.
size_t sounding(const std::vector<float>& s, int channels, int ch, size_t from, size_t to) {
  size_t n = 0;
  for (size_t b = from / kBlock; (b + 1) * kBlock <= to; ++b)
    if (block_sounds(s, channels, ch, b)) n += kBlock;
  return n;
}

double dominant_share(const std::vector<float>& s, int channels, int ch, size_t from, size_t to,
                      double freq) {
  auto goertzel = [&](double f) {
    const double w = 2 * M_PI * f / 48000, k = 2 * std::cos(w);
    double a = 0, b = 0;
    for (size_t i = from; i < to; ++i) {
      const double c = s[i * size_t(channels) + size_t(ch)] + k * a - b;
      b = a;
      a = c;
    }
    return a * a + b * b - k * a * b;
  };
  return goertzel(freq) / (goertzel(freq * 1.5) + goertzel(freq / 1.5) + 1e-12);
}

TEST_F(Pulse, BusyToneIsThreeBurstsAndEnds) {
  auto heard = nq::testing::record_monitor("speaker_null", 2, 6);
  const auto t0 = std::chrono::steady_clock::now();
  auto p = Player::start([](uint32_t r) -> Result<Clip> { return busy(r); },
                         std::nullopt, 100, false);
  ASSERT_TRUE(p) << p.error().detail;
  // It ends by itself, however late a loaded machine starts the stream; a tone played again
  // would show a fourth burst below.
  while (!p->finished() && std::chrono::steady_clock::now() - t0 < nq::testing::patient(30s))
    std::this_thread::sleep_for(5ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(p->finished());
  EXPECT_GE(took, 1900ms);
  const auto s = heard.get();
  const auto runs = bursts(s, 2, 0);
  ASSERT_EQ(runs.size(), 3u);
  for (auto [from, to] : runs) {
    EXPECT_NEAR(double(sounding(s, 2, 0, from, to)), 16800, 1000) << "heard over " << to - from;
    EXPECT_GT(dominant_share(s, 2, 1, from, to, 425), 100);
  }
}

TEST_F(Pulse, EverySixChannelsAndSilentOnceDropped) {
  // The ringback sounds for its first second: 1.6 s heard catch it when a loaded machine starts
  // the stream late.
  auto heard = nq::testing::record_monitor("null_six", 6, 1.6);
  auto p = Player::start([](uint32_t r) -> Result<Clip> { return ringback(r); },
                         std::string("Null-Six"), 100, false);
  ASSERT_TRUE(p) << p.error().detail;
  const auto s = heard.get();
  EXPECT_FALSE(p->finished());
  for (int ch = 0; ch < 6; ++ch) {
    const auto runs = bursts(s, 6, ch);
    ASSERT_FALSE(runs.empty()) << ch;
    EXPECT_GT(dominant_share(s, 6, ch, runs[0].first, runs[0].second, 425), 100) << ch;
  }
  p = audio::fail(Failure::System);
  auto after = nq::testing::record_monitor("null_six", 6, 0.4);
  const auto quiet = after.get();
  EXPECT_TRUE(bursts(quiet, 6, 0).empty()) << "sound after the drop returned";
}

TEST_F(Pulse, UnknownNamePlaysOnTheDefault) {
  auto heard = nq::testing::record_monitor("speaker_null", 2, 1.6);
  auto p = Player::start([](uint32_t r) -> Result<Clip> { return ringback(r); },
                         std::string("Unplugged Headset"), 100, false);
  ASSERT_TRUE(p) << p.error().detail;
  EXPECT_FALSE(bursts(heard.get(), 2, 0).empty());
}

}  // namespace
}  // namespace media::tones
