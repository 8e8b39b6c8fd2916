// The public key's DER SubjectPublicKeyInfo form (rsaEncryption) and its base64 text.
// Canonical DER is written and nothing looser is read. Never touches BoringSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native/crypto/rsa.h"

namespace nq::crypto {

// False when n or e is zero (out untouched); otherwise out is replaced by the DER.
bool rsa_public_key_to_spki(const RsaPublicKey& key, std::vector<uint8_t>& out);
// out is written only on success.
bool rsa_public_key_from_spki(const uint8_t* data, size_t length, RsaPublicKey& out);
// Empty text when encoding fails.
std::string rsa_public_key_to_spki_base64(const RsaPublicKey& key);
bool rsa_public_key_from_spki_base64(const std::string& text, RsaPublicKey& out);

}  // namespace nq::crypto
