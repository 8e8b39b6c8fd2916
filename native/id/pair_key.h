// The key two identities share from their derived X25519 keys, and key matching.
#pragma once

#include <cstdint>

#include "native/crypto/rsa.h"
#include "native/id/fingerprint.h"

namespace nq::id {

inline constexpr size_t kPairKeyBytes = 32;

// Same result on both sides: the two public keys enter the info smaller first.
// False (out untouched) when the agreement is all zeros (a small-order peer key).
bool pair_key(const crypto::RsaPrivateKey& own, const uint8_t peer_public[32],
              uint8_t out[kPairKeyBytes]);

// Whether `key` is the one `fp` names; constant-time comparison.
bool key_matches(const Fingerprint& fp, const crypto::RsaPublicKey& key);

}  // namespace nq::id
