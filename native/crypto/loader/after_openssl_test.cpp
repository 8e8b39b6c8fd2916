// Loading BoringSSL into a process that already holds OpenSSL 3, OpenSSL opened with
// RTLD_GLOBAL first (the worst case for symbol interposition). A program of its own, as
// the crypto tests load BoringSSL before main; the case runs in a freshly started child,
// so the loader really runs after OpenSSL arrived.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "native/crypto/primitives_testing.h"
#include "native/crypto/sha256.h"

namespace nq::crypto {
namespace {

void load_openssl_then_hash() {
  if (!dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL)) std::_Exit(2);
  uint8_t out[32];
  Sha256::hash("abc", 3, out);  // first use of the loader
  std::_Exit(testing::to_hex(out, 32) ==
                     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                 ? 0
                 : 3);
}

TEST(BoringSslLoaderDeathTest, AfterOpenSsl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(NQ_SANITIZE)
  // Without RTLD_DEEPBIND the loader must refuse to share the process with OpenSSL.
  EXPECT_DEATH(load_openssl_then_hash(), "libcrypto.so.3 is already loaded");
#else
  EXPECT_EXIT(load_openssl_then_hash(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace nq::crypto
