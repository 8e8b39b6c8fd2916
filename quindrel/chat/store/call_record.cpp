/*
 * Maps each call direction to its stored word and back through one table indexed by the enum's
 * value, so both must keep the same order.
 */
#include "quindrel/chat/store/call_record.h"

#include <array>

namespace quindrel::chat::store {
namespace {
constexpr std::array<std::string_view, 3> kWords = {"MISSED", "RECEIVED", "DIALED"};
}

std::string_view word(Direction direction) { return kWords.at(static_cast<size_t>(direction)); }

std::optional<Direction> parse_direction(std::string_view text) {
  for (size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == text) return static_cast<Direction>(i);
  return std::nullopt;
}

}  // namespace quindrel::chat::store
