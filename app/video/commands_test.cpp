/*
 * Drives the video commands through a real dispatcher and checks both the answers and the shared
 * state they leave behind. Each test sends named commands with JSON bodies and blocks on the
 * single answer. LENS, SCREENS and the current session live outside the fixture, so they have to
 * be put back between tests. Sessions run on a scripted call, and attached channels are recording
 * sinks looked up by id.
 */
#include "app/video/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "app/handle/recording_handle.h"
#include "app/video/session.h"
#include "app/video/test_support.h"
#include "tests/support/fake_clock.h"

namespace quindrel_desktop::video {
namespace {

using namespace std::chrono_literals;
using quindrel_desktop::commands::Json;
using quindrel_desktop::commands::Outcome;
using quindrel_desktop::commands::Incoming;
using quindrel_desktop::commands::Responder;

// Owns the runtime, the dispatcher and the sinks that stand behind the page's channel ids.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_commands(dispatcher);
    *lock(LENS) = Lens{};
    *lock(SCREENS) = std::nullopt;
  }
  void TearDown() override { *lock(SCREENS) = std::nullopt; }

  // Calls a command and waits for its one answer.
  Outcome run(std::string name, Json body = Json::object()) {
    Incoming c;
    c.name = std::move(name);
    c.window = "main";
    c.body = std::move(body);
    // Resolves a `__channel` id from the body to a sink of this test; an unknown id gives null.
    c.channels = [this](uint64_t id) -> std::shared_ptr<FrameSink> {
      auto it = sinks.find(id);
      return it == sinks.end() ? nullptr : it->second;
    };
    std::promise<Outcome> answer;
    auto got = answer.get_future();
    EXPECT_TRUE(dispatcher.dispatch(
        std::move(c), Responder("x", [&answer](Outcome o) { answer.set_value(std::move(o)); })));
    EXPECT_EQ(got.wait_for(5s), std::future_status::ready);
    return got.get();
  }
  // The -1 lies outside the zoom range, so a failed command cannot pass for a zoom value.
  float number(Outcome o) {
    EXPECT_TRUE(o);
    return o ? o->get<float>() : -1.0f;
  }

  // Declaration order matters: `app` is built on `rt` and `dispatcher` on `app`, and destruction
  // runs in reverse.
  quindrel::runtime::Runtime rt{{.workers = 2, .blocking = 1}};
  quindrel_desktop::handle::RecordingHandle app{rt};
  quindrel_desktop::commands::Dispatcher dispatcher{app};
  std::map<uint64_t, std::shared_ptr<testing::RecordingSink>> sinks;
};

TEST_F(CommandsTest, WithoutACallTheSessionCommandsSayNoCallAndTheLensStillWorks) {
  // A session left over from another test would make the "no call" answers below meaningless.
  ASSERT_EQ(current(), nullptr);
  for (auto [name, body] : {std::pair{"video_camera", Json{{"on", true}}},
                            std::pair{"video_answer", Json{{"accept", true}}}}) {
    auto r = run(name, body);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "no call");
  }
  EXPECT_EQ(run("video_state"), Json(nullptr));
  EXPECT_EQ(run("video_focus", {{"value", 40}}), Json(nullptr));
  EXPECT_EQ(lock(LENS)->focus, 40);
  // A JSON null clears the focus value instead of being rejected as a missing number.
  EXPECT_TRUE(run("video_focus", {{"value", nullptr}}));
  EXPECT_EQ(lock(LENS)->focus, std::nullopt);
  EXPECT_TRUE(run("video_switch_camera"));
  EXPECT_EQ(lock(LENS)->switches, 1u);
}

