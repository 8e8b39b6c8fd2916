// The program's start: the context (configuration, page, icon) built once on a thread of
// its own with an 8 MiB stack, then the application with its main window.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "app/desktop/config.h"
#include "app/desktop/engine.h"
#include "app/framework/app.h"
#include "app/protocol/assets.h"

namespace quindrel_desktop::run {

struct Context {
  config::Package package = config::kPackage;
  const quindrel_desktop::protocol::AssetSet* assets = nullptr;
  std::span<const uint8_t> window_icon;  // 32 x 32 RGBA, every pixel opaque
  std::string policy;                    // of "/index.html"
};

// Builds the context from the embedded page; called once per process.
Context inner(const quindrel_desktop::protocol::AssetSet& assets, std::span<const uint8_t> icon);

// Runs `f` on a thread with an 8 MiB stack and waits for it.
void on_context_thread(const std::function<void()>& f);

// What a start may be given besides the application; the program gives nothing.
struct Wiring {
  chats::Seams seams;            // the engine's servers and devices (a test host's own)
  std::function<void()> restart;  // the shell's restart; unset: restart()
};

// The application's state and every command's handler, as the program registers them: the
// settings, the engine (made, not started), the shell's window, tray and notification
// parts. Throws when a part cannot be made. Before the loop runs.
Engine wire(quindrel_desktop::framework::App& app, std::span<const uint8_t> window_icon,
            Wiring w = {});

// The program: the context, the application, the main window showing the page. A second
// launch hands its arguments to the running instance and returns 0.
int run(int argc, char** argv);
// Replaces the process by a fresh run with the original arguments, after giving up the
// single-instance name; when that cannot be done the name is taken back and it throws
// std::runtime_error with the reason.
void restart();

}  // namespace quindrel_desktop::run
