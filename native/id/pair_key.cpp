/*
 * Derives a shared symmetric key from one side's RSA private key and the other side's X25519
 * public key, through an X25519 agreement and HKDF, and checks a public key against a known
 * fingerprint.
 */
#include "native/id/pair_key.h"

#include <cstring>

#include "native/crypto/hkdf.h"
#include "native/crypto/labels.h"
#include "native/crypto/secure.h"
#include "native/crypto/x25519.h"
#include "native/id/identity.h"

namespace nq::id {

bool pair_key(const crypto::RsaPrivateKey& own, const uint8_t peer_public[32],
              uint8_t out[kPairKeyBytes]) {
  uint8_t secret[32];
  uint8_t own_public[32];
  uint8_t shared[32];
  dh_secret_of(own, secret);
  crypto::x25519_public_from_secret(secret, own_public);
  bool agreed = crypto::x25519_shared(secret, peer_public, shared);
  crypto::secure_zero(secret, sizeof secret);
  // The derived secret is already wiped at this point, and `out` has not been written yet.
  if (!agreed) {
    crypto::secure_zero(shared, sizeof shared);
    return false;
  }
  uint8_t info[64];
  // Each side sees own and peer swapped, so ordering by byte value gives both the same info. Equal
  // keys give the same bytes either way.
  const bool own_first = std::memcmp(own_public, peer_public, 32) <= 0;
  std::memcpy(info, own_first ? own_public : peer_public, 32);
  std::memcpy(info + 32, own_first ? peer_public : own_public, 32);
  const auto& salt = labels::pair::kPairSalt;
  crypto::hkdf_sha256(salt.data(), salt.size(), shared, sizeof shared, info, sizeof info, out,
                      kPairKeyBytes);
  crypto::secure_zero(shared, sizeof shared);
  return true;
}

bool key_matches(const Fingerprint& fp, const crypto::RsaPublicKey& key) {
  const Fingerprint actual = fingerprint_of(key);
  return crypto::secure_equals(actual.bytes.data(), fp.bytes.data(), fp.bytes.size());
}

}  // namespace nq::id
