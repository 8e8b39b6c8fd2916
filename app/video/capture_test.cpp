/*
 * Drives CaptureLoop turn by turn on the test's own thread, with a synthetic camera, a fake call
 * and a clock that moves when a test advances it. What happened is read from the backend's log of
 * device calls, the frames submitted to the call and the pictures drawn on the local sink. Two
 * times are in play: the fake clock, and the capture times the camera puts on its frames, which do
 * not follow that clock. LENS, SCREENS and the installed backend are global, so SetUp() sets them
 * afresh for each test.
 */
#include "app/video/capture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/video/test_support.h"
#include "media/lens/lens.h"
#include "media/mf/seam.h"
#include "media/video/i420.h"
#include "tests/support/fake_clock.h"

namespace quindrel_desktop::video {
namespace {

using namespace std::chrono_literals;
using media::mf::LensControl;
using testing::FakeCall;
using testing::RecordingSink;
using testing::TestBackend;

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    *lock(SCREENS) = Screens{nullptr, local};
    *lock(LENS) = Lens{};
    use({testing::camera("Desk")});
    call->is_active = true;
  }
  void TearDown() override {
    *lock(SCREENS) = std::nullopt;
    media::mf::install_backend(nullptr);
  }
  // Installs a new backend with an empty log; call it before begin(), as count() reads just the
  // latest one.
  void use(std::vector<media::mf::SyntheticDevice> devices) {
    backend = std::make_shared<TestBackend>(std::move(devices), 0ms);
    media::mf::install_backend(backend);
  }
  size_t count(std::string_view call_text) {
    const auto c = backend->calls();
    return size_t(std::count(c.begin(), c.end(), call_text));
  }
  // One turn after `gap`; the submissions it added.
  std::vector<testing::Submission> turn(CaptureLoop& loop, std::chrono::milliseconds gap = 0ms) {
    clock.advance(gap);
    const size_t before = call->sent().size();
    // Expects the loop to go on, so a test of its end must call loop.turn() itself.
    EXPECT_TRUE(loop.turn());
    auto all = call->sent();
    return {all.begin() + long(before), all.end()};
  }
  // False for an empty list too, so a false result alone does not show that a frame was sent.
  static bool key(const std::vector<testing::Submission>& s) { return !s.empty() && s[0].key; }

  nq::testing::FakeClock clock;
  std::shared_ptr<FakeCall> call = std::make_shared<FakeCall>();
  std::shared_ptr<TestBackend> backend;
  std::shared_ptr<RecordingSink> local = std::make_shared<RecordingSink>();
};

TEST_F(CaptureTest, FirstTierAndPacing) {
  struct Case {
    bool saver;
    const char* start;
  };
  for (const Case c : {Case{true, "start NV12 320x240@15 -> 320x240"},
                       Case{false, "start NV12 640x480@30 -> 640x480"}}) {
    SCOPED_TRACE(c.start);
    // A second SetUp() gives this case its own backend log; the sink and the clock carry on, hence
    // the count taken next.
    SetUp();
    const size_t shown = local->count();
    CaptureLoop loop(call, c.saver, clock);
    ASSERT_TRUE(loop.begin());
    EXPECT_EQ(count(c.start), 1u);
    EXPECT_TRUE(key(turn(loop)));
    // The camera delivers at the tier's rate: each frame goes, however early or late the
    // thread's clock says it came to it.
    EXPECT_EQ(turn(loop, 5ms).size(), 1u);
    EXPECT_EQ(turn(loop, 90ms).size(), 1u);
    EXPECT_EQ(turn(loop, 20ms).size(), 1u);
    EXPECT_EQ(local->count(), shown + 4);
  }
}

TEST_F(CaptureTest, AFasterCameraIsPacedByItsOwnTimes) {
  auto fast = testing::camera("Desk");
  fast.delivers_fps = 60;  // asked for 24
  use({fast});
  const size_t shown = local->count();
  CaptureLoop loop(call, false, clock);
  ASSERT_TRUE(loop.begin());
  EXPECT_TRUE(key(turn(loop)));
  // 16.7 ms a frame, 41 ms for 24 a second: every third frame goes, 50 ms after the last.
  std::string sent;
  // By the clock, 50 ms a turn would let every frame through, so the pattern shows that the
  // camera's times decide.
  for (int i = 0; i < 10; ++i) sent += turn(loop, 50ms).empty() ? '-' : 'x';
  EXPECT_EQ(sent, "--x--x--x-");
  EXPECT_EQ(local->count(), shown + 11);  // every frame is shown, paced or not
}

