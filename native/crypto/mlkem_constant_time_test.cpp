// Secret-independent control flow and memory access, checked with valgrind: run again under
// memcheck with the seed and the message marked undefined, every branch or address computed
// from them is reported as a use of an undefined value.
#include <gtest/gtest.h>
#include <unistd.h>
#include <valgrind/memcheck.h>

#include <cstdlib>
#include <string>

#include "native/crypto/keccak.h"
#include "native/crypto/mlkem.h"
#include "tests/support/valgrind_rerun.h"

namespace nq::crypto::mlkem {
namespace {

void secret(const void* p, size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void known(const void* p, size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

// Under valgrind: the operations themselves, on each vector path valgrind can run.
void run_operations() {
  for (Simd path : {Simd::kAvx2, Simd::kPortable}) {
    limit_simd_for_testing(path);
    uint8_t seed[kSeedBytes], m[kMessageBytes], ek[kPublicKeyBytes], c[kCiphertextBytes];
    uint8_t k[kSharedSecretBytes], k2[kSharedSecretBytes];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = uint8_t(7 * i + 1);
    for (size_t i = 0; i < sizeof m; ++i) m[i] = uint8_t(3 * i);
    secret(seed, sizeof seed);
    keygen_internal(seed, ek, nullptr);
    known(ek, sizeof ek);  // the public key is public
    secret(m, sizeof m);
    ASSERT_TRUE(encaps_internal(ek, sizeof ek, m, c, k));
    known(c, sizeof c);
    decaps_from_seed(seed, c, k2);  // accepted
    c[100] ^= 4;
    decaps_from_seed(seed, c, k2);  // implicitly rejected
    known(k, sizeof k);
    known(k2, sizeof k2);
  }
  limit_simd_for_testing(Simd::kAvx512);
  EXPECT_EQ(VALGRIND_COUNT_ERRORS, 0u);
}

TEST(MlkemConstantTime, NoBranchOrAddressDependsOnSecrets) {
  if (RUNNING_ON_VALGRIND) {
    run_operations();
    return;
  }
  nq::testing::rerun_under_valgrind("MlkemConstantTime.*",
                                    "valgrind found a secret-dependent branch or address");
}

}  // namespace
}  // namespace nq::crypto::mlkem
