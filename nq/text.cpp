#include "nq/text.h"

#include <algorithm>

namespace nq::text {

namespace {

// Read straight into the string that is returned: sealed boxes are kilobytes long and many.
std::optional<std::string> read_raw(const Fill& fill, int32_t first_cap = kFirstBuffer) {
  first_cap = std::max(first_cap, int32_t{1});
  std::string out(static_cast<size_t>(first_cap), '\0');
  int32_t got = fill(out.data(), first_cap);
  if (got < 0) return std::nullopt;
  if (got < first_cap) {
    out.resize(static_cast<size_t>(got));
    return out;
  }
  size_t cap = static_cast<size_t>(got) + 1;
  out.assign(cap, '\0');
  int32_t again = fill(out.data(), static_cast<int32_t>(cap));
  if (again < 0) return std::nullopt;
  // The text may have changed between the calls; the shorter length lies in the buffer.
  out.resize(std::min(static_cast<size_t>(got), static_cast<size_t>(again)));
  return out;
}

// Valid text is kept as it came; only invalid text is copied with replacements.
std::optional<std::string> checked(std::optional<std::string> raw) {
  if (!raw || is_valid_utf8(*raw)) return raw;
  return from_utf8_lossy(*raw);
}

}  // namespace

std::optional<std::string> read_c_string(const Fill& fill) { return checked(read_raw(fill)); }

std::optional<std::string> read_c_string(const Fill& fill, int32_t first_cap) {
  return checked(read_raw(fill, first_cap));
}

nq::error::Result<std::string> c_text(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return nq::error::fail(-1);
  return std::string(s);
}

}  // namespace nq::text
