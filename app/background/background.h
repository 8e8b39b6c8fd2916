// The program's one window "main" and its tray icon: open, raise and make the window again,
// the tray with "open" and "quit", and the window commands.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/background/tray.h"
#include "app/framework/app.h"

namespace quindrel_desktop::background {

namespace fw = quindrel_desktop::framework;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTitle = "Quindrel";  // never translated
inline constexpr int kWidth = 960, kHeight = 680;
inline constexpr int kMinWidth = 360, kMinHeight = 480;

// What the shell keeps for the run, registered before the loop starts (prepare). Thread
// model: main thread, except the hooks' setting before the loop.
// What became of the main window: shown, hidden (closed to the tray, its page kept), or gone
// with its page.
enum class WindowSeen { Shown, Hidden, Gone };

struct Shell {
  std::span<const uint8_t> icon_rgba;  // the default window icon, or empty
  // Hangs up a running call before the program ends; the engine wiring fills it in.
  std::function<void()> hang_up;
  // Told of every change of the main window's WindowSeen; the engine wiring fills it in.
  std::function<void(WindowSeen)> seen;
  // Given every new window "main" (the web-view watchdog's subscription).
  std::function<void(fw::App&, fw::Window&)> watch;
  std::unique_ptr<Tray> tray;
  bool remaking = false;  // the watchdog's destroy, which must not quit
};

// The two menu items, kept so "window_language" can retitle them. Thread model: main thread.
struct TrayItems {
  Tray* tray = nullptr;  // null until `tray` succeeded
  std::string open = "open", quit = "quit";
};

// Registers Shell and TrayItems; call before the loop starts.
std::shared_ptr<Shell> prepare(fw::App& app, std::span<const uint8_t> icon_rgba);

// Main thread only: restores, shows and focuses the window, or makes it.
void show(fw::App& app);
// Any thread: posts show and returns.
void show_soon(fw::App& app);
bool window_open(fw::App& app);
// Whether an argument is exactly "--hidden".
bool hidden_start(std::span<const std::string> args);
bool hidden_start(int argc, char** argv);

// Builds the tray and its menu; fails only when it cannot be exported on the session bus.
Result<void> tray(fw::App& app);
// The command "window_language": a known code becomes the native language and retitles the
// tray; anything else changes nothing.
void window_language(fw::App& app, std::string_view lang);

// The watchdog's whole path: the window "main" destroyed, then made again by show.
void remake(fw::App& app);

// Ends the program with 0 at once, hanging up a running call first.
void quit(fw::App& app);

// The window commands: "window_language" and "plugin:window|set_fullscreen".
// The answer of "desktop_shell": {"trayHost": whether a tray host took the icon, so that
// closing the window keeps the program; "startAtLogin": "available", or "buildTree" for a
// program run from its build folder, which is not registered}.
quindrel_desktop::commands::Json shell_json(bool tray_host, bool from_build_tree);
void register_commands(fw::App& app);

}  // namespace quindrel_desktop::background
