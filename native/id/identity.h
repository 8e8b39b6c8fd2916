// The identity: one RSA key pair, and what is computed from it (fingerprint, X25519
// and ML-KEM-768 keys derived from d), plus the "NQID" identity bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native/crypto/mlkem.h"
#include "native/crypto/rsa.h"
#include "native/id/fingerprint.h"

namespace nq::id {

inline constexpr size_t kDhKeyBytes = 32;
inline constexpr size_t kPqSeedBytes = 64;
inline constexpr size_t kPqPublicKeyBytes = crypto::mlkem::kPublicKeyBytes;

// "NQID", version 1, then n, e, d, p, q, dp, dq, qinv, each a 2-byte big-endian length
// and a minimal big-endian magnitude. Holds the private key: callers wipe it.
std::vector<uint8_t> identity_to_bytes(const crypto::RsaPrivateKey& key);

// Reads and proves identity bytes (layout, sizes, CRT consistency, a self-test
// signature). On true `key` holds the key and `error` is untouched; on false `key` is
// untouched and `error` holds a fixed sentence.
bool identity_from_bytes(const uint8_t* data, size_t size, crypto::RsaPrivateKey& key,
                         std::string& error);

// SHA-256 of the serialized public key.
Fingerprint fingerprint_of(const crypto::RsaPublicKey& key);

// The identity X25519 secret (HKDF over d, used unclamped) and its public key.
void dh_secret_of(const crypto::RsaPrivateKey& key, uint8_t out[kDhKeyBytes]);
void dh_public_of(const crypto::RsaPrivateKey& key, uint8_t out[kDhKeyBytes]);

// The 64-byte ML-KEM-768 seed derived from d, and the 1184-byte public key it gives.
// pq_public_of empties `out` and returns false when the key cannot be made.
void pq_seed_of(const crypto::RsaPrivateKey& key, uint8_t out[kPqSeedBytes]);
bool pq_public_of(const crypto::RsaPrivateKey& key, std::vector<uint8_t>& out);

}  // namespace nq::id
