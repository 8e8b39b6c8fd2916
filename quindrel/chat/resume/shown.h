// How the page shows one of our own picture or file transfers; the transfer side of the
// messenger chooses it.
#pragma once

namespace quindrel::chat::resume {

enum class Shown { Moving, ConnectingDirect, Paused, WaitingDirect, DirectOff, Stopped, Failed };

}  // namespace quindrel::chat::resume
