// Strict standard base64 (RFC 4648): "+" and "/", "=" padding required, no white space,
// no non-zero trailing bits. Anything else does not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quindrel::fleet {

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace quindrel::fleet
