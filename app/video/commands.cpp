/*
 * Answers the page's video commands by acting on the current call's session or on the shared lens
 * and screen state. Answering a request and switching the camera need a session and run on the
 * blocking pool, because they may start or join a thread; an exception there comes back as error
 * text. Polling the state without a call gives null, not an error. The remaining handlers work on
 * LENS or SCREENS under their locks, so they need no call.
 */
#include "app/video/commands.h"

#include <exception>

#include "app/video/session.h"
#include "media/lens/lens.h"

namespace quindrel_desktop::video {

namespace {

namespace command = quindrel_desktop::commands;
using command::Json;
using command::Outcome;
using Req = std::shared_ptr<const command::Request>;
using quindrel_desktop::handle::Handle;

constexpr float kLowest = 1.0f;
constexpr float kHighest = media::lens::kMaxZoom;

// NaN to 0, like the saturating conversion.
float unit(float v) {
  // Comparisons with NaN are false, so the negated test catches NaN together with the negatives;
  // `v < 0.0f` would let it through.
  if (!(v >= 0.0f)) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

// Rethrows to recover the exception's type. `e` must not be null, which the callers check first.
std::string what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "the job failed";
  }
}

NQ_ARGS(CameraOn, (bool, on));
NQ_ARGS(Answering, (bool, accept));
NQ_ARGS(Attached, (std::shared_ptr<command::ByteChannel>, remote),
        (std::shared_ptr<command::ByteChannel>, local));
NQ_ARGS(Focus, (std::optional<int32_t>, value));
NQ_ARGS(Point, (float, x), (float, y));
NQ_ARGS(Wheel, (float, notches));

asio::awaitable<Outcome> camera(const CameraOn& a, Req, Handle& app) {
  auto s = current();
  if (!s) co_return std::unexpected(command::text("no call"));
  // `s` stays in the coroutine's frame across the await, so the raw pointer remains valid while
  // the job runs.
  Session* session = s.get();
  const bool on = a.on;
  std::exception_ptr failed;
  try {
    co_await app.runtime().blocking([session, on] { session->set_camera(on); });
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return std::unexpected(command::text(what(failed)));
  co_return Json(nullptr);
}

asio::awaitable<Outcome> answer(const Answering& a, Req, Handle& app) {
  auto s = current();
  if (!s) co_return std::unexpected(command::text("no call"));
  Session* session = s.get();
  const bool accept = a.accept;
  std::exception_ptr failed;
  std::optional<Status> result;
  try {
    result = co_await app.runtime().blocking([session, accept] { return session->answer(accept); });
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return std::unexpected(command::text(what(failed)));
  // With `failed` empty the job returned, so `result` is set. This branch is the call's own
  // refusal, which arrives as a value and not as an exception.
  if (!*result) co_return std::unexpected(command::text(result->error().display()));
  co_return Json(nullptr);
}

// Replaces both channels in one assignment, so a second attach cuts off the first pair.
asio::awaitable<Outcome> attach(const Attached& a, Req, Handle&) {
  *lock(SCREENS) = Screens{a.remote, a.local};
  co_return Json(nullptr);
}

asio::awaitable<Outcome> state(Req, Handle&) {
  auto s = current();
  if (!s) co_return Json(nullptr);
  co_return to_json(s->state());
}

asio::awaitable<Outcome> focus(const Focus& a, Req, Handle&) {
  lock(LENS)->focus = a.value;
  co_return Json(nullptr);
}

asio::awaitable<Outcome> focus_at(const Point& a, Req, Handle&) {
  auto lens = lock(LENS);
  lens->point_x = unit(a.x);
  lens->point_y = unit(a.y);
  // Rises even when the new point equals the old one.
  ++lens->taps;
  co_return Json(nullptr);
}

asio::awaitable<Outcome> switch_camera(Req, Handle&) {
  ++lock(LENS)->switches;
  co_return Json(nullptr);
}

asio::awaitable<Outcome> zoom_step(Req, Handle&) {
  float zoom;
  {
    auto lens = lock(LENS);
    // Repeated steps from 1 give 2, 4 and then 1 again; 1.3 goes to 2, and 3 goes to 4.
    lens->zoom = media::lens::next_zoom_step(lens->zoom, kLowest, kHighest);
    // A step that lands on 1 centres the point again; the wheel leaves the point alone even there.
    if (lens->zoom <= 1.0f) lens->point_x = lens->point_y = 0.5f;
    zoom = lens->zoom;
  }
  co_return Json(zoom);
}

asio::awaitable<Outcome> zoom_wheel(const Wheel& a, Req, Handle&) {
  float zoom;
  {
    auto lens = lock(LENS);
    lens->zoom = media::lens::wheel_zoom(lens->zoom, a.notches, kLowest, kHighest);
    zoom = lens->zoom;
  }
  co_return Json(zoom);
}

}  // namespace

// Handlers with arguments are wrapped by command::async, those without by AsyncEntry. Each one is
// registered to run while locked.
void add_commands(quindrel_desktop::commands::Dispatcher& d) {
  d.add({.name = "video_answer", .while_locked = true, .entry = command::async(&answer)});
  d.add({.name = "video_attach", .while_locked = true, .entry = command::async(&attach)});
  d.add({.name = "video_camera", .while_locked = true, .entry = command::async(&camera)});
  d.add({.name = "video_focus", .while_locked = true, .entry = command::async(&focus)});
  d.add({.name = "video_focus_at", .while_locked = true, .entry = command::async(&focus_at)});
  d.add({.name = "video_state", .while_locked = true, .entry = command::AsyncEntry(state)});
  d.add({.name = "video_switch_camera",
         .while_locked = true,
         .entry = command::AsyncEntry(switch_camera)});
  d.add({.name = "video_zoom_step", .while_locked = true, .entry = command::AsyncEntry(zoom_step)});
  d.add({.name = "video_zoom_wheel", .while_locked = true, .entry = command::async(&zoom_wheel)});
}

}  // namespace quindrel_desktop::video
