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
#ifdef NQ_SANITIZE
  GTEST_SKIP() << "valgrind cannot run a sanitizer build";
#endif
  ASSERT_EQ(std::system("command -v valgrind >/dev/null"), 0)
      << "valgrind is not installed: run scripts/setup";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string cmd = std::string("valgrind -q --error-exitcode=3 '") + self +
                          "' --gtest_filter=MlkemConstantTime.* --gtest_brief=1 >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "valgrind found a secret-dependent branch or "
                                            "address; rerun: " << cmd;
}

}  // namespace
}  // namespace nq::crypto::mlkem
