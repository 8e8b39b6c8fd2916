// The app lock's commands: "app_lock", "app_lock_available" and "app_unlock". The lock itself
// is the dispatcher's gate (app/commands), closed at the start when the setting is on.
#pragma once

#include "app/framework/app.h"

namespace quindrel_desktop::lock {

// Registers the three commands on the application's dispatcher.
void register_commands(quindrel_desktop::framework::App& app);

}  // namespace quindrel_desktop::lock
