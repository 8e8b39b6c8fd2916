#include "app/background/unread.h"

#include <stdexcept>

#include <algorithm>
#include <memory>

#include "app/background/background.h"
#include "app/words/words.h"

namespace quindrel_desktop::background {

namespace {
constexpr uint8_t kRed[4] = {0xE5, 0x48, 0x4D, 0xFF};
constexpr uint8_t kWhite[4] = {0xFF, 0xFF, 0xFF, 0xFF};
}  // namespace

BadgeGeometry badge_geometry(uint32_t width, uint32_t height) {
  const float m = static_cast<float>(std::min(width, height));
  const float r = m * 0.22f;
  const float ring = r + std::max(r * 0.25f, 1.0f);
  return {r, ring, static_cast<float>(width) - r - 1.0f, r + 1.0f};
}

Image with_badge(Image icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != size_t{icon.width} * icon.height * 4)
    return icon;
  const auto g = badge_geometry(icon.width, icon.height);
  for (uint32_t y = 0; y < icon.height; ++y)
    for (uint32_t x = 0; x < icon.width; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - g.cx;
      const float dy = static_cast<float>(y) + 0.5f - g.cy;
      const float d = dx * dx + dy * dy;
      const uint8_t* c = d <= g.r * g.r ? kRed : d <= g.ring * g.ring ? kWhite : nullptr;
      if (c) std::copy(c, c + 4, icon.rgba.begin() + (size_t{y} * icon.width + x) * 4);
    }
  return icon;
}

std::string unread_tooltip(uint64_t n) {
  if (n == 0) return std::string(kTitle);
  return std::string(kTitle) + " \u00B7 " + words::t("desktop_tray_unread", std::to_string(n));
}

namespace {

// The last count and window presence painted; touched on the main thread only.
struct PollState {
  UnreadHooks hooks;
  std::optional<bool> present;  // none before the first pass
  uint64_t last = 0;
};

asio::awaitable<void> poll_loop(quindrel_desktop::handle::Handle& app,
                                std::shared_ptr<PollState> state) {
  for (;;) {
    uint64_t n = 0;
    if (app.settings().current().unread_badge && state->hooks.waiting) {
      try {
        n = state->hooks.waiting().value_or(0);
      } catch (const std::exception&) {
        n = 0;  // as a store error: the next pass tries again
      }
    }
    // The window is the main thread's, so the comparison happens there.
    app.post([state, n] {
      const bool present = state->hooks.window_exists && state->hooks.window_exists();
      if (state->present == present && state->last == n) return;
      state->present = present;
      state->last = n;
      if (state->hooks.refresh) state->hooks.refresh(n);
    });
    co_await app.runtime().sleep(kUnreadPass);
  }
}

}  // namespace

void watch_unread(quindrel_desktop::handle::Handle& app, UnreadHooks hooks) {
  auto state = std::make_shared<PollState>();
  state->hooks = std::move(hooks);
  app.runtime().spawn(poll_loop(app, std::move(state))).detach();
}

UnreadHooks unread_hooks(quindrel_desktop::framework::App& app,
                         std::function<std::optional<uint64_t>()> waiting) {
  if (!waiting) throw std::invalid_argument("the unread count has no reader");
  UnreadHooks h;
  h.waiting = std::move(waiting);
  h.window_exists = [&app] { return window_open(app); };
  h.refresh = [&app](uint64_t n) { refresh(app, n); };
  return h;
}

void refresh(quindrel_desktop::framework::App& app, uint64_t n) {
  auto items = app.state<TrayItems>();
  if (!items || !items->tray) return;
  items->tray->set_tooltip(unread_tooltip(n));
  auto shell = app.state<Shell>();
  if (!shell || shell->icon_rgba.size() != 32 * 32 * 4) return;
  Image icon{32, 32, {shell->icon_rgba.begin(), shell->icon_rgba.end()}};
  if (n > 0) icon = with_badge(std::move(icon));
  items->tray->set_icon(icon.width, icon.height, std::move(icon.rgba));
}

}  // namespace quindrel_desktop::background
