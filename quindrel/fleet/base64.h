// Strict standard base64 (RFC 4648): "+" and "/", "=" padding required, no white space,
// no non-zero trailing bits. Anything else does not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.h"

namespace quindrel::fleet {

inline std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  return nq::util::base64::decode(text);
}
inline std::string base64_encode(std::span<const uint8_t> bytes) {
  return nq::util::base64::encode(bytes);
}

}  // namespace quindrel::fleet
