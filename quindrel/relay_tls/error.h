// Failures of the relay connector; code decides on `kind`, `detail` is for diagnostics
// only (the native side is told no more than "no stream").
#pragma once

#include <expected>
#include <string>

namespace quindrel::relay_tls {

enum class Failure {
  Resolve,  // the system resolver gave no answer
  Refused,  // the peer or the proxy refused; every proxy failure is this kind
  TimedOut,
  InvalidInput,  // the relay host is not a host name or an address
  Tls,           // handshake or verification failed
  Io,            // any other socket error
};

struct Error {
  Failure kind;
  std::string detail;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Failure kind, std::string detail) {
  return std::unexpected(Error{kind, std::move(detail)});
}
// A connection-refused error carrying the text.
inline std::unexpected<Error> refused(std::string text) {
  return fail(Failure::Refused, std::move(text));
}

}  // namespace quindrel::relay_tls
