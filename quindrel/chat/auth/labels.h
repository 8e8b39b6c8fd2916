// Domain-separation labels of the signed and MACed statements. Every installation that
// exchanges messages must use exactly these bytes; the golden statements of the tests pin
// them. C and Q are 20 bytes, S and P 21; each ends in a colon.
#pragma once

#include <string_view>

namespace quindrel::chat::auth {

inline constexpr std::string_view kCardLabel = "quindrel-dh-card-v1:";
inline constexpr std::string_view kPqCardLabel = "quindrel-pq-card-v1:";
inline constexpr std::string_view kChatSigLabel = "quindrel-chat-sig-v1:";
inline constexpr std::string_view kChatPairLabel = "quindrel-chat-mac-v2:";

static_assert(kCardLabel.size() == 20 && kPqCardLabel.size() == 20);
static_assert(kChatSigLabel.size() == 21 && kChatPairLabel.size() == 21);

}  // namespace quindrel::chat::auth
