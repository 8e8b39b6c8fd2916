// One entry of the call log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quindrel::chat::store {

enum class Direction : uint8_t { MISSED, RECEIVED, DIALED };

std::string_view word(Direction direction);
// Exact, case-sensitive; nothing for any other text.
std::optional<Direction> parse_direction(std::string_view text);

struct CallRecord {
  std::string id;    // the id of the call's line
  std::string peer;  // conversation key
  Direction direction = Direction::MISSED;
  int64_t at_us = 0;     // the call line's stamp
  int64_t duration = 0;  // seconds
  friend bool operator==(const CallRecord&, const CallRecord&) = default;
};

}  // namespace quindrel::chat::store
