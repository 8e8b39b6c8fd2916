// The audio bridge over two binding calls on loopback UDP, with a fake device session whose
// thread feeds a tone and plays out every 20 ms.
#include "app/calls/audio/device_audio.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "tests/fixtures/pulse_server.h"
#include "tests/support/eventually.h"
#include "tests/support/tone.h"

// GCC takes the replaced global operators, once inlined, for a mismatched malloc and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocations made on a thread while it counts.
namespace {
thread_local bool counting = false;
std::atomic<size_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  if (counting) allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quindrel_desktop::calls {
namespace {

using namespace std::chrono_literals;
using nq::call::Call;
using nq::identity::Identity;
using nq::testing::eventually;

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  socklen_t n = sizeof at;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &n) == 0;
  ::close(fd);
  return ok ? ntohs(at.sin_port) : 0;
}

// Two started calls between two fresh identities, active.
struct Pair {
  Pair() {
    for (int i = 0; i < 20 && !b; ++i) {
      port = free_port();
      if (auto c = Call::answer(*bob, port))
        b = std::make_shared<quindrel::roads::CallRoad>(std::move(*c));
    }
    auto c = Call::dial(*alice, "127.0.0.1:" + std::to_string(port), 0, bob->fingerprint());
    if (c) a = std::make_shared<quindrel::roads::CallRoad>(std::move(*c));
    if (!a || !b) return;
    a->call().start();
    b->call().start();
  }
  bool active() const {
    return a && b && eventually([&] {
             return a->call().state() == nq::call::State::Active &&
                    b->call().state() == nq::call::State::Active;
           });
  }
  std::optional<Identity> alice = Identity::generate().value(), bob = Identity::generate().value();
  uint16_t port = 0;
  NativeCall a, b;
};

// A device session of the test: its thread captures a tone and plays out a frame every
// 20 ms; what it played is kept.
struct Device {
  explicit Device(double hz) : hz(hz) {}
  double hz;
  std::mutex mu;
  std::vector<int16_t> played;
  std::atomic<int> frames{0};

  std::vector<int16_t> last(size_t n) {
    std::lock_guard lock(mu);
    n = std::min(n, played.size());
    return {played.end() - static_cast<std::ptrdiff_t>(n), played.end()};
  }
};

class FakeSession final : public RunningAudio {
 public:
  FakeSession(Device& d, CaptureSink sink, PlaybackSource source)
      : thread_([&d, sink = std::move(sink), source = std::move(source)](std::stop_token stop) {
          std::array<int16_t, 320> in{}, out{};
          uint64_t at = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            nq::testing::sine(in, d.hz, 16000, at);
            at += in.size();
            sink(in);
            source(out);
            {
              std::lock_guard lock(d.mu);
              d.played.insert(d.played.end(), out.begin(), out.end());
            }
            d.frames.fetch_add(1);
            next += 20ms;
            std::this_thread::sleep_until(next);
          }
        }) {}

 private:
  std::jthread thread_;
};

// Starts fake sessions on `device`; counts starts and can fail them.
struct Starter {
  Device* device;
  std::atomic<int> starts{0};
  std::atomic<bool> failing{false};
  AudioStarter get() {
    return
        [this](CaptureSink sink,
               PlaybackSource source) -> media::audio::Result<std::unique_ptr<RunningAudio>> {
          starts.fetch_add(1);
          if (failing.load()) return media::audio::fail(media::audio::Failure::NoDevice, "no microphone");
          return std::make_unique<FakeSession>(*device, std::move(sink), std::move(source));
        };
  }
};

double rms(const std::vector<int16_t>& pcm) {
  double e = 0;
  for (int16_t x : pcm) e += double(x) * x;
  return pcm.empty() ? 0 : std::sqrt(e / double(pcm.size()));
}

// Runs first: the process-wide state before any media start.
TEST(DeviceAudio, BeforeAnyCallThereIsNoQualityAndNoCall) {
  EXPECT_FALSE(quality_now());
  EXPECT_FALSE(set_call_quality(true));
  EXPECT_FALSE(call_up());
  EXPECT_FALSE(CURRENT.record);
}

