// Standard base64 (RFC 4648 alphabet, "=" padding) as every chat value and proof carries
// it. Reading is strict: padding present and canonical, spare bits zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quindrel::chat::text {

std::string base64(std::span<const uint8_t> bytes);
inline std::string base64(std::string_view bytes) {
  return base64({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::optional<std::vector<uint8_t>> unbase64(std::string_view text);

}  // namespace quindrel::chat::text
