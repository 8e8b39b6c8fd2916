#include "nq/text.h"

#include <algorithm>
#include <memory>

namespace nq::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the length of the
// maximal invalid subpart to replace (at least 1).
size_t utf8_sequence(const unsigned char* s, size_t len, size_t i, size_t& bad) {
  unsigned char c = s[i];
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= len) {
      bad = k;
      return 0;
    }
    unsigned char b = s[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

std::optional<std::string> read_raw(const Fill& fill, int32_t first_cap = kFirstBuffer) {
  first_cap = std::max(first_cap, int32_t{1});
  auto first = std::make_unique<char[]>(static_cast<size_t>(first_cap));  // zero-filled
  int32_t got = fill(first.get(), first_cap);
  if (got < 0) return std::nullopt;
  if (got < first_cap) return std::string(first.get(), static_cast<size_t>(got));
  size_t cap = static_cast<size_t>(got) + 1;
  first.reset();
  auto second = std::make_unique<char[]>(cap);
  int32_t again = fill(second.get(), static_cast<int32_t>(cap));
  if (again < 0) return std::nullopt;
  // The text may have changed between the calls; the shorter length lies in the buffer.
  size_t n = std::min(static_cast<size_t>(got), static_cast<size_t>(again));
  return std::string(second.get(), n);
}

}  // namespace

std::string from_utf8_lossy(const char* data, size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    // Valid sequences are copied a run at a time (sealed boxes are kilobytes of base64).
    size_t end = i;
    size_t bad = 1;
    for (size_t n; end < length;) {
      if (s[end] < 0x80) {
        ++end;
        continue;
      }
      if ((n = utf8_sequence(s, length, end, bad)) == 0) break;
      end += n;
    }
    out.append(data + i, end - i);
    i = end;
    if (i < length) {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 1;
    size_t n = utf8_sequence(p, s.size(), i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> read_c_string(const Fill& fill) {
  auto raw = read_raw(fill);
  if (!raw) return std::nullopt;
  return from_utf8_lossy(*raw);
}

std::optional<std::string> read_c_string(const Fill& fill, int32_t first_cap) {
  auto raw = read_raw(fill, first_cap);
  if (!raw) return std::nullopt;
  return from_utf8_lossy(*raw);
}

nq::error::Result<std::string> c_text(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return nq::error::fail(-1);
  return std::string(s);
}

}  // namespace nq::text
