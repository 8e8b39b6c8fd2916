// The call service's pure rules. Pure functions; any thread (new_call_id reads the system's
// random source).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quindrel/network/network.h"

namespace quindrel::calls::rules {

// A resume request waits this long for its redial.
inline constexpr uint64_t kResumeWindowMs = 60'000;

// A dropped call as stored for its resumption; ended_ms unknown when absent.
struct StoredCall {
  std::string peer;
  std::string call_id;
  std::optional<uint64_t> ended_ms;
};

// True only in a call with both addresses known and different (a v4 address never equals
// a v6 one).
bool moved(const std::optional<network::IpAddress>& last,
           const std::optional<network::IpAddress>& current, bool in_call);

// Whether a resume request for `call_id` from `peer` matches the stored call: the ids equal
// byte for byte and non-empty, the keys equal ignoring ASCII case, and the call ended at
// most 60 s before `now_ms` (an end in the future fails; an unknown end passes).
bool resumes(std::string_view peer, const std::optional<std::string>& call_id,
             const std::optional<StoredCall>& stored, uint64_t now_ms);

// 16 lower-case hexadecimal characters from 8 random bytes.
std::string new_call_id();

}  // namespace quindrel::calls::rules
