// Standard base64 (RFC 4648 alphabet, "=" padding) as every chat value and proof carries
// it. Reading is strict: padding present and canonical, spare bits zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.h"

namespace quindrel::chat::text {

inline std::string base64(std::span<const uint8_t> bytes) {
  return nq::util::base64::encode(bytes);
}
inline std::string base64(std::string_view bytes) { return nq::util::base64::encode(bytes); }

inline std::optional<std::vector<uint8_t>> unbase64(std::string_view text) {
  return nq::util::base64::decode(text);
}

}  // namespace quindrel::chat::text
