// What a data path offers and accepts of ICE: only host, server-reflexive and
// peer-reflexive candidates, host first, at most twelve, in one line of at most 928 bytes;
// and which configured servers it asks for its server-reflexive ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quindrel::chat::data_path {

// At most this many candidates go into an offer or answer, and reach the agent from one.
inline constexpr size_t kMostCandidates = 12;
// The most one in-call text carries: an offer must travel as one.
inline constexpr size_t kMostLineBytes = 928;
// The id length the offer is measured with (a transfer id).
inline constexpr size_t kTestIdLength = 16;

// The "stun" and "stuns" entries of a configured list, in order; the built-in servers when
// there is none.
std::vector<std::string> stun_servers(const std::vector<std::string>& configured);
// The token after the first "typ" token; empty when there is none.
std::string type_of(std::string_view candidate);
// Host, server-reflexive and peer-reflexive candidates only.
bool keeps_candidate(std::string_view candidate);
// The kept candidates, host first, then srflx, then prflx (each in its order), at most 12.
std::vector<std::string> offerable(const std::vector<std::string>& candidates);
// Drops candidates from the end while the offer line with these credentials and a 16-digit
// id is longer than 928 bytes; one candidate always stays.
std::vector<std::string> fit_offer(std::vector<std::string> candidates, std::string_view ufrag,
                                   std::string_view password);

}  // namespace quindrel::chat::data_path
