// Deployment values of the ICE agent, defined here and nowhere else.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace nq::ice {

// The public STUN servers every server list starts from. No test or benchmark may reach
// them: inside the isolated test namespace their names do not resolve.
inline constexpr std::array<std::string_view, 3> kBootstrapStunServers = {
    "stun:stun.l.google.com:19302",
    "stun:stun1.l.google.com:19302",
    "stun:stun.cloudflare.com:3478",
};

// Server lines read from one text; the rest is ignored (a fetched list is outside input).
inline constexpr size_t kMaxServerLines = 1000;

// Value of the SOFTWARE attribute on the requests that carry one.
inline constexpr std::string_view kIceSoftware = "pomVarelle";

}  // namespace nq::ice
