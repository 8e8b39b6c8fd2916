/*
 * Checks pointers, then hands key generation, encapsulation and decapsulation to the mlkem
 * functions. Both encapsulations draw a fresh message m from random_bytes and wipe it before
 * returning. The one taking an encoded key can also refuse that key, while with an expanded key
 * nothing but a null output or the random draw can fail.
 */
#include "native/crypto/vetted_mlkem.h"

#include "native/crypto/mlkem.h"
#include "native/crypto/random.h"
#include "native/crypto/secure.h"

namespace nq::crypto::vetted {

// These tie the sizes callers allocate by to those the implementation writes, so a mismatch stops
// the build.
static_assert(kMlkemSeedBytes == mlkem::kSeedBytes);
static_assert(kMlkemPublicKeyBytes == mlkem::kPublicKeyBytes);
static_assert(kMlkemCiphertextBytes == mlkem::kCiphertextBytes);
static_assert(kMlkemSharedSecretBytes == mlkem::kSharedSecretBytes);

bool mlkem_public_from_seed(const uint8_t* seed, uint8_t* out) {
  if (seed == nullptr || out == nullptr) return false;
  mlkem::keygen_internal(seed, out, nullptr);
  return true;
}

bool mlkem_encap(const uint8_t* public_key, size_t length, uint8_t* ciphertext,
                 uint8_t* shared_secret) {
  if (public_key == nullptr || length != kMlkemPublicKeyBytes || ciphertext == nullptr ||
      shared_secret == nullptr)
    return false;
  uint8_t m[mlkem::kMessageBytes];
  // The && keeps encapsulation from running on an m that random_bytes did not fill.
  bool ok = random_bytes(m, sizeof m) &&
            mlkem::encaps_internal(public_key, length, m, ciphertext, shared_secret);
  secure_zero(m, sizeof m);
  return ok;
}

bool mlkem_encap(const mlkem::PublicKey& key, uint8_t* ciphertext, uint8_t* shared_secret) {
  if (ciphertext == nullptr || shared_secret == nullptr) return false;
  uint8_t m[mlkem::kMessageBytes];
  const bool ok = random_bytes(m, sizeof m);
  if (ok) mlkem::encaps_expanded(key, m, ciphertext, shared_secret);
  secure_zero(m, sizeof m);
  return ok;
}

bool mlkem_decap(const uint8_t* seed, const uint8_t* ciphertext, uint8_t* shared_secret) {
  if (seed == nullptr || ciphertext == nullptr || shared_secret == nullptr) return false;
  mlkem::decaps_from_seed(seed, ciphertext, shared_secret);
  return true;
}

}  // namespace nq::crypto::vetted
