// Values of photo and file transfers that are ours to choose. Both ends of every build
// must agree on them: a change breaks every transfer between old and new builds.
#pragma once

#include <string_view>

namespace quindrel::chat::attachment {

// Hashed with the transfer id into the nonce of the frame cipher: 17 ASCII bytes, ":" last.
inline constexpr std::string_view kFileKeyLabel = "quindrel-filekey:";
static_assert(kFileKeyLabel.size() == 17 && kFileKeyLabel.back() == ':');

}  // namespace quindrel::chat::attachment
