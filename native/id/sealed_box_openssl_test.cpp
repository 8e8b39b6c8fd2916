// Sealed boxes against OpenSSL: a version-1 box built entirely by OpenSSL opens with our
// code, and the golden boxes' keys, tags and payloads check out under OpenSSL's HKDF,
// AES-256-CTR and HMAC.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/crypto/base64.h"
#include "native/crypto/labels.h"
#include "native/id/identity.h"
#include "native/id/sealed_box.h"
#include "tests/support/hex.h"
#include "tests/fixtures/openssl_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joined to the absolute source directory compiled in as NQ_SOURCE_DIR, so the working directory
// of the test run does not matter.
std::string testdata(const std::string& name) {
  return std::string(NQ_SOURCE_DIR) + "/native/id/testdata/" + name;
}

using nq::testing::unhex;

nlohmann::json json_file(const std::string& name) {
  std::ifstream in(testdata(name));
  return nlohmann::json::parse(in);
}

// The salt is empty; the first argument carries the input secret and `info` the context, as the
// box format lays them out.
Bytes hkdf(const Bytes& ikm, const Bytes& info, size_t n) {
  return nq::testing::openssl_hkdf({}, ikm, info, n);
}

using nq::testing::openssl_ctr;
using nq::testing::openssl_hmac;

Bytes label_bytes(std::string_view v) { return Bytes(v.begin(), v.end()); }

nq::crypto::RsaPrivateKey identity_a() {
  std::ifstream in(testdata("identity_a.nqid"), std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  nq::crypto::RsaPrivateKey key;
  std::string error;
  // A fatal ASSERT needs a function that returns void, so a failed load is only recorded here and
  // the key goes back to the caller as it stands.
  EXPECT_TRUE(nq::id::identity_from_bytes(bytes.data(), bytes.size(), key, error)) << error;
  return key;
}

TEST(SealedBoxOpenSsl, BoxSealedByOpenSslOpens) {
  Bytes spki;
  ASSERT_TRUE(nq::crypto::base64_decode(json_file("identity_a.json")["spki_base64"], spki));
  // d2i_PUBKEY advances the pointer it is given past the bytes it parsed, so it works on a copy.
  const uint8_t* p = spki.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(pkey, nullptr);

  Bytes k(32), iv(16);
  ASSERT_EQ(RAND_bytes(k.data(), 32), 1);
  ASSERT_EQ(RAND_bytes(iv.data(), 16), 1);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  // OpenSSL's OAEP defaults to SHA-1, so both the label digest and the mask digest are set to
  // SHA-256, which the opener must agree with.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  size_t ct_len = 0;
  // With no output buffer the call only reports how much room is needed; the second call stores
  // the length really written, hence the resize after it.
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &ct_len, k.data(), 32), 1);
  Bytes rsa_ct(ct_len);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, rsa_ct.data(), &ct_len, k.data(), 32), 1);
  rsa_ct.resize(ct_len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);

  const std::string text = "sealed by someone else entirely";
  // The 64 derived bytes are two keys: the first 32 encrypt the body, the last 32 key the HMAC.
  Bytes keys = hkdf(k, label_bytes(nq::labels::seal::kInfo.view()), 64);
  // Version, a zero byte, then the RSA ciphertext length high byte first: a length of 256 is
  // written as 1, 0.
  Bytes box = {1, 0, static_cast<uint8_t>(ct_len >> 8), static_cast<uint8_t>(ct_len)};
  box.insert(box.end(), rsa_ct.begin(), rsa_ct.end());
  box.insert(box.end(), iv.begin(), iv.end());
  Bytes body =
      openssl_ctr(keys.data(), iv.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  box.insert(box.end(), body.begin(), body.end());
  // The tag covers everything before it, header included, so it is computed after the body is in
  // place and before it is appended itself.
  Bytes tag = openssl_hmac(keys.data() + 32, box.data(), box.size());
  box.insert(box.end(), tag.begin(), tag.end());

  Bytes out;
  ASSERT_TRUE(nq::id::open_sealed(identity_a(), box.data(), box.size(), out));
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
}

TEST(SealedBoxOpenSsl, GoldenBoxesCheckOutUnderOpenSsl) {
  nlohmann::json j = json_file("boxes.json");
  const Bytes pt = unhex(j["plaintext"]);
  for (const char* version : {"v1", "v2"}) {
    const bool hybrid = std::string(version) == "v2";
    const Bytes box = unhex(j[version]["box"]);
    // Big-endian length of the RSA ciphertext: bytes 1 and 0 give 256.
    const size_t l = (box[2] << 8) | box[3];
    Bytes ikm = unhex(j[version]["box_secret"]);
    Bytes info;
    if (hybrid) {
      Bytes s = unhex(j[version]["shared_secret"]);
      // Order matters: the box secret comes first and the ML-KEM shared secret follows it.
      ikm.insert(ikm.end(), s.begin(), s.end());
      info = label_bytes(nq::labels::seal::kHybridInfo.view());
      Bytes digest(32);
      unsigned dl = 0;
      // The digest binds both ciphertexts to the keys: it starts after the 4-byte header and runs
      // over the RSA part and the 1088 ML-KEM bytes.
      EVP_Digest(box.data() + 4, l + 1088, digest.data(), &dl, EVP_sha256(), nullptr);
      info.insert(info.end(), digest.begin(), digest.end());
    } else {
      info = label_bytes(nq::labels::seal::kInfo.view());
    }
    Bytes keys = hkdf(ikm, info, 64);
    // Everything ahead of the IV: with an RSA part of 256 bytes that is 260 for version 1 and 1348
    // for version 2.
    const size_t header = 4 + l + (hybrid ? 1088 : 0);
    // Fatal, because the offsets below rely on this exact size.
    ASSERT_EQ(box.size(), header + 16 + pt.size() + 32);
    EXPECT_EQ(openssl_hmac(keys.data() + 32, box.data(), box.size() - 32), Bytes(box.end() - 32, box.end()))
        << version;
    // CTR mode runs the same way in both directions, so feeding it the ciphertext yields the
    // plaintext.
    EXPECT_EQ(openssl_ctr(keys.data(), box.data() + header, box.data() + header + 16, pt.size()), pt)
        << version;
  }
}

}  // namespace