TEST(DeviceAudio, ATonesCrossesBothWaysAndMuteSendsSilenceAtTheFrameRate) {
  Pair p;
  ASSERT_TRUE(p.active());
  Device da(440), db(1000);
  Starter sa{&da}, sb{&db};
  DeviceAudio audio_a(sa.get()), audio_b(sb.get());
  EXPECT_TRUE(audio_a.drives_capture());
  auto ha = audio_a.start(p.a, "host -> host", AudioStart::NewCall);
  auto hb = audio_b.start(p.b, "host -> host", AudioStart::NewCall);
  ASSERT_TRUE(ha && hb);
  EXPECT_TRUE(call_up());

  auto hears = [](Device& d, double hz) {
    return eventually([&] { return nq::testing::tone_share(d.last(4800), hz, 16000) > 0.5; });
  };
  EXPECT_TRUE(hears(db, 440));
  EXPECT_TRUE(hears(da, 1000));

  // MUTED is the process's: both ends of this test mute together.
  MUTED.store(true);
  const uint32_t sent = p.a->call().counters().sent;
  const int frames = da.frames.load();
  EXPECT_TRUE(eventually([&] { return rms(db.last(4800)) < 50 && rms(da.last(4800)) < 50; }))
      << rms(db.last(4800));
  // Capture keeps running while muted: every muted frame still leaves as a packet. The send
  // side may trail the device by a few frames under load, so wait for it to catch up.
  const int frames_muted = da.frames.load() - frames;
  EXPECT_GT(frames_muted, 10);
  EXPECT_TRUE(eventually([&] {
    return p.a->call().counters().sent - sent + 3 >= static_cast<uint32_t>(frames_muted);
  })) << p.a->call().counters().sent - sent << " packets for " << frames_muted << " frames";

  MUTED.store(false);
  EXPECT_TRUE(hears(db, 440));
  EXPECT_TRUE(hears(da, 1000));
  ha->reset();
  hb->reset();
}

TEST(DeviceAudio, MuteSurvivesARestartAndAResumptionAndANewCallClearsIt) {
  Pair p;
  Device d(440);
  Starter s{&d};
  DeviceAudio audio(s.get());
  struct Case {
    AudioStart why;
    bool muted_after;
  };
  for (const Case& c : {Case{AudioStart::Restart, true}, Case{AudioStart::Resumed, true},
                        Case{AudioStart::NewCall, false}}) {
    MUTED.store(true);
    auto h = audio.start(p.a, "host -> host", c.why);
    ASSERT_TRUE(h);
    EXPECT_EQ(MUTED.load(), c.muted_after) << static_cast<int>(c.why);
  }
  // A start that fails unmutes a new call all the same, and reports the session's text.
  s.failing = true;
  MUTED.store(true);
  auto failed = audio.start(p.a, "host -> host", AudioStart::NewCall);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no microphone");
  EXPECT_FALSE(MUTED.load());
}

// The video of a call starts once: an audio restart replaces the audio session alone, and
// dropping the last handle ends the video too.
TEST(DeviceAudio, AnAudioRestartKeepsTheCallsVideo) {
  struct Video final : VideoGuard {
    explicit Video(std::atomic<int>& live) : live(live) { live.fetch_add(1); }
    ~Video() override { live.fetch_sub(1); }
    std::atomic<int>& live;
  };
  std::atomic<int> starts{0}, live{0};
  std::string route_seen;
  Pair p;
  Device d(440);
  Starter s{&d};
  DeviceAudio audio(s.get(), [&](const NativeCall& call, std::string_view route, bool) {
    starts.fetch_add(1);
    route_seen = std::string(route);
    EXPECT_EQ(call, p.a);
    return std::make_shared<Video>(live);
  });
  auto first = audio.start(p.a, "host -> host", AudioStart::NewCall);
  ASSERT_TRUE(first);
  EXPECT_EQ(route_seen, "host -> host");
  // The service holds the old handle until the new one is made.
  auto restarted = audio.start(p.a, "host -> host", AudioStart::Restart);
  ASSERT_TRUE(restarted);
  first->reset();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(live.load(), 1);
  restarted->reset();
  EXPECT_EQ(live.load(), 0);
  // A failed audio start starts no video.
  s.failing = true;
  EXPECT_FALSE(audio.start(p.a, "host -> host", AudioStart::NewCall));
  EXPECT_EQ(starts.load(), 1);
}

