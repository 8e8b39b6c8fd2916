#include "quindrel/chat/text/text.h"

namespace quindrel::chat::text {

Char char_at(std::string_view s, size_t at) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
  const size_t left = s.size() - at;
  const uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  char32_t code;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, code = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, code = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, code = c0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (left < n) return {0xFFFD, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    code = code << 6 | (b(i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0xFFFD, 1};
  return {code, n};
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
