// The diagnostic form of a text: a quoted literal for logs and failure texts. Backslash,
// quotation mark, tab, CR, LF and NUL get backslash escapes; other unprintable characters
// (C0 and C1 controls, DEL) are written \u{hex}; bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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
    // One UTF-8 sequence, strictly: no overlong forms, surrogates or values past U+10FFFF.
    size_t n = 0;
    uint32_t c = 0, least = 0;
    if ((b & 0xe0) == 0xc0) {
      n = 2;
      c = b & 0x1f;
      least = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      n = 3;
      c = b & 0x0f;
      least = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      n = 4;
      c = b & 0x07;
      least = 0x10000;
    }
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xc0) != 0x80) ok = false;
      c = (c << 6) | (t & 0x3f);
    }
    if (ok && (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))) ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c >= 0x80 && c < 0xa0) code(c);
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

inline std::string quoted(std::string_view s) {
  std::string out;
  put_quoted(out, s);
  return out;
}

}  // namespace nq::util
