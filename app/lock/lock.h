// The app lock's commands: "app_lock_available" and "app_unlock".
#pragma once

#include "app/framework/app.h"

namespace quindrel_desktop::lock {

// Registers both commands on the application's dispatcher.
void register_commands(quindrel::app::framework::App& app);

}  // namespace quindrel_desktop::lock
