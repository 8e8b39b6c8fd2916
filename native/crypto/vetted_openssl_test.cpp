// BoringSSL and OpenSSL 3 export the same names. With OpenSSL linked into the process,
// the vetted path must still reach BoringSSL, and both must work side by side.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "native/crypto/aes.h"
#include "native/crypto/boringssl.h"
#include "native/crypto/primitives_testing.h"
#include "native/crypto/random.h"
#include "native/crypto/sha256.h"
#include "native/crypto/x25519.h"

namespace nq::crypto {
namespace {

using testing::to_hex;

// Asks the dynamic loader which loaded object contains the address of fn and returns that object's
// path, or "?" when the loader cannot tell.
std::string library_of(const void* fn) {
  Dl_info info{};
  if (dladdr(fn, &info) == 0 || info.dli_fname == nullptr) return "?";
  return info.dli_fname;
}

// Calls EVP_Digest by its plain name, so the process's ordinary symbol binding chooses the
// library, whereas vetted_sha256 goes through the Sha256 class.
std::string evp_sha256(const std::vector<uint8_t>& data) {
  uint8_t out[32];
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr), 1);
  return to_hex(out, n);
}

std::string vetted_sha256(const std::vector<uint8_t>& data) {
  uint8_t out[32];
  Sha256::hash(data.data(), data.size(), out);
  return to_hex(out, 32);
}

TEST(VettedBesideOpenSsl, TableEntriesComeFromBoringSsl) {
  ASSERT_GE(OpenSSL_version_num(), 0x30000000UL);
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so this cannot bring OpenSSL
  // in by itself. The dlclose below drops just the reference taken here.
  void* ossl = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(ossl, nullptr) << "OpenSSL 3 should be in the process";
  dlclose(ossl);

  const auto& api = boringssl::api();
  // A sample from the hash, AES, RSA and EVP parts of the table; an entry bound to OpenSSL's
  // symbol of the same name would show a different path.
  for (const void* fn :
       {reinterpret_cast<const void*>(api.SHA256_Init),
        reinterpret_cast<const void*>(api.AES_encrypt), reinterpret_cast<const void*>(api.RSA_sign),
        reinterpret_cast<const void*>(api.EVP_PKEY_encrypt)}) {
    EXPECT_EQ(library_of(fn), boringssl::library_path());
  }
  // And the process's own EVP_Digest is OpenSSL's.
  EXPECT_NE(library_of(reinterpret_cast<const void*>(&EVP_Digest)), boringssl::library_path());
}

// SHA-256 through OpenSSL's EVP and through the vetted path at the same time.
TEST(VettedBesideOpenSsl, TwoThreadsTwoLibrariesSameDigests) {
  std::vector<std::vector<uint8_t>> inputs;
  // The lengths cover an empty input, a short one, exactly one 64-byte block, and inputs of
  // several blocks with a partial last one.
  for (size_t len : {0, 3, 64, 1000, 4097}) {
    std::vector<uint8_t> v(len);
    ASSERT_TRUE(random_bytes(v.data(), v.size()));
    inputs.push_back(v);
  }
  // Sized before the threads start. Each thread writes its own vector and both only read inputs,
  // so no lock is needed.
  std::vector<std::string> via_evp(inputs.size()), via_vetted(inputs.size());
  const uint64_t before = vetted_operations(Primitive::kHashes);
  std::thread evp([&] {
    for (int round = 0; round < 200; ++round)
      for (size_t i = 0; i < inputs.size(); ++i) via_evp[i] = evp_sha256(inputs[i]);
  });
  std::thread vetted([&] {
    for (int round = 0; round < 200; ++round)
      for (size_t i = 0; i < inputs.size(); ++i) via_vetted[i] = vetted_sha256(inputs[i]);
  });
  evp.join();
  vetted.join();
  EXPECT_EQ(via_evp, via_vetted);
  // 200 rounds over 5 inputs make 1000 hashes. The OpenSSL thread must add nothing to the counter,
  // and both threads have been joined before it is read.
  EXPECT_EQ(vetted_operations(Primitive::kHashes) - before, 200 * inputs.size());
}

TEST(VettedBesideOpenSsl, AesCtrAndX25519AgreeWithOpenSsl) {
  uint8_t key[32], iv[16];
  ASSERT_TRUE(random_bytes(key, 32));
  ASSERT_TRUE(random_bytes(iv, 16));
  // 333 bytes take 21 blocks. Even with iv[15] at 255 the last counter is 255 + 20 = 275, which
  // carries no further than byte 14, so both ways of counting agree.
  iv[12] = iv[13] = iv[14] = 0;  // keep OpenSSL's 128-bit counter from carrying into byte 11
  std::vector<uint8_t> data(333), ours(333), theirs(333);
  ASSERT_TRUE(random_bytes(data.data(), data.size()));

  AesCtr ctr;
  ASSERT_TRUE(ctr.init(key, 256));
  ctr.process(iv, data.data(), ours.data(), data.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key, iv), 1);
  ASSERT_EQ(EVP_EncryptUpdate(c, theirs.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(c, theirs.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(ours, theirs);

  uint8_t secret[32], pub[32], peer_secret[32], peer_pub[32], shared[32];
  ASSERT_TRUE(x25519_generate_secret(secret));
  ASSERT_TRUE(x25519_generate_secret(peer_secret));
  x25519_public_from_secret(secret, pub);
  x25519_public_from_secret(peer_secret, peer_pub);
  ASSERT_TRUE(x25519_shared(secret, peer_pub, shared));

  // OpenSSL takes the other side of the exchange, with peer_secret and our pub. Equal results
  // therefore check the public key computed by x25519_public_from_secret as well as the shared
  // secret.
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, peer_secret, 32);
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, 32);
  ASSERT_TRUE(mine && other);
  EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(mine, nullptr);
  uint8_t theirs_shared[32];
  // In and out: the room in the buffer before the derive call, the bytes written after it.
  size_t len = sizeof theirs_shared;
  ASSERT_EQ(EVP_PKEY_derive_init(dc), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(dc, other), 1);
  ASSERT_EQ(EVP_PKEY_derive(dc, theirs_shared, &len), 1);
  EVP_PKEY_CTX_free(dc);
  EVP_PKEY_free(mine);
  EVP_PKEY_free(other);
  EXPECT_EQ(to_hex(theirs_shared, len), to_hex(shared, 32));
}

}  // namespace
}  // namespace nq::crypto
