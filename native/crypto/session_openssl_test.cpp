// The golden call packets recomputed with OpenSSL's HKDF, AES-256-CTR and HMAC.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/crypto/labels.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return b;
}

Bytes hkdf(const Bytes& salt, const Bytes& ikm, std::string_view info, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// One packet: header, AES-256-CTR from the counter block, first 8 bytes of the HMAC.
Bytes packet(const uint8_t* key, const uint8_t* mac_key, const uint8_t* salt, uint8_t direction,
             int type, uint32_t counter, const Bytes& payload) {
  Bytes out = {static_cast<uint8_t>(0x20 | type), static_cast<uint8_t>(counter >> 16),
               static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
  uint8_t block[16] = {salt[0], salt[1], salt[2], salt[3], direction, out[1], out[2], out[3]};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key, block);
  Bytes body(payload.size());
  int len = 0;
  if (!payload.empty()) {
    EVP_EncryptUpdate(c, body.data(), &len, payload.data(), static_cast<int>(payload.size()));
  }
  EVP_CIPHER_CTX_free(c);
  out.insert(out.end(), body.begin(), body.end());
  uint8_t tag[32];
  unsigned tl = 0;
  HMAC(EVP_sha256(), mac_key, 32, out.data(), out.size(), tag, &tl);
  out.insert(out.end(), tag, tag + 8);
  return out;
}

TEST(SessionOpenSsl, GoldenPacketsBeforeTheRekey) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/native/crypto/testdata/session_packets.json");
  ASSERT_TRUE(in);
  nlohmann::json j = nlohmann::json::parse(in);
  Bytes salt = unhex(j["first"]), second = unhex(j["second"]), secret = unhex(j["secret"]);
  salt.insert(salt.end(), second.begin(), second.end());
  Bytes okm = hkdf(salt, secret, nq::labels::session::kKeyLabel.view(), 136);
  EXPECT_EQ(hkdf(salt, secret, nq::labels::session::kConfirmLabel.view(), 32),
            unhex(j["finished"]));

  uint32_t caller_counter = 0, callee_counter = 0;
  int checked = 0;
  for (const auto& pk : j["packets"]) {
    if (pk.contains("rekey")) break;
    const std::string from = pk["from"];
    const bool caller = from == "caller";
    const uint8_t* half = okm.data() + (caller ? 0 : 64);
    const uint8_t* s = okm.data() + (caller ? 128 : 132);
    uint32_t& counter = caller ? caller_counter : callee_counter;
    EXPECT_EQ(
        packet(half, half + 32, s, caller ? 0 : 1, pk["type"], counter++, unhex(pk["payload"])),
        unhex(pk["packet"]))
        << pk.dump();
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

}  // namespace
