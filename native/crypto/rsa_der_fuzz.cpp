// DER SubjectPublicKeyInfo and the compact key form: a key that reads writes back to the
// same bytes, and the two forms agree on it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/crypto/rsa.h"
#include "native/crypto/rsa_der.h"
#include "tests/support/fuzz_check.h"

using namespace nq::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RsaPublicKey key;
  if (rsa_public_key_from_spki(data, size, key)) {
    std::vector<uint8_t> back;
    NQ_FUZZ_CHECK(rsa_public_key_to_spki(key, back));
    NQ_FUZZ_CHECK(back == std::vector<uint8_t>(data, data + size));
    RsaPublicKey again;
    std::vector<uint8_t> compact = key.serialize();
    NQ_FUZZ_CHECK(RsaPublicKey::deserialize(compact.data(), compact.size(), again));
    NQ_FUZZ_CHECK(again.serialize() == compact);
  }
  RsaPublicKey compact_key;
  if (RsaPublicKey::deserialize(data, size, compact_key)) {
    // Leading zeros are accepted on read, so only the second write must be stable.
    std::vector<uint8_t> once = compact_key.serialize();
    RsaPublicKey again;
    NQ_FUZZ_CHECK(RsaPublicKey::deserialize(once.data(), once.size(), again));
    NQ_FUZZ_CHECK(again.serialize() == once);
  }
  return 0;
}