TEST_F(CommandsTest, SessionCommandsReachTheCurrentSession) {
  nq::testing::FakeClock clock;
  auto call = std::make_shared<testing::FakeCall>();
  // With `capable` false no receive thread starts and video is never possible, so the button reads
  // "hidden" whatever the peer's flags are.
  Guard g(Session::start(call, "host a -> host b", false, {.clock = &clock, .capable = false}));
  call->refuse_answer = true;
  auto r = run("video_answer", {{"accept", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not valid in this state");
  EXPECT_EQ(run("video_camera", {{"on", true}}), Json(nullptr));  // not possible: no failure
  const auto st = run("video_state");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["button"], "hidden");
  EXPECT_EQ((*st)["camera"], false);
  call->throw_on_sending = true;  // the job itself fails: its own text comes back
  auto broke = run("video_camera", {{"on", false}});
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error(), "the call object broke");
  // The guard's destructor calls end(), which calls set_sending(false) again; a throw from there
  // would leave a destructor and terminate the test program.
  call->throw_on_sending = false;
}

TEST_F(CommandsTest, ZoomStepsWheelAndFocusPoint) {
  // Starts from the zoom of 1 that SetUp restored.
  std::vector<float> steps;
  for (int i = 0; i < 3; ++i) steps.push_back(number(run("video_zoom_step")));
  EXPECT_EQ(steps, (std::vector<float>{2.0f, 4.0f, 1.0f}));

  lock(LENS)->zoom = 1.3f;
  EXPECT_EQ(number(run("video_zoom_step")), 2.0f);
  lock(LENS)->zoom = 3.0f;
  EXPECT_EQ(number(run("video_zoom_step")), 4.0f);
  // Both coordinates lie outside 0 to 1 and are clamped to the nearer edge.
  EXPECT_TRUE(run("video_focus_at", {{"x", -0.5}, {"y", 2.0}}));
  {
    auto lens = lock(LENS);
    EXPECT_EQ(lens->point_x, 0.0f);
    EXPECT_EQ(lens->point_y, 1.0f);
    EXPECT_EQ(lens->taps, 1u);
  }
  // No notches keep the zoom at 4, and thirty more cannot push it past the upper limit.
  EXPECT_EQ(number(run("video_zoom_wheel", {{"notches", 0}})), 4.0f);
  EXPECT_EQ(number(run("video_zoom_wheel", {{"notches", 30}})), 4.0f);
  EXPECT_EQ(lock(LENS)->point_x, 0.0f);             // the wheel leaves the point alone
  EXPECT_EQ(number(run("video_zoom_step")), 1.0f);  // back to 1: the point is centred again
  EXPECT_EQ(lock(LENS)->point_x, 0.5f);
  EXPECT_EQ(lock(LENS)->point_y, 0.5f);
  // Two notches up from 1 multiply by 1.1 twice: 1.1 * 1.1 = 1.21. Nine down would fall below 1
  // and stop there.
  EXPECT_NEAR(number(run("video_zoom_wheel", {{"notches", 2}})), 1.21f, 1e-5);
  EXPECT_EQ(number(run("video_zoom_wheel", {{"notches", -9}})), 1.0f);
}

TEST_F(CommandsTest, AttachingTwiceSendsOnlyToTheSecondPair) {
  // Ids 1 and 2 form the first pair, 3 and 4 the second.
  for (uint64_t id = 1; id <= 4; ++id) sinks[id] = std::make_shared<testing::RecordingSink>(id);
  auto ids = [](uint64_t r, uint64_t l) {
    return Json{{"remote", {{"__channel", r}}}, {"local", {{"__channel", l}}}};
  };
  EXPECT_TRUE(run("video_attach", ids(1, 2)));
  EXPECT_TRUE(run("video_attach", ids(3, 4)));
  const std::vector<uint8_t> frame(26, 7);
  // True goes to the remote channel and false to the local one, so each sink of the second pair
  // gets exactly one frame.
  show(true, frame);
  show(false, frame);
  EXPECT_EQ(sinks[1]->count() + sinks[2]->count(), 0u);
  EXPECT_EQ(sinks[3]->got(), std::vector<std::vector<uint8_t>>{frame});
  EXPECT_EQ(sinks[4]->got(), std::vector<std::vector<uint8_t>>{frame});
}

}  // namespace
}  // namespace quindrel_desktop::video