TEST(DeviceAudio, WidebandIsAllowedWithoutDataSaverOnRoutesWithoutRelay) {
  struct Case {
    std::string_view route;
    bool data_saver, allowed;
  };
  const Case cases[] = {
      {"host 10.0.0.1 -> host 10.0.0.2", false, true},
      {"host 10.0.0.1 -> host 10.0.0.2", true, false},
      {"host 10.0.0.1 -> relay 203.0.113.9", false, false},
      {"host 10.0.0.1 -> Relay 203.0.113.9", false, true},     // case-sensitive
      {"host 10.0.0.1 -> relayed 203.0.113.9", false, false},  // inside a longer word too
      {"host -> host", false, true},
      {"host -> host", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hd_allowed(c.route, c.data_saver), c.allowed) << c.route;
}

TEST(DeviceAudio, QualityByDataSaverRouteAndMode) {
  Pair p;
  ASSERT_TRUE(p.active());
  Device da(440), db(1000);
  Starter sa{&da}, sb{&db};
  DeviceAudio audio_a(sa.get()), audio_b(sb.get());
  struct Case {
    const char* route;
    bool data_saver;
    Quality want;
  };
  const Case cases[] = {
      {"host 10.0.0.1 -> relay 203.0.113.9", true, {"data_saver", "saving_data"}},
      {"host 10.0.0.1 -> relay 203.0.113.9", false, {"auto_hd", "server_call"}},
      {"host 10.0.0.1 -> host 10.0.0.2", false, {"auto_hd", "hd"}},
      // "relay" inside a word forbids wideband but is no server call.
      {"host 10.0.0.1 -> relayed 10.0.0.2", false, {"auto_hd", "standard"}},
  };
  // Both ends on the same route, so that neither sends wideband where it is forbidden. B
  // starts first: CURRENT is A's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    set_data_saver(c.data_saver);
    auto hb = audio_b.start(p.b, c.route, AudioStart::NewCall);
    auto ha = audio_a.start(p.a, c.route, AudioStart::NewCall);
    ASSERT_TRUE(ha && hb);
    // Wideband follows the permission once the quality reports agree (seconds).
    EXPECT_TRUE(eventually([&] { return quality_now() == c.want; }, 15s))
        << quality_now().value_or(Quality{"-", "-"}).value().dump();
    EXPECT_EQ(CURRENT.record->data_saver, c.data_saver);
  }
  set_data_saver(false);
  // The last case's reports may still be settling on a loaded machine.
  EXPECT_TRUE(eventually(
      [&] { return quality_now()->value().dump() == R"({"choice":"auto_hd","label":"standard"})"; },
      15s))
      << quality_now()->value().dump();
  auto hb = audio_b.start(p.b, "host -> host", AudioStart::NewCall);
  ASSERT_TRUE(hb);

  // The page's choice for the running call: data saver, then back to auto on a relayed
  // route, where wideband stays forbidden.
  auto relayed = audio_a.start(p.a, "host 10.0.0.1 -> relay 203.0.113.9", AudioStart::NewCall);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(set_call_quality(false), (Quality{"data_saver", "saving_data"}));
  EXPECT_EQ(set_call_quality(true), (Quality{"auto_hd", "server_call"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p.a->call().send_mode());
  // A restart of the audio keeps the page's choice, not the setting's.
  set_call_quality(false);
  auto restarted = audio_a.start(p.a, "host 10.0.0.1 -> relay 203.0.113.9", AudioStart::Restart);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(quality_now(), (Quality{"data_saver", "saving_data"}));

  // The call's end, then the call object gone.
  relayed->reset();
  restarted->reset();
  hb->reset();
  p.a->call().hangup();
  ASSERT_TRUE(eventually([&] { return !call_up(); }));
  EXPECT_TRUE(quality_now());  // ended, but the object is still there
  p.a.reset();
  EXPECT_FALSE(quality_now());
  EXPECT_FALSE(set_call_quality(true));
  EXPECT_FALSE(call_up());
}

TEST(DeviceAudio, CallUpFollowsTheNativeState) {
  Device d(440);
  Starter s{&d};
  DeviceAudio audio(s.get());
  {
    Pair p;  // started, not yet active: up
    auto h = audio.start(p.a, "host -> host", AudioStart::NewCall);
    ASSERT_TRUE(h);
    EXPECT_TRUE(call_up());
    ASSERT_TRUE(p.active());
    EXPECT_TRUE(call_up());
    p.b->call().abandon();  // the far side vanishes: ours fails in time, or ends
    h->reset();
    p.a->call().abandon();
    ASSERT_TRUE(eventually([&] { return !call_up(); }));
    const int state = static_cast<int>(p.a->call().state());
    EXPECT_TRUE(state == 4 || state == 5) << state;
  }
  EXPECT_FALSE(call_up());  // the call object is gone
}

TEST(DeviceAudio, TheFrameCallbacksDoNotAllocate) {
  Pair p;
  ASSERT_TRUE(p.active());
  auto sink = capture_sink(p.a);
  auto source = playback_source(p.a);
  std::array<int16_t, 320> in{}, out{};
  nq::testing::sine(in, 440, 16000, 0);
  allocations.store(0);
  counting = true;
  for (int i = 0; i < 1000; ++i) {
    MUTED.store(i % 2 == 0, std::memory_order_relaxed);
    sink(in);
    source(out);
  }
  counting = false;
  MUTED.store(false);
  EXPECT_EQ(allocations.load(), 0u);
}

// The real devices: a private PulseAudio with null sinks, its default microphone the speaker's
// monitor. The call's packets leave at the frame rate while the handle lives, and stop with it.
TEST(DeviceAudio, RunsOnTheDevicesUntilItsHandleIsDropped) {
  nq::testing::PulseServer pulse;
  Pair p;
  ASSERT_TRUE(p.active());
  DeviceAudio audio;  // the devices' sessions
  auto h = audio.start(p.a, "host -> host", AudioStart::NewCall);
  ASSERT_TRUE(h) << h.error();
  const uint32_t at_start = p.a->call().counters().sent;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return p.a->call().counters().sent >= at_start + 50; }));
  // About one packet per 20 ms frame.
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, 600ms);
  h->reset();
  // Frames already taken may still leave on a busy machine; then nothing more does: no
  // 300 ms without a packet would come while frames flow at one per 20 ms.
  uint32_t last = p.a->call().counters().sent;
  EXPECT_TRUE(eventually([&] {
    std::this_thread::sleep_for(300ms);
    const uint32_t now = p.a->call().counters().sent;
    return std::exchange(last, now) == now;
  })) << "packets still leave after the handle was dropped";
}

}  // namespace
}  // namespace quindrel_desktop::calls
