// How many conversations wait, shown without the page: the tray's tooltip and a red dot on
// the tray icon. A task on the runtime reads the count every 2 s and the main thread
// repaints only when the count or the main window's presence changed. Linux desktops have
// no taskbar overlay, so there is none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/framework/app.h"
#include "app/handle/handle.h"

namespace quindrel_desktop::background {

inline constexpr std::chrono::seconds kUnreadPass{2};

// RGBA, rows from the top.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

struct BadgeGeometry {
  float r, ring, cx, cy;  // disc radius, outer ring radius, centre
};
BadgeGeometry badge_geometry(uint32_t width, uint32_t height);
// A copy of `icon` with the red dot and its white ring in the top-right corner; an empty
// image is returned unchanged.
Image with_badge(Image icon);
// "Quindrel", or "Quindrel · " and the unread text for n > 0.
std::string unread_tooltip(uint64_t n);

// What the watcher reads and repaints. `waiting` is the engine wiring's: the number of
// conversations with unread lines (History::waiting under the history lock), none on a
// store error. The other two run on the main thread.
struct UnreadHooks {
  std::function<std::optional<uint64_t>()> waiting;
  std::function<bool()> window_exists;
  std::function<void(uint64_t n)> refresh;
};

// Starts the detached poll on the runtime; once per engine start.
void watch_unread(quindrel_desktop::handle::Handle& app, UnreadHooks hooks);
// The hooks of the program: the window "main" and refresh of the tray; an empty `waiting`
// throws std::invalid_argument.
UnreadHooks unread_hooks(quindrel_desktop::framework::App& app,
                         std::function<std::optional<uint64_t>()> waiting);
// Main thread: the tooltip and icon of the tray for count n.
void refresh(quindrel_desktop::framework::App& app, uint64_t n);

}  // namespace quindrel_desktop::background
