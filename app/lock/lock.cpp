#include "app/lock/lock.h"

#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "app/lock/platform.h"

namespace quindrel_desktop::lock {
namespace {

namespace fw = quindrel_desktop::framework;
namespace command = quindrel_desktop::commands;
using command::Json;
using command::Outcome;

Post poster(fw::App& app) {
  return [&app](std::function<void()> f) { app.post(std::move(f)); };
}

NQ_ARGS(Reason, (std::string, reason));

struct Unlock {
  Post post;
  std::string window;
  std::string reason;
  fw::App* app;
};

Result<bool> unlock_job(const Unlock& u) {
  // The calling window's handle first: a window that is gone fails with the framework's text.
  auto found = on_main<Result<GtkWindow*>>(u.post, [&u]() -> Result<GtkWindow*> {
    fw::Window* w = u.app->window(u.window);
    if (!w) return nq::util::fail(Failure::NoWindow, "the window \"" + u.window + "\" is not open");
    return platform::handle(*w);
  });
  if (!found) return nq::util::fail(Failure::Ended, "the main loop has ended");
  if (!*found) return std::unexpected(found->error());
  // Looked up again when the dialog opens: the window may have gone meanwhile.
  auto parent = [&u]() -> GtkWindow* {
    fw::Window* w = u.app->window(u.window);
    if (!w) return nullptr;
    auto h = platform::handle(*w);
    return h ? *h : nullptr;
  };
  return platform::verify(u.post, parent, u.reason);
}

// The start's answer, asked of PAM as the program starts: loading the service's modules
// holds up the main loop for tens of milliseconds, which at the page's first ask fell on its
// first frame. Later asks (another page load, the Settings screen) ask PAM again.
struct FirstAnswer {
  std::shared_future<bool> answer;
  std::atomic<bool> taken = false;
};

std::shared_ptr<FirstAnswer> ask_early() {
  // Without a display yet the first ask finds out, as every later one does.
  if (!gdk_display_get_default()) return nullptr;
  auto first = std::make_shared<FirstAnswer>();
  auto promise = std::make_shared<std::promise<bool>>();
  first->answer = promise->get_future().share();
  try {
    std::thread([promise] { promise->set_value(platform::available(true)); }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return first;
}

}  // namespace

void register_commands(fw::App& app) {
  auto& d = app.dispatcher();
  // Locked from the start when the setting is on, before the page has asked anything: the
  // page's own cover is not what keeps the data.
  if (app.settings().current().app_lock) d.lock_gate().close();
  // The page's cover came down (its away time passed): the dispatcher closes its gate.
  d.add(
      {.name = "app_lock",
       .while_locked = true,
       .entry = command::SyncEntry([](const command::Request&, quindrel_desktop::handle::Handle&) {
         return Outcome(Json(true));
       })});
  d.add({.name = "app_lock_available",
         .while_locked = true,
         .entry = command::AsyncEntry(
             [&app, first = ask_early()](
                 std::shared_ptr<const command::Request>,
                 quindrel_desktop::handle::Handle&) -> asio::awaitable<Outcome> {
               const Post post = poster(app);
               const Post* p = &post;
               bool ok = false;
               try {
                 if (first && !first->taken.exchange(true)) {
                   const FirstAnswer* f = first.get();
                   co_return Json(co_await app.runtime().blocking([f] { return f->answer.get(); }));
                 }
                 ok = co_await app.runtime().blocking([p] {
                   auto display =
                       on_main<bool>(*p, [] { return gdk_display_get_default() != nullptr; });
                   return platform::available(display.value_or(false));
                 });
               } catch (...) {
                 ok = false;  // a failed job answers false
               }
               co_return Json(ok);
             })});
  d.add({.name = "app_unlock",
         .while_locked = true,
         .entry =
             command::async([&app](const Reason& a, std::shared_ptr<const command::Request> r,
                                   quindrel_desktop::handle::Handle&) -> asio::awaitable<Outcome> {
               const Unlock u{poster(app), r->window, a.reason, &app};
               const Unlock* up = &u;
               Result<bool> got = false;
               try {
                 got = co_await app.runtime().blocking([up] { return unlock_job(*up); });
               } catch (const std::exception& e) {
                 co_return std::unexpected(
                     command::text(std::string("the blocking job failed: ") + e.what()));
               }
               if (!got) co_return std::unexpected(command::text(got.error().detail));
               co_return Json(*got);
             })});
}

}  // namespace quindrel_desktop::lock
