// The modulus size of an RSA SubjectPublicKeyInfo (DER), read with the bounded cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quindrel::fleet {

// Bits of the modulus, or none when the bytes are not an RSA SubjectPublicKeyInfo.
std::optional<size_t> rsa_modulus_bits(std::span<const uint8_t> der);

}  // namespace quindrel::fleet
