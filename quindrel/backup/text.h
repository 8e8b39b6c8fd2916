// The backup text: UTF-8, one record per line ("msg", "call", "unread", "contact", "timer")
// after the header "quindrel-backup v=1". Each record is its word and "key=value" words
// joined by single spaces; free text travels as base64.
//
// Reading is tolerant: a record that cannot be read is skipped whole, unknown words and keys
// are ignored, and only a missing or wrong header rejects the text. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quindrel/backup/data.h"

namespace quindrel::backup {

// A timer's seconds accepted on reading: 0 (off) to 365 days.
inline constexpr int64_t kMaxTimerSeconds = 31'536'000;

std::string encode(const Data& data);
// None only when the header is missing or wrong.
std::optional<Data> decode(std::string_view text);
// Strict standard base64 whose bytes are UTF-8.
std::optional<std::string> unb64(std::string_view text);

}  // namespace quindrel::backup
