// The golden call packets recomputed with OpenSSL's HKDF, AES-256-CTR and HMAC.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/crypto/labels.h"
#include "tests/support/hex.h"
#include "tests/fixtures/openssl_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

using nq::testing::unhex;

// One packet: header, AES-256-CTR from the counter block, first 8 bytes of the HMAC.
Bytes packet(const uint8_t* key, const uint8_t* mac_key, const uint8_t* salt, uint8_t direction,
             int type, uint32_t counter, const Bytes& payload) {
  // The type fills the low nibble under version 2, so type 6 gives 0x26; the counter follows
  // big-endian in 24 bits.
  Bytes out = {static_cast<uint8_t>(0x20 | type), static_cast<uint8_t>(counter >> 16),
               static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
  // The eight bytes not listed are zero, so block counting starts at zero for each packet.
  uint8_t block[16] = {salt[0], salt[1], salt[2], salt[3], direction, out[1], out[2], out[3]};
  Bytes body = nq::testing::openssl_ctr(key, block, payload.data(), payload.size());
  out.insert(out.end(), body.begin(), body.end());
  // The MAC covers header and ciphertext, so it must be taken after the body is appended and
  // before the tag is.
  Bytes tag = nq::testing::openssl_hmac(mac_key, out.data(), out.size());
  out.insert(out.end(), tag.begin(), tag.begin() + 8);
  return out;
}

TEST(SessionOpenSsl, GoldenPacketsBeforeTheRekey) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/native/crypto/testdata/session_packets.json");
  ASSERT_TRUE(in);
  nlohmann::json j = nlohmann::json::parse(in);
  Bytes salt = unhex(j["first"]), second = unhex(j["second"]), secret = unhex(j["secret"]);
  salt.insert(salt.end(), second.begin(), second.end());
  // The 136 bytes split into caller key 0-31 and MAC key 32-63, callee key 64-95 and MAC key
  // 96-127, then the four-byte salts at 128 and 132.
  Bytes okm = nq::testing::openssl_hkdf(salt, secret, nq::labels::session::kKeyLabel.view(), 136);
  EXPECT_EQ(nq::testing::openssl_hkdf(salt, secret, nq::labels::session::kConfirmLabel.view(), 32),
            unhex(j["finished"]));

  uint32_t caller_counter = 0, callee_counter = 0;
  int checked = 0;
  for (const auto& pk : j["packets"]) {
    // The derived bytes hold only the initial keys, so packets from the first rekey on cannot be
    // recomputed here.
    if (pk.contains("rekey")) break;
    const std::string from = pk["from"];
    const bool caller = from == "caller";
    const uint8_t* half = okm.data() + (caller ? 0 : 64);
    const uint8_t* s = okm.data() + (caller ? 128 : 132);
    // Each direction numbers its packets from zero, so the fixture must list them in sealing
    // order.
    uint32_t& counter = caller ? caller_counter : callee_counter;
    EXPECT_EQ(
        packet(half, half + 32, s, caller ? 0 : 1, pk["type"], counter++, unhex(pk["payload"])),
        unhex(pk["packet"]))
        << pk.dump();
    ++checked;
  }
  // Without a minimum, an empty list or a leading rekey would pass with nothing compared.
  EXPECT_GE(checked, 4);
}

}  // namespace
