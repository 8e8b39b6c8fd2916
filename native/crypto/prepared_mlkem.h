// An ML-KEM-768 decapsulation key kept expanded: decapsulation through it skips the
// expansion from the 64-byte seed (matrix sampling, noise, NTTs, the hash of the public
// key) that the stateless entry repeats on every call, with the same results.
#pragma once

#include <cstdint>
#include <mutex>

#include "native/crypto/mlkem.h"

namespace nq::crypto {

// Thread model: any number of threads may decapsulate through one PreparedMlkem at once.
// The key is expanded once, under a once-flag, on the first call, and only read after.
//
// The expanded key and the seed kept beside it are secrets: wiped and freed with this
// object, never shared with another one (a copy of the identity gets its own).
class PreparedMlkem {
 public:
  PreparedMlkem() = default;
  PreparedMlkem(const PreparedMlkem&) = delete;
  PreparedMlkem& operator=(const PreparedMlkem&) = delete;
  ~PreparedMlkem();

  // The seed is the holder's own, passed on every call since the holder derives it anyway.
  // The first call expands it; a later call with another seed (a holder's mistake) is
  // served from that seed, never from the kept key. False only for null arguments.
  bool decap(const uint8_t* seed, const uint8_t* ciphertext, uint8_t* shared_secret) const;

 private:
  mutable std::once_flag once_;
  mutable mlkem::ExpandedKeyPtr key_;
  mutable uint8_t seed_[mlkem::kSeedBytes] = {};
};

}  // namespace nq::crypto
