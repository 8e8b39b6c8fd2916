// ICE candidates: the value, its one-line text form (the only candidate format that
// leaves the library) and the two priority formulas of RFC 8445. UDP only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native/net/address.h"

namespace nq::ice {

enum class CandidateType : uint32_t { Host = 0, ServerReflexive = 1, PeerReflexive = 2, Relay = 3 };

// "host", "srflx", "prflx", and "relay" for every other value.
const char* candidate_type_name(CandidateType type);

// Local preferences the agent uses, and the priority every check carries.
inline constexpr uint32_t kHostPreference = 65535;
inline constexpr uint32_t kReflexivePreference = 65534;
inline constexpr uint32_t kRelayPreference = 65533;
inline constexpr uint32_t kPeerReflexivePreference = 65535;

// type preference << 24 | local preference (at most 65535) << 8 | (256 - component).
uint32_t candidate_priority(CandidateType type, uint32_t local_preference, uint32_t component);
// Priority of a candidate pair from the controlling and the controlled side's candidate.
uint64_t pair_priority(uint32_t controlling, uint32_t controlled);

inline const uint32_t kCheckPriority =
    candidate_priority(CandidateType::PeerReflexive, kPeerReflexivePreference, 1);

// Longest candidate line written.
inline constexpr size_t kMaxCandidateLine = 255;

struct Candidate {
  CandidateType type = CandidateType::Host;
  nq::net::AddressBytes address{};
  nq::net::AddressBytes base{};
  uint32_t priority = 0;
  uint32_t component = 1;
  std::string foundation;
  int32_t transport = 0;  // index of the agent's local transport; 0 for remote candidates

  bool usable() const { return address.family == 4 || address.family == 6; }

  // "<foundation> <component> UDP <priority> <address> <port> typ <type>"; empty when
  // the address is unusable.
  std::string to_string() const;
  // Reads the first eight tokens; numeric addresses only. out is untouched on failure.
  static bool parse(std::string_view line, Candidate& out);
};

}  // namespace nq::ice