TEST_F(CaptureTest, ClimbsToHighReleasingTheCameraFirstThenPacesAt30) {
  CaptureLoop loop(call, false, clock);
  ASSERT_TRUE(loop.begin());
  call->target = 1000000;
  EXPECT_EQ(turn(loop).size(), 1u);
  EXPECT_EQ(turn(loop, 9950ms).size(), 1u);  // not held 10 s yet: still medium
  EXPECT_EQ(loop.tier().name, "medium");
  // The dropped frame leaves the last send at 9950 ms, so the reopened camera's first frame, read
  // at 10000 ms, is 50 ms after it and passes the 33 ms of 30 a second.
  EXPECT_TRUE(turn(loop, 50ms).empty());  // the tier changes; the frame in hand is dropped
  EXPECT_EQ(loop.tier().name, "high");
  const auto c = backend->calls();
  // begin() has logged an "open Desk" too, so the search for the reopening starts at the close.
  const auto close = std::find(c.begin(), c.end(), "close Desk");
  ASSERT_NE(close, c.end());
  EXPECT_NE(std::find(close, c.end(), "open Desk"), c.end());
  EXPECT_EQ(count("start NV12 960x720@30 -> 960x720"), 1u);
  // The reopened camera's first frame is paced by the clock, the next ones by their times.
  EXPECT_TRUE(key(turn(loop)));
  EXPECT_EQ(turn(loop, 1ms).size(), 1u);  // 33 + 3 is not below 33
}

TEST_F(CaptureTest, ATierTheCameraRefusesKeepsTheOldTierAndTwoRefusalsEndTheLoop) {
  CaptureLoop loop(call, false, clock);
  ASSERT_TRUE(loop.begin());
  call->target = 1000000;
  turn(loop);
  backend->refuse_next = 1;
  clock.advance(10s);
  EXPECT_TRUE(loop.turn());
  EXPECT_EQ(loop.tier().name, "medium");  // reopened as it was
  EXPECT_TRUE(key(turn(loop, 41ms)));
  backend->refuse_next = 2;
  // The failed climb restarted the time held, so it takes another 10 s before the next try.
  clock.advance(10s);
  EXPECT_FALSE(loop.turn());
}

TEST_F(CaptureTest, RateChangesAboveTenPercentAtMostEvery500ms) {
  CaptureLoop loop(call, false, clock);
  ASSERT_TRUE(loop.begin());
  turn(loop);
  EXPECT_EQ(loop.last_rate(), 500000u);
  // 10 * 50000 is 500000, which is not above the last rate of 500000. The 500 ms have passed, so
  // the size of the change alone holds it back.
  call->target = 550000;  // exactly 10 %
  turn(loop, 500ms);
  EXPECT_EQ(loop.last_rate(), 500000u);
  // 10 * 50001 is 500010, above 500000, and 540 ms have passed since begin().
  call->target = 550001;
  turn(loop, 40ms);
  EXPECT_EQ(loop.last_rate(), 550001u);
  // Far more than 10 %, so time alone holds it back: 460 ms after the change at 540 ms, then
  // exactly 500 on the next turn.
  call->target = 700000;
  turn(loop, 460ms);  // within 500 ms of the change
  EXPECT_EQ(loop.last_rate(), 550001u);
  turn(loop, 40ms);
  EXPECT_EQ(loop.last_rate(), 700000u);
}

TEST_F(CaptureTest, KeyFramesOnRequestOnResumeAndFailuresDropTheEncoder) {
  CaptureLoop loop(call, false, clock);
  ASSERT_TRUE(loop.begin());
  EXPECT_TRUE(key(turn(loop)));
  EXPECT_FALSE(key(turn(loop, 41ms)));
  call->keyframe = true;
  EXPECT_TRUE(key(turn(loop, 41ms)));
  EXPECT_FALSE(call->keyframe);

  call->is_active = false;  // the peer stopped taking our video: only the preview goes on
  const size_t shown = local->count();
  EXPECT_TRUE(turn(loop, 41ms).empty());
  EXPECT_FALSE(loop.has_encoder());
  EXPECT_EQ(local->count(), shown + 1);
  call->is_active = true;
  EXPECT_TRUE(key(turn(loop, 41ms)));

  call->refuse_submit = true;  // a refused frame that is not a key frame
  EXPECT_FALSE(key(turn(loop, 41ms)));
  EXPECT_FALSE(loop.has_encoder());
  call->refuse_submit = false;
  EXPECT_TRUE(key(turn(loop, 41ms)));
}

