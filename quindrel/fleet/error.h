// Failures of the server-list readers; code decides on `kind`, `detail` is for the log.
#pragma once

#include <expected>
#include <string>

namespace quindrel::fleet {

enum class Failure {
  TooLarge,      // the text is over the size cap
  BadEnvelope,   // not a JSON object with two base64 strings "manifest" and "signature"
  BadKey,        // the verification key is not a base64 RSA-2048 SubjectPublicKeyInfo
  BadSignature,  // the signature does not hold for the manifest under the key
  BadManifest,   // the manifest text is not a valid list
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

}  // namespace quindrel::fleet
