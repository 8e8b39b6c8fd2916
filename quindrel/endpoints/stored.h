// The file "fleet.json": the adopted signed envelope and when the list was last fetched.
// Read tolerantly: anything unreadable means no list and never fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quindrel/fleet/limits.h"

namespace quindrel::endpoints {

inline constexpr std::string_view kFileName = "fleet.json";
// Room for the largest envelope the list reader takes, even with every byte escaped.
inline constexpr size_t kMaxFileBytes = 6 * fleet::kMaxEnvelopeBytes + 64;

struct Stored {
  std::optional<std::string> envelope;
  uint64_t fetched_at = 0;  // wall-clock milliseconds; 0 when never
  friend bool operator==(const Stored&, const Stored&) = default;
};

// Texts over kMaxFileBytes, not JSON, or of the wrong shape read as an empty Stored
// (member by member: a bad "fetchedAt" does not drop the envelope).
Stored read_stored(std::string_view text);
// One compact object: {"envelope":<string or null>,"fetchedAt":<integer>}.
std::string write_stored(const Stored& stored);

}  // namespace quindrel::endpoints
