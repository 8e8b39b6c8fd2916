// Closed to the tray, the program gives back the memory only its window used.
#pragma once

#include <chrono>

#include "app/framework/app.h"

namespace quindrel_desktop::background {

// How long after the window is gone the memory is given back: WebKit's teardown of the view
// and of its processes is over by then.
inline constexpr std::chrono::seconds kLightenAfter{3};

// Returns the heap's free memory to the system and has the kernel reclaim the read-only file
// pages of the program's libraries (WebKit's, GTK's, the GL driver's) that no other process
// maps, as a phone does for an app in the background; they are read in again when the window
// is made again. Any thread.
void release_memory();

// Main thread: release_memory `after` from now, if there is no window "main" then.
void lighten_soon(quindrel_desktop::framework::App& app, std::chrono::seconds after = kLightenAfter);

}  // namespace quindrel_desktop::background
