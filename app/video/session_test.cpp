#include "app/video/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

#include "app/video/test_support.h"
#include "media/h264/codec.h"
#include "media/mf/seam.h"
#include "media/video/i420.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace quindrel_desktop::video {
namespace {

using namespace std::chrono_literals;
using testing::FakeCall;
using testing::RecordingSink;
using nq::testing::eventually;
using testing::TestBackend;

constexpr std::string_view kDirect = "host 10.0.0.1:5000 -> srflx 203.0.113.9:6000";
constexpr uint8_t kCanAllows = 0b1011;

// The limit only ends a hung wait: under the thread sanitizer on a loaded machine, decoding the
// junk frames alone has taken over 5 s.
constexpr std::chrono::milliseconds kHung = 30s;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testing::camera("Desk camera");
    d.controls[media::mf::LensControl::Focus] = {0, 250, 5, 0, true};
    backend = std::make_shared<TestBackend>(std::vector{d}, 10ms);
    media::mf::install_backend(backend);
    *lock(SCREENS) = Screens{remote, local};
    *lock(LENS) = Lens{};
  }
  void TearDown() override {
    *lock(SCREENS) = std::nullopt;
    media::mf::install_backend(nullptr);
  }
  Guard start(std::string_view pair, bool can = true) {
    return Guard(Session::start(call, pair, false, {.clock = &clock, .capable = can}));
  }

  nq::testing::FakeClock clock;
  std::shared_ptr<FakeCall> call = std::make_shared<FakeCall>();
  std::shared_ptr<TestBackend> backend;
  std::shared_ptr<RecordingSink> remote = std::make_shared<RecordingSink>(1);
  std::shared_ptr<RecordingSink> local = std::make_shared<RecordingSink>(2);
};

TEST_F(SessionTest, ButtonAndCameraFollowCapabilityCarrierAndPeerFlags) {
  struct Case {
    const char* name;
    bool capable;
    std::string_view pair;
    uint8_t flags;
    const char* off;  // the button with the camera off
    bool camera;      // switching on turns it on
  };
  const Case cases[] = {
      {"incapable", false, kDirect, kCanAllows, "hidden", false},
      {"relayed", true, "host 10.0.0.1 -> relay 203.0.113.9", kCanAllows, "server_call", false},
      {"peer relayed", true, kDirect, 0b1001, "server_call", false},
      {"empty pair", true, "", kCanAllows, "checking", false},
      {"one-sided pair", true, "host 10.0.0.1 ->", kCanAllows, "checking", false},
      {"no peer state yet", true, kDirect, 0, "peer_cannot", false},
      {"bit 3 missing", true, kDirect, 0b0011, "peer_cannot", false},
      {"direct", true, kDirect, kCanAllows, "ready", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call = std::make_shared<FakeCall>();
    call->peer_flags = c.flags;
    Guard g = start(c.pair, c.capable);
    Session& s = *g.session();
    EXPECT_EQ(call->capable, c.capable);
    EXPECT_EQ(call->allowed, c.capable && c.pair == kDirect);
    EXPECT_EQ(s.state().button, c.off);
    s.set_camera(true);  // never fails, even when video is not possible
    EXPECT_EQ(s.camera(), c.camera);
    EXPECT_EQ(call->sending, c.camera);
    const VideoState st = s.state();
    EXPECT_EQ(st.button, c.camera ? "on" : c.off);
    EXPECT_EQ(st.waiting, c.camera);  // our request is still "off"
    EXPECT_EQ(current(), g.session());
  }
  EXPECT_EQ(current(), nullptr);  // each guard cleared its own session
}

TEST_F(SessionTest, StateJsonKeepsTheMembersInOrder) {
  call->peer_flags = kCanAllows;
  call->peer_share_state = 1;
  Guard g = start(kDirect);
  lock(LENS)->zoom = 1.5f;
  lock(FOUND)->focus_range = FocusRange{0, 250, 5};
  const Json j = to_json(g.session()->state());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"button", "camera", "share", "peerShare", "peerSending",
                                            "active", "askPerson", "waiting", "cameras", "zoom",
                                            "zoomLabel", "focus"}));
  EXPECT_EQ(j["peerShare"], "pending");
  EXPECT_EQ(j["askPerson"], true);
  EXPECT_EQ(j["zoomLabel"], "1.5\u00d7");
  EXPECT_EQ(j["focus"].dump(), R"({"min":0,"max":250,"step":5,"value":null})");
}

