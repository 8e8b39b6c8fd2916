// One item of a conversation. The conversation key is not part of the line: it travels
// beside it (the `thread` column of the database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quindrel::chat::line {

// The order is fixed: it is the stored byte value.
enum class Kind : uint8_t { TEXT, IMAGE, CALL, FILE, LOCATION, TIMER };

// SENDING < SENT < DELIVERED < READ rise in that order; FAILED stands apart.
enum class Status : uint8_t { SENDING, SENT, DELIVERED, READ, FAILED };

// The stored and shown words.
std::string_view word(Kind kind);
std::string_view word(Status status);

// Exact, case-sensitive match of the whole text; nothing for any other text.
std::optional<Kind> parse_kind(std::string_view text);
std::optional<Status> parse_status(std::string_view text);

struct ChatLine {
  std::string id;
  bool mine = false;
  std::string text;
  int64_t at_ms = 0;
  // 0 until the history stamps the line when it stores it.
  int64_t at_us = 0;
  Kind kind = Kind::TEXT;
  std::optional<std::string> image;
  Status status = Status::SENT;
  // Seconds: a call's length, or a timer notice's new value.
  int64_t duration = 0;
  // 1.0 on lines without an attachment.
  float progress = 1.0f;
  bool ack = false;
  // Seconds; 0 or less: the line does not disappear.
  int64_t ttl = 0;
  // Wall-clock milliseconds of deletion; 0: no countdown runs.
  int64_t expire_at = 0;
  bool fwd = false;

  ChatLine() = default;
  ChatLine(std::string id, bool mine, std::string text, int64_t at_ms)
      : id(std::move(id)), mine(mine), text(std::move(text)), at_ms(at_ms) {}

  // Field by field; a progress that is not a number never equals anything.
  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

// Milliseconds as microseconds, saturated so a broken clock cannot overflow the arithmetic.
int64_t micros_of(int64_t ms);
// Where a line stands in the order: `at_us`, or `at_ms` x 1000 while unassigned.
inline int64_t stamp_of(const ChatLine& l) { return l.at_us != 0 ? l.at_us : micros_of(l.at_ms); }

// The copy to keep when a line arrives whose id is already stored: everything from the
// incoming copy, except that a time to live or a running countdown is never lengthened
// and never dropped by the other copy.
ChatLine merge(const std::optional<ChatLine>& stored, ChatLine incoming);

}  // namespace quindrel::chat::line
