/*
 * Turns a call into a CALL line in the peer's conversation, a call-log row and an event for the
 * callback. The first overload only wraps the shared history as a lock function; the second does
 * the work. It writes the history first, because the row and the event are both built from the
 * line that came back.
 */
#include "quindrel/calls/service/record.h"

#include <algorithm>
#include <string>

#include "quindrel/chat/envelope/envelope.h"

namespace quindrel::calls::service {

chat::store::Direction direction_of(std::string_view text, bool mine) {
  using chat::store::Direction;
  if (mine) return Direction::DIALED;
  if (text == why::kCall || text == why::kDropped) return Direction::RECEIVED;
  return Direction::MISSED;
}

std::optional<chat::line::ChatLine> record(chat::history::SharedHistory& history,
                                           const Callback& callback, std::string_view key,
                                           std::string_view text, bool mine,
                                           std::chrono::seconds duration, bool missed,
                                           const WallMs& wall) {
  return record([&history] { return history.lock(); }, callback, key, text, mine, duration,
                missed, wall);
}

std::optional<chat::line::ChatLine> record(const LockHistory& lock, const Callback& callback,
                                           std::string_view key, std::string_view text, bool mine,
                                           std::chrono::seconds duration, bool missed,
                                           const WallMs& wall) {
  chat::line::ChatLine line(chat::envelope::new_id(), mine, std::string(text),
                            std::max<int64_t>(wall(), 0));
  line.kind = chat::line::Kind::CALL;
  line.duration = duration.count();
  std::optional<chat::line::ChatLine> stored;
  {
    // The guard ends with this block, so the callback below may take the history's mutex itself
    // without deadlock.
    auto h = lock();
    auto r = h->record(key, std::move(line), missed);
    if (!r || !*r) return std::nullopt;
    // `line` was moved into the history, so the row and the event read this copy, which carries
    // the id and stamp as stored.
    stored = std::move((*r)->line);
    // The call log is a view beside the conversation; a failed row costs only that row.
    (void)h->store().insert_call(chat::store::CallRecord{
        stored->id, std::string(key), direction_of(text, mine), stored->at_us, duration.count()});
  }
  if (callback) callback(CallEvent{CallEvent::Line{std::string(key), *stored, missed}});
  return stored;
}

}  // namespace quindrel::calls::service
