#include "native/api/identity_keys.h"

#include "native/crypto/secure.h"
#include "native/id/identity.h"

namespace nq::api {

bool PreparedOpening::rsa_decrypt(const uint8_t* ciphertext, size_t length,
                                  std::vector<uint8_t>& out) const {
  return crypto::rsa_oaep_decrypt(keys_.rsa, ciphertext, length, out);
}

// The seed is still derived from d on every opening, as the stateless path does, so the
// hash counter of the description line moves exactly as it did; the expansion is kept.
bool PreparedOpening::mlkem_decap(const uint8_t* ciphertext, uint8_t* shared_secret) const {
  uint8_t seed[id::kPqSeedBytes];
  id::pq_seed_of(keys_.key, seed);
  const bool ok = keys_.pq.decap(seed, ciphertext, shared_secret);
  crypto::secure_zero(seed, sizeof seed);
  return ok;
}

}  // namespace nq::api
