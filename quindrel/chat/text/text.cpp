/*
 * Walks UTF-8 text one character at a time to measure, cut and filter it, and formats bytes as
 * hex. The walkers all step through char_at, so they agree on where characters begin, malformed
 * input included.
 */
#include "quindrel/chat/text/text.h"

#include "util/utf8.h"

namespace quindrel::chat::text {

Char char_at(std::string_view s, size_t at) {
  const auto q = nq::util::utf8::next(s, at);
  // The length of 1 for a malformed byte keeps every loop moving forward.
  return q.ok ? Char{q.code, q.length} : Char{0xFFFD, 1};
}

size_t utf16_len(std::string_view s) {
  size_t units = 0;
  for (size_t at = 0; at < s.size();) {
    const Char c = char_at(s, at);
    units += utf16_units(c.code);
    at += c.bytes;
  }
  return units;
}

std::string_view take_utf16(std::string_view s, size_t limit) {
  size_t units = 0;
  size_t at = 0;
  while (at < s.size()) {
    const Char c = char_at(s, at);
    // Stops before a character that would pass the limit: a 2-unit character after 199 units is
    // left out at limit 200.
    if (units + utf16_units(c.code) > limit) break;
    units += utf16_units(c.code);
    at += c.bytes;
  }
  return s.substr(0, at);
}

std::string_view take_bytes(std::string_view s, size_t limit) {
  size_t at = 0;
  while (at < s.size()) {
    const Char c = char_at(s, at);
    if (at + c.bytes > limit) break;
    at += c.bytes;
  }
  return s.substr(0, at);
}

std::string file_name_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    const Char c = char_at(s, at);
    // The nine signs are looked up only for one-byte characters. Malformed bytes are copied as
    // they are, not replaced by U+FFFD.
    const bool drop =
        c.code < 0x20 ||
        (c.bytes == 1 && std::string_view("\\/:*?\"<>|").find(s[at]) != std::string_view::npos);
    if (!drop) out.append(s.substr(at, c.bytes));
    at += c.bytes;
  }
  return out;
}

std::string hex_string(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace quindrel::chat::text
