// The line that records a change of a conversation's timer.
#pragma once

#include <cstdint>
#include <string>

#include "quindrel/chat/line/chat_line.h"

namespace quindrel::chat::disappearing {

// A TIMER line with empty text and `duration` = the new seconds; the notice itself never
// disappears (ttl 0, no countdown) and is unstamped until the history stores it.
line::ChatLine timer_line(std::string id, bool mine, int64_t seconds, int64_t at_ms);

}  // namespace quindrel::chat::disappearing
