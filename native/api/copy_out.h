// Helpers every flat function shares: the copy-out rule for text results and the
// boundary that keeps exceptions from crossing into C callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace nq::api {

// Copies as much of `text` as fits (at most cap - 1 bytes) plus a NUL, and returns the
// full length whether or not it fitted. A null `buf` or cap <= 0 only reports the length.
// A text too long to report in 32 bits is a failure (-1), with nothing written.
inline int32_t copy_out(const void* data, size_t length, char* buf, int32_t cap) noexcept {
  if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  if (buf != nullptr && cap > 0) {
    size_t n = length < static_cast<size_t>(cap) ? length : static_cast<size_t>(cap) - 1;
    if (n > 0) std::memcpy(buf, data, n);
    buf[n] = '\0';
  }
  return static_cast<int32_t>(length);
}

inline int32_t copy_out(std::string_view text, char* buf, int32_t cap) noexcept {
  return copy_out(text.data(), text.size(), buf, cap);
}

// Runs `body` and turns anything it throws into `on_failure`. The body returns the
// function's own status or length.
template <class Body>
int32_t guarded(int32_t on_failure, Body&& body) noexcept {
  try {
    return static_cast<int32_t>(body());
  } catch (...) {
    return on_failure;
  }
}

}  // namespace nq::api
