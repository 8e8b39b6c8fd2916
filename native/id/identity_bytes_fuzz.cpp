// Identity bytes: what proves itself writes back to the same bytes; what fails leaves the
// key untouched and says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native/id/identity.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nq::crypto::RsaPrivateKey key;
  std::string error;
  if (nq::id::identity_from_bytes(data, size, key, error)) {
    NQ_FUZZ_CHECK(error.empty());
    std::vector<uint8_t> back = nq::id::identity_to_bytes(key);
    NQ_FUZZ_CHECK(back == std::vector<uint8_t>(data, data + size));
    key.wipe();
  } else {
    NQ_FUZZ_CHECK(!error.empty());
  }
  return 0;
}