TEST_F(SessionTest, ControlCheckTakesThePeersRequestOnceOursIsAcceptedAndStopsOnDecline) {
  call->peer_flags = kCanAllows;
  Guard g = start(kDirect);
  Session& s = *g.session();
  s.set_camera(true);
  call->share_state = 3;
  call->peer_share_state = 1;
  EXPECT_FALSE(s.state().ask_person);  // while our request is accepted
  std::this_thread::sleep_for(150ms);  // the receive thread's turns, without 300 ms passing
  EXPECT_TRUE(call->answered().empty());
  clock.advance(300ms);
  ASSERT_TRUE(eventually([&] { return !call->answered().empty(); }, kHung));
  EXPECT_EQ(call->answered().front(), true);

  call->share_state = 4;  // the peer declined our video
  clock.advance(300ms);
  ASSERT_TRUE(eventually([&] { return !s.camera(); }, kHung));
  EXPECT_EQ(s.state().button, "ready");
  EXPECT_FALSE(call->sending);
}

TEST_F(SessionTest, AnsweringAcceptsTurnsTheCameraOnAndRefusalsPassTheText) {
  call->peer_flags = kCanAllows;
  Guard g = start(kDirect);
  call->refuse_answer = true;
  auto r = g.session()->answer(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "not valid in this state");
  EXPECT_FALSE(g.session()->camera());
  call->refuse_answer = false;
  EXPECT_TRUE(g.session()->answer(false));
  EXPECT_FALSE(g.session()->camera());
  EXPECT_TRUE(g.session()->answer(true));
  EXPECT_TRUE(g.session()->camera());
}

TEST_F(SessionTest, CameraThreadStartsFromInitialLensAndFoundOutlivesTheCall) {
  call->peer_flags = kCanAllows;
  {
    Guard g = start(kDirect);
    lock(LENS)->zoom = 3.0f;
    lock(LENS)->switches = 7;
    g.session()->set_camera(true);
    EXPECT_EQ(lock(LENS)->zoom, 1.0f);
    EXPECT_EQ(lock(LENS)->switches, 0u);
    ASSERT_TRUE(eventually([&] { return local->count() > 0; }, kHung));
  }
  call = std::make_shared<FakeCall>();
  Guard later = start(kDirect);
  const VideoState st = later.session()->state();
  EXPECT_EQ(st.cameras, 1u);
  ASSERT_TRUE(st.focus);
  EXPECT_EQ(st.focus->max, 250);
  EXPECT_EQ(st.focus->value, std::nullopt);
}

TEST_F(SessionTest, ACameraThatFailedToOpenIsRetriedOnlyAfterASwitchOff) {
  call->peer_flags = kCanAllows;
  auto held = backend->open(0);  // someone else holds the only camera
  ASSERT_TRUE(held);
  Guard g = start(kDirect);
  Session& s = *g.session();
  s.set_camera(true);
  ASSERT_TRUE(eventually([&] { return backend->opens == 2; }, kHung));
  std::this_thread::sleep_for(50ms);
  s.set_camera(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend->opens, 2);
  EXPECT_TRUE(s.camera());  // the flag stays on while the camera is dark
  held->reset();
  s.set_camera(false);
  s.set_camera(true);
  ASSERT_TRUE(eventually([&] { return local->count() > 0; }, kHung));
  EXPECT_EQ(backend->opens, 3);
}

TEST_F(SessionTest, ASwitchOnWhileTheOldThreadIsJoinedWaitsForItsCamera) {
  backend = std::make_shared<TestBackend>(std::vector{testing::camera("Slow")}, 80ms);
  media::mf::install_backend(backend);
  call->peer_flags = kCanAllows;
  Guard g = start(kDirect);
  Session& s = *g.session();
  s.set_camera(true);
  ASSERT_TRUE(eventually([&] { return local->count() > 0; }, kHung));
  std::thread off([&] { s.set_camera(false); });  // joins a thread inside its 80 ms read
  ASSERT_TRUE(eventually([&] { return !s.camera(); }, kHung));
  // The slot is emptied just after the flag: a switch-on before that finds the old thread kept.
  ASSERT_TRUE(eventually([&] { return !s.camera_running(); }, kHung));
  s.set_camera(true);
  off.join();
  const size_t before = local->count();
  EXPECT_TRUE(eventually([&] { return local->count() > before + 1; }, kHung))
      << "the new camera thread found the device busy";
  EXPECT_EQ(backend->opens, 2);
}

