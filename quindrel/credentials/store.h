// The credential store: one secret (any bytes, NULs included) per account under one service
// name. A missing entry is an answer, not an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "util/error.h"
#include "util/secret_bytes.h"

namespace quindrel::credentials {

enum class Failure {
  Unavailable,  // no store to talk to (no session bus, no Secret Service)
  TimedOut,     // the store did not answer in time
  Failed,       // the store answered with an error (locked, refused, ...)
};
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;
using nq::util::SecretBytes;

// Thread model: any thread. Blocking (D-Bus round trips): call on the blocking pool only.
class Store {
 public:
  virtual ~Store() = default;
  // The entry's secret; nullopt when there is no entry.
  virtual Result<std::optional<SecretBytes>> read(std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual Result<void> write(std::string_view account, std::span<const uint8_t> secret) = 0;
  // Deletes the entry; a missing entry counts as deleted.
  virtual Result<void> remove(std::string_view account) = 0;
};

}  // namespace quindrel::credentials
