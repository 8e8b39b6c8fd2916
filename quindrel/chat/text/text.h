// Character-level helpers over UTF-8 texts, shared by the envelope codec and the chat
// authentication: UTF-16 lengths, bounded prefixes, the file-name character filter and the
// hex string of ids. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quindrel::chat::text {

// One character of a UTF-8 text: its code point and its length in bytes. A byte that does
// not start a well-formed sequence is one character U+FFFD of length 1.
struct Char {
  char32_t code;
  size_t bytes;
};
Char char_at(std::string_view s, size_t at);

// UTF-16 code units of one code point: 2 outside the Basic Multilingual Plane.
inline size_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

size_t utf16_len(std::string_view s);

// The longest prefix of whole characters whose UTF-16 length is at most `limit`.
std::string_view take_utf16(std::string_view s, size_t limit);

// The longest prefix of whole characters of at most `limit` bytes.
std::string_view take_bytes(std::string_view s, size_t limit);

// Copies `s` without the characters below U+0020 and without \ / : * ? " < > |.
std::string file_name_chars(std::string_view s);

// Two lower-case hex digits per byte, in byte order.
std::string hex_string(std::span<const uint8_t> bytes);

// Unicode White_Space.
bool is_white_space(char32_t c);

}  // namespace quindrel::chat::text
