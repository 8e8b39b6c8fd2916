// Text crossing the flat interface: reading copy-out results, checking and passing
// texts in, and building lists item by item.
#pragma once

#include "nq/error.h"
#include "util/utf8.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::text {

// Calls one copy-out function with the buffer and capacity it is given.
using Fill = std::function<int32_t(char* buf, int32_t cap)>;

inline constexpr int32_t kFirstBuffer = 256;

// First call with 256 bytes; when the text did not fit, exactly one more call with the
// returned length + 1. Absent when either call fails. Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> read_c_string(const Fill& fill);
// The same with a first buffer of `first_cap` bytes, for a text whose length is known to
// stay below it: a fill that does real work (sealing) then runs once.
std::optional<std::string> read_c_string(const Fill& fill, int32_t first_cap);

// Each invalid sequence (maximal subpart) replaced by U+FFFD.
inline std::string from_utf8_lossy(std::string_view s) { return nq::util::utf8::lossy(s); }
inline std::string from_utf8_lossy(const char* data, size_t length) {
  return from_utf8_lossy(std::string_view(data, length));
}

inline bool is_valid_utf8(std::string_view s) { return nq::util::utf8::valid(s); }

// A text argument: the same bytes, usable as a NUL-terminated C string.
// A text holding a NUL cannot be passed: error -1.
nq::error::Result<std::string> c_text(std::string_view s);

// Asks for the count, then reads items 0..count-1 in order and leaves out each item
// whose read fails.
template <class T, class Count, class Read>
std::vector<T> build_list(Count&& count, Read&& read) {
  std::vector<T> out;
  out.reserve(4);
  int32_t n = count();
  for (int32_t i = 0; i < n; ++i) {
    std::optional<T> item = read(i);
    if (item) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace nq::text
