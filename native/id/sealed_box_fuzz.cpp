// Sealed boxes of either version, opened with a fixed identity: a refusal leaves the
// output untouched; an opened box never claims more bytes than it carried.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/id/identity.h"
#include "native/id/sealed_box.h"
#include "tests/support/fuzz_check.h"

namespace {

// The recipient of the committed golden boxes, so they make seeds that open.
nq::crypto::RsaPrivateKey recipient() {
  std::ifstream in(NQ_SOURCE_DIR "/native/id/testdata/identity_a.nqid", std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  nq::crypto::RsaPrivateKey key;
  std::string error;
  NQ_FUZZ_CHECK(nq::id::identity_from_bytes(bytes.data(), bytes.size(), key, error));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nq::crypto::RsaPrivateKey own = recipient();
  std::vector<uint8_t> out{0x5A};
  if (nq::id::open_sealed(own, data, size, out)) {
    NQ_FUZZ_CHECK(out.size() < size);
  } else {
    NQ_FUZZ_CHECK(out.size() == 1 && out[0] == 0x5A);
  }
  return 0;
}