// A switch-on that read the session as live and is held before it starts the camera while
// the session ends: no camera thread starts afterwards.
TEST_F(SessionTest, ASwitchOnOvertakenByTheEndStartsNoCamera) {
  call->peer_flags = kCanAllows;
  Guard g = start(kDirect);
  Session& s = *g.session();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  call->on_sending = [&](bool on) {
    if (!on) return;
    std::unique_lock l(mu);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  };
  std::thread on([&] { s.set_camera(true); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return held; }));
  }
  s.end();
  {
    std::lock_guard l(mu);
    go = true;
    cv.notify_all();
  }
  on.join();
  EXPECT_FALSE(s.camera_running());
  EXPECT_FALSE(s.camera());
  EXPECT_FALSE(call->sending);
  call->on_sending = nullptr;
}

TEST_F(SessionTest, ReceiveDecodesFromTheFirstKeyFrameAndSurvivesArbitraryBytes) {
  call->peer_flags = kCanAllows;
  Guard g = start(kDirect);
  // A stream of the medium tier: its first frame is the key frame.
  auto enc = media::h264::Encoder::create(640, 480, 24, 500000);
  ASSERT_TRUE(enc);
  std::vector<media::h264::EncodedFrame> stream;
  for (uint32_t i = 0; i < 3; ++i) {
    auto out = enc->encode(media::video::test_pattern(640, 480, i).to_nv12(), i * 41666, false);
    ASSERT_TRUE(out);
    for (auto& f : *out) stream.push_back(std::move(f));
  }
  ASSERT_TRUE(stream.size() >= 2 && stream[0].key);
  call->is_peer_sending = true;
  call->queue({stream[1].data, 1, 0, false, 0});  // before any key frame: dropped
  uint32_t id = 2;
  uint64_t seed = 7;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> junk(seed % 3000);
    for (auto& b : junk) b = uint8_t((seed = seed * 6364136223846793005u + 1) >> 56);
    if (i % 3 == 0 && junk.size() > 5) junk[0] = junk[1] = junk[2] = 0, junk[3] = 1, junk[4] = 0x67;
    call->queue({std::move(junk), id++, 0, i % 2 == 0, uint8_t(i)});
  }
  ASSERT_TRUE(eventually([&] { return call->queued() == 0; }, kHung));
  const size_t after_junk = remote->count();
  for (auto& f : stream) call->queue({f.data, id++, 0, f.key, 5});
  ASSERT_TRUE(eventually([&] { return remote->count() >= after_junk + stream.size(); }, kHung));
  const auto got = remote->got().back();
  ASSERT_GE(got.size(), 20u);
  EXPECT_EQ(got[0] | got[1] << 8, 640);
  EXPECT_EQ(got[2] | got[3] << 8, 480);
  EXPECT_EQ(got[16], 1);  // rotation 5 & 3
  EXPECT_EQ(got[17], 0);  // the peer's picture is not mirrored
}

TEST_F(SessionTest, DroppingTheGuardJoinsBothThreadsQuickly) {
  call->peer_flags = kCanAllows;
  Guard g = start(kDirect);
  g.session()->set_camera(true);
  ASSERT_TRUE(eventually([&] { return local->count() > 0; }, kHung));
  const auto t0 = std::chrono::steady_clock::now();
  g.reset();
  // Under the camera's 2 s frame wait: neither thread waits one out. A loaded machine under
  // the thread sanitizer has taken over half a second.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(current(), nullptr);
  EXPECT_FALSE(call->sending);
}

}  // namespace
// The program sets its test camera after an early probe, and a camera may be plugged in
// during a run: a call asks the camera source in place when it starts.
TEST(Capable, FollowsTheCameraSourceInPlace) {
  using media::mf::SyntheticBackend;
  media::mf::install_backend(std::make_shared<SyntheticBackend>(std::vector<media::mf::SyntheticDevice>{}));
  EXPECT_FALSE(capable());
  auto call = std::make_shared<FakeCall>();
  {
    Guard g(Session::start(call, kDirect, false));
    EXPECT_FALSE(call->capable);
  }
  media::mf::install_backend(std::make_shared<SyntheticBackend>(std::vector{testing::camera("Desk camera")}));
  EXPECT_TRUE(capable());
  {
    Guard g(Session::start(call, kDirect, false));
    EXPECT_TRUE(call->capable);
  }
  media::mf::install_backend(std::make_shared<SyntheticBackend>(std::vector<media::mf::SyntheticDevice>{}));
  EXPECT_FALSE(capable());
  media::mf::install_backend(nullptr);
}

}  // namespace quindrel_desktop::video
