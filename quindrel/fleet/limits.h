// Bounds on server-list texts, applied before any JSON parsing.
#pragma once

#include <cstddef>
#include <string_view>

namespace quindrel::fleet {

// A signed list (and so an adopted envelope) is at most this long.
inline constexpr size_t kMaxEnvelopeBytes = size_t{1} << 20;
// The JSON nesting the list formats need is 3; anything deeper is refused unparsed.
inline constexpr int kMaxJsonDepth = 16;

// Whether the JSON text nests arrays and objects at most max_depth deep (strings skipped).
bool json_depth_within(std::string_view text, int max_depth);

}  // namespace quindrel::fleet