TEST_F(CaptureTest, CameraSwitchesOncePerTurnAndNeedsASecondCamera) {
  use({testing::camera("Desk"), testing::camera("Door")});
  CaptureLoop loop(call, false, clock);
  ASSERT_TRUE(loop.begin());
  EXPECT_TRUE(key(turn(loop)));
  lock(LENS)->switches += 2;
  EXPECT_TRUE(key(turn(loop, 41ms)));  // a new camera, a new encoder
  EXPECT_EQ(count("open Door"), 1u);
  EXPECT_EQ(count("close Desk"), 1u);
  EXPECT_FALSE(key(turn(loop, 41ms)));
  EXPECT_EQ(count("open Door") + count("open Desk"), 2u);

  use({testing::camera("Only")});
  CaptureLoop alone(call, false, clock);
  ASSERT_TRUE(alone.begin());
  // LENS still holds the two switches from above, which begin() takes as seen; just this one
  // counts, and with one camera there is no next one.
  ++lock(LENS)->switches;
  turn(alone, 41ms);
  EXPECT_EQ(count("open Only"), 1u);
  EXPECT_EQ(count("close Only"), 0u);
}

TEST_F(CaptureTest, ACameraThatCannotOpenEndsTheLoop) {
  use({});
  CaptureLoop loop(call, false, clock);
  EXPECT_FALSE(loop.begin());
  // The flag is never set, so a capture_loop() that went on without a camera would hang the test.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  capture_loop(call, stop, false, clock);  // returns by itself
}

TEST_F(CaptureTest, HardwareZoomIsWrittenOnceAfterOpeningAndOnChange) {
  auto d = testing::camera("Zoom");
  d.controls[LensControl::Zoom] = {100, 500, 1, 100, false};
  use({d});
  CaptureLoop loop(call, false, clock);
  ASSERT_TRUE(loop.begin());
  // applied_zoom_ starts at -1, so the first turn writes the zoom; the second finds it unchanged.
  turn(loop);
  turn(loop, 41ms);
  EXPECT_EQ(count("set zoom 100"), 1u);
  lock(LENS)->zoom = 2.0f;
  turn(loop, 41ms);
  turn(loop, 41ms);
  const std::string want = "set zoom " + std::to_string(media::lens::hardware_zoom(2.0f, 100, 500));
  EXPECT_EQ(count(want), 1u);
  // With a zoom control the picture is the camera's own, not cut digitally.
  const auto last = local->got().back();
  // Pattern 3 is the fourth frame, counted from 0. Its luma must lie unchanged after the 20 header
  // bytes, for mirroring sets just a flag and moves no pixels.
  const auto frame = media::video::test_pattern(640, 480, 3);
  EXPECT_TRUE(std::equal(frame.y().begin(), frame.y().end(), last.begin() + 20));
}

TEST_F(CaptureTest, DigitalZoomOnlyAboveOneWithoutAZoomControl) {
  CaptureLoop loop(call, false, clock);
  ASSERT_TRUE(loop.begin());
  // With the call inactive a turn ends after the own picture, so pacing and encoding play no part.
  call->is_active = false;
  lock(LENS)->zoom = 1.0f;
  turn(loop);
  lock(LENS)->zoom = 4.0f;
  lock(LENS)->point_x = 0.25f;
  lock(LENS)->point_y = 0.75f;
  turn(loop);
  const auto got = local->got();
  ASSERT_EQ(got.size(), 2u);
  auto expect = [](uint32_t n, float zoom) {
    const auto nv12 = media::video::test_pattern(640, 480, n).to_nv12();
    const auto z = media::lens::zoom_nv12(nv12, 640, 480, zoom, 0.25f, 0.75f);
    const std::span<const uint8_t> all(z);
    return media::video::I420::from_nv12(640, 480, all.first(640 * 480), 640,
                                         all.subspan(640 * 480), 640);
  };
  for (uint32_t n : {0u, 1u}) {
    auto want = expect(n, n == 0 ? 1.0f : 4.0f);
    ASSERT_TRUE(want);
    EXPECT_EQ(got[n][17], 1);  // the own picture is mirrored
    EXPECT_TRUE(std::equal(want->data().begin(), want->data().end(), got[n].begin() + 20)) << n;
  }
}

TEST_F(CaptureTest, ManualFocusAutomaticFocusAndTaps) {
  auto d = testing::camera("Focus");
  d.controls[LensControl::Focus] = {0, 250, 5, 0, true};
  use({d});
  CaptureLoop loop(call, false, clock);
  ASSERT_TRUE(loop.begin());
  call->is_active = false;
  lock(LENS)->focus = 100;
  turn(loop);
  // The second turn finds the focus already set and must not write it again.
  turn(loop);
  EXPECT_EQ(count("set focus 100"), 1u);
  lock(LENS)->focus = std::nullopt;  // back to automatic
  turn(loop);
  EXPECT_EQ(count("auto focus"), 1u);
  ++lock(LENS)->taps;  // a tap in automatic mode starts a new run
  turn(loop);
  turn(loop);
  EXPECT_EQ(count("auto focus"), 2u);
}

}  // namespace
}  // namespace quindrel_desktop::video
