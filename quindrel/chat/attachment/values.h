// Values of photo and file transfers that are ours to choose. Both ends of every build
// must agree on them: a change breaks every transfer between old and new builds.
#pragma once

#include <array>
#include <string_view>

namespace quindrel::chat::attachment {

// Hashed with the transfer id into the nonce of the frame cipher: 17 ASCII bytes, ":" last.
inline constexpr std::string_view kFileKeyLabel = "quindrel-filekey:";
static_assert(kFileKeyLabel.size() == 17 && kFileKeyLabel.back() == ':');

// The STUN servers a data path asks for its server-reflexive candidates when none is
// configured (the messenger's list is empty unless injected). Public servers on the
// standard port; no test reaches them.
inline constexpr std::array<std::string_view, 2> kBuiltInStunServers = {
    "stun:stun.cloudflare.com:3478",
    "stun:stun.l.google.com:3478",
};

}  // namespace quindrel::chat::attachment
