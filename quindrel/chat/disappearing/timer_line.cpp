/*
 * Builds the notice of a timer change, leaving all but kind and duration as the ChatLine
 * constructor sets them.
 */
#include "quindrel/chat/disappearing/timer_line.h"

#include <utility>

namespace quindrel::chat::disappearing {

line::ChatLine timer_line(std::string id, bool mine, int64_t seconds, int64_t at_ms) {
  line::ChatLine l(std::move(id), mine, std::string(), at_ms);
  l.kind = line::Kind::TIMER;
  l.duration = seconds;
  return l;
}

}  // namespace quindrel::chat::disappearing
