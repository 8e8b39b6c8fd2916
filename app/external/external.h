// Opening links, files and folders in the handler the desktop has for them (GIO's default
// application for a URL's scheme or a file's content type), and the utility commands.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/dispatcher.h"

namespace quindrel_desktop::external {

// The desktop entries of a sound settings panel, in the order they are tried.
inline constexpr std::string_view kSoundPanels[] = {
    "gnome-sound-panel.desktop", "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop"};

// Opens an https, http or mailto URL, or an absolute file or folder path. True only when a
// handler was found and started: none registered, another scheme, a relative path or a failed
// launch give false. The handler runs without a shell, its standard streams on /dev/null, and
// is never left a zombie. Any thread.
bool open(std::string_view target);

// The desktop's sound settings, when a panel for them is installed.
bool open_sound_settings();

// The answer of "core_info", which needs no engine.
quindrel_desktop::commands::Json core_info(const std::string& version);

// "core_info" ({"apiVersion", "crypto", "version"}) and "open_sound_settings".
void register_commands(quindrel_desktop::commands::Dispatcher& d, std::string version);

}  // namespace quindrel_desktop::external
