/*
 * Decapsulates with a key expanded on the first valid call, and goes through the seed whenever the
 * kept key is missing or belongs to another seed.
 */
#include "native/crypto/prepared_mlkem.h"

#include <cstring>

#include "native/crypto/secure.h"

namespace nq::crypto {

PreparedMlkem::~PreparedMlkem() { secure_zero(seed_, sizeof seed_); }

bool PreparedMlkem::decap(const uint8_t* seed, const uint8_t* ciphertext,
                          uint8_t* shared_secret) const {
  // Refused ahead of the once-flag, so a null argument does not use up the single expansion.
  if (seed == nullptr || ciphertext == nullptr || shared_secret == nullptr) return false;
  std::call_once(once_, [&] {
    key_ = mlkem::expand_key(seed);
    if (key_) std::memcpy(seed_, seed, sizeof seed_);
  });
  if (key_ && secure_equals(seed, seed_, sizeof seed_))
    mlkem::decaps_expanded(*key_, ciphertext, shared_secret);
  else
    mlkem::decaps_from_seed(seed, ciphertext, shared_secret);
  return true;
}

}  // namespace nq::crypto
