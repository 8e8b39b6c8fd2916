// The page's video commands: attaching the two frame channels, polling the state, the
// camera switch and the answer to the peer (on the blocking pool), and the lens.
#pragma once

#include "app/commands/dispatcher.h"

namespace quindrel_desktop::video {

// Registers the nine video commands, all asynchronous.
void add_commands(quindrel_desktop::commands::Dispatcher& dispatcher);

}  // namespace quindrel_desktop::video
