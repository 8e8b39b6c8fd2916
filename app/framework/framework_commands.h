// The framework's own commands ("plugin:…"): taken only where the permission table allows,
// each run on the main thread with the calling window. Internal to app/framework.
#pragma once

#include <map>
#include <string>

#include "app/commands/dispatcher.h"
#include "app/framework/app.h"

namespace quindrel_desktop::framework {

using FrameworkCommands = std::map<std::string, FrameworkHandler, std::less<>>;

// Answers the call `name` of window `w` through `responder`.
void run_framework_command(const FrameworkCommands& handlers, const std::string& name,
                           commands::Incoming call, Window& w, bool own_origin,
                           commands::Responder& responder);

}  // namespace quindrel_desktop::framework
