#include "media/audio/session.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "media/audio/devices.h"
#include "media/audio/fake_host.h"
#include "media/devices/devices.h"
#include "tests/support/eventually.h"
#include "tests/support/stderr_file.h"

// Counts allocations made on threads that asked to be watched, apart from those the echo
// engine makes itself: webrtc-audio-processing 0.3 builds a histogram's name string in
// ProcessStream whenever its internal delay jumps by more than 60 ms, which a fake host
// at full speed (far end far ahead of the near end) provokes all the time. GCC takes the
// replaced global operators, once inlined, for a mismatched malloc and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool watched = false;
std::atomic<bool> counting{false};
std::atomic<long> allocations{0}, engine_allocations{0};

// Whether one of the few callers nearest to operator new lies in the engine's library.
bool from_engine() {
  void* frames[5];
  const int n = backtrace(frames, 5);
  for (int i = 1; i < n; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_fname &&
        std::strstr(info.dli_fname, "libwebrtc_audio_processing") != nullptr)
      return true;
  }
  return false;
}
// backtrace loads its unwinder on first use, which allocates: before anything counts.
const bool unwinder_loaded = [] {
  void* f[1];
  return backtrace(f, 1) >= 0;
}();
}  // namespace

void* operator new(size_t n) {
  if (watched && counting.load(std::memory_order_relaxed))
    (from_engine() ? engine_allocations : allocations).fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace media::audio {
namespace {

using host::Config;
using host::FakeDeviceSpec;
using host::FakeHost;
using host::SampleFormat;
using namespace std::chrono_literals;
using nq::testing::eventually;

FakeDeviceSpec mic(std::string name, Config c = {48000, 2, SampleFormat::F32}) {
  FakeDeviceSpec d;
  d.name = std::move(name);
  d.input = true;
  d.input_config = c;
  d.block_frames = c.rate / 100;
  return d;
}
FakeDeviceSpec speaker(std::string name, Config c = {48000, 2, SampleFormat::F32}) {
  FakeDeviceSpec d;
  d.name = std::move(name);
  d.output = true;
  d.output_config = c;
  d.block_frames = c.rate / 100;
  return d;
}

class Session : public ::testing::Test {
 protected:
  void TearDown() override {
    host::use_host(nullptr);
    devices::choose(std::nullopt, std::nullopt, std::nullopt);
  }
  std::shared_ptr<FakeHost> install(std::vector<FakeDeviceSpec> d, int in, int out) {
    auto h = std::make_shared<FakeHost>(std::move(d), in, out);
    host::use_host(h);
    return h;
  }
  static Result<AudioSession> start_quiet() {
    return AudioSession::start([](std::span<const int16_t>) {}, [](std::span<int16_t>) {});
  }
};

TEST_F(Session, FailureTexts) {
  auto bad_mic = [](auto change) {
    auto m = mic("Mic");
    change(m);
    return std::vector{m, speaker("Spk")};
  };
  auto bad_spk = [](auto change) {
    auto s = speaker("Spk");
    change(s);
    return std::vector{mic("Mic"), s};
  };
  struct Case {
    std::vector<FakeDeviceSpec> devices;
    int in, out;
    std::string text;
    int streams;  // built before the failure
    Failure kind;
  } cases[] = {
      {{}, -1, -1, "no microphone", 0, Failure::NoDevice},
      {{mic("Mic")}, 0, -1, "no speaker", 0, Failure::NoDevice},
      {bad_mic([](auto& m) {
         m.input_config = Config{48000, 2, SampleFormat::U16};
       }),
       0, 1, "the microphone's sample format u16 is not supported", 0, Failure::Unsupported},
      {bad_spk([](auto& s) {
         s.output_config = Config{44100, 2, SampleFormat::I32};
       }),
       0, 1, "the speaker's sample format i32 is not supported", 1, Failure::Unsupported},
      {bad_mic([](auto& m) { m.input_config = fail(Failure::Device, "mic config broken"); }), 0,
       1, "mic config broken", 0, Failure::Device},
      {bad_spk([](auto& s) { s.output_config = fail(Failure::Device, "spk config broken"); }), 0,
       1, "spk config broken", 0, Failure::Device},
      {bad_mic([](auto& m) { m.build_error = "cannot build"; }), 0, 1, "cannot build", 0,
       Failure::Device},
      {bad_spk([](auto& s) { s.play_error = "cannot play"; }), 0, 1, "cannot play", 2,
       Failure::Device},
      {bad_mic([](auto& m) {
         m.input_config = Config{4000, 1, SampleFormat::F32};
       }),
       0, 1, "the microphone's sample rate 4000 Hz is not supported", 0, Failure::Unsupported},
      {bad_mic([](auto& m) {
         m.input_config = Config{48000, 0, SampleFormat::F32};
       }),
       0, 1, "the microphone's channel count 0 is not supported", 0, Failure::Unsupported},
      {bad_spk([](auto& s) {
         s.output_config = Config{768000, 2, SampleFormat::F32};
       }),
       0, 1, "the speaker's sample rate 768000 Hz is not supported", 0, Failure::Unsupported},
      {bad_spk([](auto& s) {
         s.output_config = Config{48000, 33, SampleFormat::F32};
       }),
       0, 1, "the speaker's channel count 33 is not supported", 0, Failure::Unsupported},
  };
  for (auto& c : cases) {
    auto h = install(c.devices, c.in, c.out);
    auto s = start_quiet();
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().detail, c.text);
    EXPECT_EQ(s.error().kind, c.kind) << c.text;
    EXPECT_EQ(h->streams_built(), c.streams) << c.text;
    EXPECT_EQ(h->live_streams(), 0) << c.text;
  }
}

TEST_F(Session, RunsOnTheChosenOrTheDefaultDevices) {
  std::atomic<int> a_blocks{0}, b_blocks{0};
  auto a = mic("A"), b = mic("B");
  a.microphone = [&](std::span<float>) { ++a_blocks; };
  b.microphone = [&](std::span<float>) { ++b_blocks; };
  auto h = install({a, b, speaker("Spk")}, 0, 2);
  struct {
    std::optional<std::string> chosen;
    std::atomic<int>* used;
  } cases[] = {
      {std::nullopt, &a_blocks}, {"B", &b_blocks}, {"nobody", &a_blocks}, {"b", &a_blocks}};
  for (auto& c : cases) {
    devices::choose(c.chosen, std::nullopt, std::nullopt);
    a_blocks = b_blocks = 0;
    {
      auto s = start_quiet();
      ASSERT_TRUE(s.has_value()) << s.error().detail;
      EXPECT_TRUE(eventually([&] { return c.used->load() > 2; })) << c.chosen.value_or("-");
    }
    EXPECT_EQ((c.used == &a_blocks ? b_blocks : a_blocks).load(), 0);
  }
}

// A 48 kHz stereo tone in, frames out; the source's frames reach the speaker. After the
// drop neither callable runs again and every stream is closed.
TEST_F(Session, FramesFlowBothWaysAndStopOnDrop) {
  for (auto fmt : {SampleFormat::F32, SampleFormat::I16}) {
    auto m = mic("Mic", {48000, 2, fmt});
    uint64_t t = 0;
    m.microphone = [t](std::span<float> b) mutable {
      for (size_t i = 0; i < b.size(); i += 2, ++t)
        b[i] = b[i + 1] = float(0.3 * std::sin(2 * M_PI * 440.0 * double(t) / 48000));
    };
    auto s = speaker("Spk", {44100, 1, fmt});
    std::atomic<int> loud{0};
    s.speaker = [&](std::span<const float> b) {
      for (float x : b)
        if (std::abs(x - to_f32(5000)) < 0.01f) ++loud;
    };
    auto h = install({m, s}, 0, 1);
    std::atomic<int> frames{0}, asked{0};
    std::atomic<int> peak{0};
    {
      auto session = AudioSession::start(
          [&](std::span<const int16_t> f) {
            EXPECT_EQ(f.size(), kFrame);
            for (auto x : f) peak = std::max<int>(peak, std::abs(x));
            ++frames;
          },
          [&](std::span<int16_t> f) {
            EXPECT_EQ(f.size(), kFrame);
            std::fill(f.begin(), f.end(), int16_t(5000));
            ++asked;
          });
      ASSERT_TRUE(session.has_value()) << session.error().detail;
      EXPECT_TRUE(eventually([&] { return frames > 20 && asked > 20 && loud > 1000; }));
    }
    EXPECT_EQ(h->live_streams(), 0);
    const int f = frames, a = asked;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(frames, f);
    EXPECT_EQ(asked, a);
    // The echo canceller leaves a lone talker mostly whole.
    EXPECT_GT(peak, 5000);
  }
}

TEST_F(Session, ADeviceErrorWritesOneLineAndStopsItsFrames) {
  auto h = install({mic("Mic"), speaker("Spk")}, 0, 1);
  std::atomic<int> frames{0}, asked{0};
  auto s = AudioSession::start([&](std::span<const int16_t>) { ++frames; },
                               [&](std::span<int16_t>) { ++asked; });
  ASSERT_TRUE(s.has_value()) << s.error().detail;
  ASSERT_TRUE(eventually([&] { return frames > 5; }));
  std::string err;
  {
    nq::testing::StderrFile captured;
    h->fail(0, "the device went away");
    // The device's thread tells it, however late a busy machine runs that thread.
    ASSERT_TRUE(eventually([&] { return captured.text().find('\n') != std::string::npos; }));
    // Frames the capture thread already held may still come; then none: no 100 ms without
    // one would pass while the microphone's 10 ms blocks were let through.
    int last = frames;
    EXPECT_TRUE(eventually([&] {
      std::this_thread::sleep_for(100ms);
      const int now = frames;
      return std::exchange(last, now) == now;
    })) << "frames still come after the device went";
    const int asked_before = asked;
    EXPECT_TRUE(eventually([&] { return asked > asked_before; }))
        << "the speaker plays on; the session is up";
    err = captured.text();
  }
  EXPECT_EQ(err, "audio device: the device went away\n");
  EXPECT_EQ(h->live_streams(), 2);
}

TEST_F(Session, CaptureBlocksAreTenMilliseconds) {
  // A microphone delivering one huge block: the capture thread still takes 10 ms pieces,
  // and input beyond the one-second ring is dropped, not queued.
  auto m = mic("Mic", {16000, 1, SampleFormat::F32});
  m.block_frames = 40000;
  m.period = 1000ms;
  auto h = install({m, speaker("Spk")}, 0, 1);
  std::atomic<int> frames{0};
  auto s =
      AudioSession::start([&](std::span<const int16_t>) { ++frames; }, [](std::span<int16_t>) {});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(eventually([&] { return frames == 50; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames, 50);  // 16000 of the 40000 samples fit
}

TEST_F(Session, NoAllocationOnTheAudioPathOnceRunning) {
  for (auto fmt : {SampleFormat::F32, SampleFormat::I16}) {
    auto m = mic("Mic", {48000, 2, fmt});
    m.period = 0us;  // as fast as it is taken
    m.microphone = [](std::span<float> b) {
      watched = true;
      for (size_t i = 0; i < b.size(); ++i) b[i] = float((i * 7919) % 200) / 1000.0f - 0.1f;
    };
    auto sp = speaker("Spk", {44100, 2, fmt});
    sp.period = 0us;
    sp.speaker = [](std::span<const float>) { watched = true; };
    install({m, sp}, 0, 1);
    std::atomic<long> frames{0}, asked{0};
    auto s = AudioSession::start(
        [&](std::span<const int16_t>) {
          watched = true;
          ++frames;
        },
        [&](std::span<int16_t> f) {
          f[0] = 1000;
          ++asked;
        });
    ASSERT_TRUE(s.has_value());
    // Past its first frames the path has made whatever it keeps; count from there until a
    // few more have gone both ways, however slowly a loaded machine runs them.
    ASSERT_TRUE(eventually([&] { return frames > 50 && asked > 50; }, 60s));
    allocations = 0;
    engine_allocations = 0;
    counting = true;
    const long f0 = frames, a0 = asked;
    const bool moved = eventually([&] { return frames - f0 > 10 && asked - a0 > 10; }, 60s);
    counting = false;
    EXPECT_TRUE(moved);
    EXPECT_EQ(allocations, 0);
    RecordProperty(fmt == SampleFormat::F32 ? "engine_allocations_f32" : "engine_allocations_i16",
                   int(engine_allocations.load()));
  }
}

TEST_F(Session, DeviceListsKeepTheHostsOrderAndDropAdjacentRepeats) {
  auto nameless = mic("x");
  nameless.name.reset();
  auto both = mic("Both");
  both.output = true;
  auto h = install({mic("A"), mic("A"), mic("B"), nameless, mic("A"), speaker("S"), both}, 0, 5);
  EXPECT_EQ(microphones(), (std::vector<std::string>{"A", "B", "A", "Both"}));
  EXPECT_EQ(speakers(), (std::vector<std::string>{"S", "Both"}));
  auto input = [](const host::Device& d) { return d.supports_input(); };
  EXPECT_EQ(named(*h, input, std::nullopt), nullptr);
  EXPECT_EQ(named(*h, input, "S"), nullptr);
  ASSERT_NE(named(*h, input, "B"), nullptr);
  EXPECT_EQ(*named(*h, input, "B")->name(), "B");
  h->fail_listing(true);
  EXPECT_TRUE(microphones().empty());
  EXPECT_EQ(named(*h, input, "B"), nullptr);
}

}  // namespace
}  // namespace media::audio
