// The framework's own commands ("plugin:" plug-in "|" command) the page may call: only
// those the page uses, only from the window "main" showing the program's own page.
#pragma once

#include <string_view>

namespace quindrel_desktop::protocol {

inline constexpr std::string_view kFrameworkPrefix = "plugin:";
inline constexpr std::string_view kMainWindow = "main";

inline constexpr std::string_view kAllowedFrameworkCommands[] = {
    "plugin:window|set_fullscreen",
    "plugin:notification|is_permission_granted",
    "plugin:notification|request_permission",
    "plugin:notification|notify",
};

inline bool is_framework_command(std::string_view name) {
  return name.substr(0, kFrameworkPrefix.size()) == kFrameworkPrefix;
}

inline bool framework_command_allowed(std::string_view name, std::string_view window,
                                      bool own_origin) {
  if (!own_origin || window != kMainWindow) return false;
  for (std::string_view a : kAllowedFrameworkCommands)
    if (a == name) return true;
  return false;
}

// The page's capture requests: the camera alone, for the program's own page in the window
// "main". A request that also wants the microphone is refused whole.
inline bool capture_allowed(bool video, bool audio, std::string_view window, bool own_origin) {
  return video && !audio && own_origin && window == kMainWindow;
}

}  // namespace quindrel_desktop::protocol
