// Bounds on server-list texts, applied before any JSON parsing.
#pragma once

#include <cstddef>

namespace quindrel::fleet {

// A signed list (and so an adopted envelope) is at most this long.
inline constexpr size_t kMaxEnvelopeBytes = size_t{1} << 20;
// The JSON nesting the list formats need is 3; anything deeper is refused unparsed.
inline constexpr size_t kMaxJsonDepth = 16;

}  // namespace quindrel::fleet
