// Why a server list was not taken; code decides on `kind`, `detail` is for the log.
#pragma once

#include <expected>
#include <string>

namespace quindrel::endpoints {

enum class Failure {
  NotVerified,  // the envelope is damaged, too large or its signature does not hold
  Older,        // its version is lower than the list held
  Unreadable,   // "fleet.json" exists but could not be read, or is over its cap
};

struct Error {
  Failure kind;
  std::string detail;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace quindrel::endpoints
