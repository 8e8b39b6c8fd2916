// The binding layer's one error value: a status code of the flat interface (never 0).
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <stdexcept>
#include <string>

namespace nq::error {

class Error {
 public:
  explicit constexpr Error(int32_t code) noexcept : code_(code) {}

  constexpr int32_t code() const noexcept { return code_; }
  // The status text of the code, e.g. "not valid in this state".
  std::string display() const;
  // "Error(-5)".
  std::string debug() const;

  friend constexpr bool operator==(const Error&, const Error&) = default;

 private:
  int32_t code_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

template <class T>
using Result = std::expected<T, Error>;

// 0 is success; any other status is the error.
inline Result<void> check(int32_t status) {
  if (status == 0) return {};
  return std::unexpected(Error(status));
}

// A count, length, index or flag: negative is the error, anything else the value.
inline Result<int32_t> check_value(int32_t result) {
  if (result < 0) return std::unexpected(Error(result));
  return result;
}

inline std::unexpected<Error> fail(int32_t code) { return std::unexpected(Error(code)); }

// An invariant of a live handle broke: thrown, and caught only at the thread's edge.
class InvariantBroken : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Stops the calling thread with a fixed message.
[[noreturn]] void stop(const std::string& message);

}  // namespace nq::error
