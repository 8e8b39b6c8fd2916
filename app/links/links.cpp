/*
 * Carries links from command lines and link events to the page. URLs from events and links from a
 * second launch meet in one hand-over, which asks for the window, fills the slot if no window
 * existed, and emits the link. The page empties the slot with a command. The slot is looked up
 * among the handle's managed states, so it has to be registered before the main loop runs.
 */
#include "app/links/links.h"

#include <fstream>
#include <iterator>

#include "app/background/background.h"

namespace quindrel_desktop::links {

std::shared_ptr<OpenedLink> OpenedLink::from_args(std::span<const std::string> args) {
  return std::make_shared<OpenedLink>(link_in(args));
}

std::shared_ptr<OpenedLink> OpenedLink::from_launch() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all;
  char buf[4096];
  // The last, short read fails but still reports its bytes through gcount; the next one gives 0
  // and ends the loop. The size is tested before each read, so up to one buffer more than
  // kMaxArgBytes may be held; `bounded` makes the exact cut later.
  while (all.size() <= kMaxArgBytes && in.read(buf, sizeof buf).gcount() > 0)
    all.append(buf, static_cast<size_t>(in.gcount()));
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    // Each argument ends in a NUL, so "a\0b\0" gives two arguments and no empty third. Without a
    // final NUL, substr takes the rest.
    args.push_back(all.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return from_args(args);
}

std::optional<std::string> OpenedLink::take() {
  std::lock_guard lock(mu_);
  auto out = std::move(link_);
  // A moved-from optional still holds a value, so without the reset a second take would return a
  // leftover string.
  link_.reset();
  return out;
}

void OpenedLink::keep(std::string link) {
  std::lock_guard lock(mu_);
  // Replaces a link not yet taken; the latest one wins.
  link_ = std::move(link);
}

Window main_window(quindrel_desktop::framework::App& app) {
  return {[&app] { background::show_soon(app); }, [&app] { return background::window_open(app); }};
}

namespace {
void hand_over(handle::Handle& app, const Window& w, std::string link) {
  // Asked before the window is requested, so the answer tells whether a page was there to hear the
  // event.
  const bool had_window = w.exists && w.exists();
  if (w.show_soon) w.show_soon();
  // The page the posted show makes has not subscribed yet: it takes the link instead.
  if (!had_window)
    if (auto slot = app.state<OpenedLink>()) slot->keep(link);
  (void)app.emit(kEvent, command::Json(std::move(link)));
}
}  // namespace

void opened_url(handle::Handle& app, const Window& w, std::string_view url) {
  hand_over(app, w, std::string(url));
}

void on_link(handle::Handle& app, const Window& w, const command::Json& payload) {
  if (!payload.is_array()) return;
  // The whole list is checked before the first link goes out, so one wrong element means nothing
  // is sent.
  for (const auto& u : payload)
    if (!u.is_string()) return;
  for (const auto& u : payload) opened_url(app, w, u.get<std::string>());
}

void second_launch(handle::Handle& app, const Window& w, std::span<const std::string> args) {
  if (auto link = link_in(args)) {
    hand_over(app, w, std::move(*link));
    return;
  }
  if (w.show_soon) w.show_soon();
}

void on_second_instance(handle::Handle& app, const Window& w, std::span<const std::string> args) {
  const auto a = bounded(args);
  // A lone plain link passes both steps and is emitted twice: first with its scheme in lower case,
  // then as given.
  if (auto url = scheme_url(a)) on_link(app, w, command::Json::array({*url}));
  second_launch(app, w, a);
}

command::Outcome take_opened_link(const command::Request&, handle::Handle& app) {
  auto slot = app.state<OpenedLink>();
  if (!slot) return command::Json(nullptr);
  if (auto link = slot->take()) return command::Json(std::move(*link));
  return command::Json(nullptr);
}

void register_commands(quindrel_desktop::commands::Dispatcher& d) {
  d.add({.name = "take_opened_link", .entry = command::SyncEntry(take_opened_link)});
}

}  // namespace quindrel_desktop::links
