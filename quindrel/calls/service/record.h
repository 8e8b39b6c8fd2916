// A call leaves a CALL line in the conversation and a row in the call log, under one id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "quindrel/calls/service/event.h"
#include "quindrel/chat/history/shared_history.h"
#include "quindrel/chat/line/chat_line.h"
#include "quindrel/chat/store/call_record.h"

namespace quindrel::calls::service {

using Callback = std::function<void(CallEvent)>;
using WallMs = std::function<int64_t()>;
// Takes the history's mutex.
using LockHistory = std::function<chat::history::SharedHistory::Guard()>;

// The call log's direction of a recorded text: DIALED for our own lines; RECEIVED for a call
// that was up ("Call", "Call dropped"); MISSED otherwise.
chat::store::Direction direction_of(std::string_view text, bool mine);

// Records the line (counted as unread when `missed`), then the call-log row with the line's
// id and stored stamp, and hands CallEvent::Line to `callback` once the history's mutex is
// released. A history write that fails or is ignored leaves no row and no event; a failing
// row is not reported. Gives the stored line.
// Blocking (database): call on the blocking pool, with none of the service's locks held.
std::optional<chat::line::ChatLine> record(chat::history::SharedHistory& history,
                                           const Callback& callback, std::string_view key,
                                           std::string_view text, bool mine,
                                           std::chrono::seconds duration, bool missed,
                                           const WallMs& wall);
std::optional<chat::line::ChatLine> record(const LockHistory& lock, const Callback& callback,
                                           std::string_view key, std::string_view text, bool mine,
                                           std::chrono::seconds duration, bool missed,
                                           const WallMs& wall);

}  // namespace quindrel::calls::service
