// Errors are values. Each module names its own kinds and defines
//
//   enum class Failure { ... };
//   using Error = nq::util::Error<Failure>;
//   template <class T> using Result = std::expected<T, Error>;
//
// Code decides on `kind`; `detail` is the sentence for the log and the page, never compared.
// Native status codes and operating-system errors are mapped in one place per module, and a
// module that passes a lower module's failure on maps its kinds in one place too.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace nq::util {

template <class Kind>
struct Error {
  Kind kind;
  std::string detail;
};

template <class Kind>
std::unexpected<Error<Kind>> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(Error<Kind>{kind, std::move(detail)});
}

// The system's text for an errno value ("Permission denied").
inline std::string os_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = ::strerror_r(errnum, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(errnum);
}

// "<what>: <system text>", from the current errno.
inline std::string os_detail(const std::string& what, int errnum = errno) {
  return what + ": " + os_text(errnum);
}

}  // namespace nq::util
