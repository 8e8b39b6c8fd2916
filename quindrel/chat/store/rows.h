// Turning result rows of the chat database into records. The file comes from outside: every
// column is read strictly by type (within the connection's value bound), and the first row
// that cannot be read fails the whole query.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quindrel/chat/disappearing/timer.h"
#include "quindrel/chat/line/chat_line.h"
#include "quindrel/chat/store/call_record.h"
#include "quindrel/chat/store/connection.h"

namespace quindrel::chat::store {

// A line with the conversation it belongs to.
struct ThreadLine {
  std::string thread;
  line::ChatLine line;
  friend bool operator==(const ThreadLine&, const ThreadLine&) = default;
};

// One line row of the current result row: the fifteen line columns "id, thread, mine, text,
// at_ms, at_us, kind, image, status, duration, progress, ack, ttl, expire_at, fwd". An unknown kind
// reads as TEXT, an unknown status as SENT.
Result<line::ChatLine> read_line(const Query& row);

// Each reader steps the query to its end.
Result<std::vector<line::ChatLine>> line_rows(Query& q);
Result<std::vector<ThreadLine>> thread_line_rows(Query& q);
Result<std::vector<std::string>> text_rows(Query& q);
// Rows of (id, peer, direction, at_us, duration); a row of an unknown direction is skipped.
Result<std::vector<CallRecord>> call_rows(Query& q);
// Rows of (thread, seconds, version); a key read twice keeps its last value.
Result<std::map<std::string, disappearing::Timer>> timer_rows(Query& q);
// Rows of (thread, count); a count below zero reads as zero.
Result<std::map<std::string, uint64_t>> unread_rows(Query& q);

}  // namespace quindrel::chat::store
