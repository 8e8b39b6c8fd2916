// UTF-8 as every layer reads it: one sequence decoder, the validator and the lossy decode
// built on it. Strict is RFC 3629: no overlong forms, surrogates or values past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nq::util::utf8 {

enum class Rule {
  Strict,
  // Lead and continuation bytes in place, nothing more: overlong forms, surrogates and
  // values up to U+1FFFFF pass. For readers that have always accepted them.
  Shape,
};

struct Sequence {
  char32_t code = 0xFFFD;  // U+FFFD when not ok
  size_t length = 1;       // when not ok: the maximal invalid subpart (Strict) or 1 (Shape)
  bool ok = false;
};

// The sequence that starts at s[at]; `at` must be inside `s`.
inline Sequence next(std::string_view s, size_t at, Rule rule = Rule::Strict) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  const uint8_t c = p[at];
  if (c < 0x80) return {c, 1, true};
  if (rule == Rule::Shape) {
    const size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || len > n - at) return {};
    char32_t v = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((p[at + k] & 0xC0) != 0x80) return {};
      v = v << 6 | (p[at + k] & 0x3F);
    }
    return {v, len, true};
  }
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (k >= n - at) return {0xFFFD, k, false};
    const uint8_t b = p[at + k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0xFFFD, k, false};
    v = v << 6 | (b & 0x3F);
  }
  return {v, need + 1, true};
}

inline bool valid(std::string_view s, Rule rule = Rule::Strict) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence q = next(s, i, rule);
    if (!q.ok) return false;
    i += q.length;
  }
  return true;
}

enum class Replace {
  Subpart,   // each maximal invalid subpart becomes one U+FFFD, as Unicode recommends
  EachByte,  // each byte outside a well-formed sequence becomes one U+FFFD
};

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Valid text unchanged; what is not UTF-8 replaced.
inline std::string lossy(std::string_view s, Replace replace = Replace::Subpart) {
  std::string out;
  out.reserve(s.size());
  // Valid bytes are copied a run at a time: some texts are kilobytes of base64.
  size_t run = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence q = next(s, i);
    if (q.ok) {
      i += q.length;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += kReplacement;
    i += replace == Replace::Subpart ? q.length : 1;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

}  // namespace nq::util::utf8
