// The diagnostic form of a text: a quoted literal for logs and failure texts. Backslash,
// quotation mark, tab, CR, LF and NUL get backslash escapes; other unprintable characters
// (C0 and C1 controls, DEL) are written \u{hex}; bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace nq::util {

inline void put_quoted(std::string& out, std::string_view s) {
  auto code = [&](uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
  };
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7f) {
      code(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Each byte outside a well-formed sequence becomes one U+FFFD.
    const auto q = utf8::next(s, i);
    if (!q.ok) {
      out += utf8::kReplacement;
      ++i;
      continue;
    }
    if (q.code < 0xa0) code(q.code);
    else out.append(s.substr(i, q.length));
    i += q.length;
  }
  out += '"';
}

inline std::string quoted(std::string_view s) {
  std::string out;
  put_quoted(out, s);
  return out;
}

}  // namespace nq::util
