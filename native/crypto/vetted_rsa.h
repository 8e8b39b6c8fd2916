// RSA on BoringSSL. Uncounted: the callers in rsa.cpp gate sizes and count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/crypto/rsa.h"

namespace nq::crypto::vetted {

// e = 65537; false unless the modulus has exactly `bits` bits.
bool rsa_generate(int bits, RsaPrivateKey& out);
// out is emptied when signing fails.
bool rsa_sign_sha256(const RsaPrivateKey& key, const uint8_t* digest, std::vector<uint8_t>& out);
bool rsa_verify_sha256(const RsaPublicKey& key, const uint8_t* digest, const uint8_t* signature,
                       size_t length);
bool rsa_oaep_encrypt(const RsaPublicKey& key, const uint8_t* message, size_t length,
                      std::vector<uint8_t>& out);
// out is emptied when decryption fails.
bool rsa_oaep_decrypt(const RsaPrivateKey& key, const uint8_t* ciphertext, size_t length,
                      std::vector<uint8_t>& out);

}  // namespace nq::crypto::vetted
