#include "nq/text.h"

#include <algorithm>
#include <memory>

namespace nq::text {

namespace {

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
