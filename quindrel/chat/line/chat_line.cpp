/*
 * Turns message kinds and statuses into their stored words and back, scales milliseconds to
 * microseconds, and decides what survives when a line arrives twice. Both word tables are indexed
 * by the enumerator's value, so one table serves both directions and its order must follow the
 * enum.
 */
#include "quindrel/chat/line/chat_line.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace quindrel::chat::line {
namespace {

constexpr std::array<std::string_view, 6> kKindWords = {"TEXT", "IMAGE",    "CALL",
                                                        "FILE", "LOCATION", "TIMER"};
constexpr std::array<std::string_view, 5> kStatusWords = {"SENDING", "SENT", "DELIVERED", "READ",
                                                          "FAILED"};

// The smaller positive value wins; a value of 0 or less yields to the other.
int64_t shorter(int64_t stored, int64_t incoming) {
  if (stored <= 0) return incoming;
  if (incoming <= 0) return stored;
  return std::min(stored, incoming);
}

}  // namespace

// A value outside the enum throws std::out_of_range instead of reading past the table.
std::string_view word(Kind kind) { return kKindWords.at(static_cast<size_t>(kind)); }
std::string_view word(Status status) { return kStatusWords.at(static_cast<size_t>(status)); }

std::optional<Kind> parse_kind(std::string_view text) {
  for (size_t i = 0; i < kKindWords.size(); ++i)
    if (kKindWords[i] == text) return static_cast<Kind>(i);
  return std::nullopt;
}

std::optional<Status> parse_status(std::string_view text) {
  for (size_t i = 0; i < kStatusWords.size(); ++i)
    if (kStatusWords[i] == text) return static_cast<Status>(i);
  return std::nullopt;
}

int64_t micros_of(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Dividing the limit keeps the check itself from overflowing: 9223372036854775 ms still
  // multiplies, one more returns the maximum.
  if (ms > kMax / 1000) return kMax;
  if (ms < kMin / 1000) return kMin;
  return ms * 1000;
}

ChatLine merge(const std::optional<ChatLine>& stored, ChatLine incoming) {
  if (!stored) return incoming;
  // Stored 300 against incoming 30 keeps 30, and so does stored 30 against incoming 0.
  incoming.ttl = shorter(stored->ttl, incoming.ttl);
  incoming.expire_at = shorter(stored->expire_at, incoming.expire_at);
  return incoming;
}

}  // namespace quindrel::chat::line
