/*
 * Checks both HMAC functions against published vectors, then probes key lengths around the 64-byte
 * block and a backend change in the middle of a message. tag256 and tag1 wrap the one-shot calls
 * and return hex, so results compare directly with the strings in the vectors. The last test
 * drives HmacSha256 itself, because only the incremental object can be caught between init and
 * finish.
 */
#include "native/crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/crypto/primitives_testing.h"
#include "native/crypto/sha1.h"

namespace nq::crypto {
namespace {

using testing::bytes;
using testing::hex;
using testing::to_hex;

std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

// The result is 64 hex digits; callers that want a shorter tag cut the string, at two digits per
// byte.
std::string tag256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg) {
  uint8_t out[32];
  hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), out);
  return to_hex(out, 32);
}

std::string tag1(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg) {
  uint8_t out[20];
  hmac_sha1(key.data(), key.size(), msg.data(), msg.size(), out);
  return to_hex(out, 20);
}

struct Rfc {
  std::vector<uint8_t> key, msg;
  std::string sha256, sha1;  // RFC 4231 and RFC 2202; empty where that RFC has no such case
};

// Keys of 131 and 80 bytes both exceed the 64-byte block and so take the hash-the-key branch; the
// others are padded with zeros.
std::vector<Rfc> rfc_cases() {
  const auto k25 = hex("0102030405060708090a0b0c0d0e0f10111213141516171819");
  return {
      {repeat(0x0b, 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {k25, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {repeat(0x0c, 20), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {repeat(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", ""},
      {repeat(0xaa, 131),
       bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", ""},
      {repeat(0xaa, 80), bytes("Test Using Larger Than Block-Size Key - Hash Key First"), "",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {repeat(0xaa, 80),
       bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"), "",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
}

class HmacTest : public testing::OnBackendTest {};
NQ_ON_BOTH_BACKENDS(HmacTest);

TEST_P(HmacTest, Rfc4231AndRfc2202) {
  for (const auto& c : rfc_cases()) {
    // RFC 4231's case 5 publishes a truncated tag: compare its prefix.
    if (!c.sha256.empty()) {
      // The truncated entry has 32 digits, so 16 bytes are compared; the other entries have 64 and
      // compare the whole tag.
      EXPECT_EQ(tag256(c.key, c.msg).substr(0, c.sha256.size()), c.sha256);
    }
    if (!c.sha1.empty()) {
      EXPECT_EQ(tag1(c.key, c.msg), c.sha1);
    }
  }
}

TEST_P(HmacTest, Wycheproof) {
  for (const char* file : {"hmac_sha256_test.json", "hmac_sha1_test.json"}) {
    const bool sha256 = std::string(file).starts_with("hmac_sha256");
    const auto doc = testing::wycheproof(file);
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
      // The file gives tag sizes in bits: 128 becomes 16 bytes, or 32 hex digits below.
      const size_t tag_bytes = group["tagSize"].get<size_t>() / 8;
      for (const auto& t : group["tests"]) {
        const auto key = hex(t["key"].get<std::string>());
        const auto msg = hex(t["msg"].get<std::string>());
        const std::string want = t["tag"].get<std::string>();
        const std::string got =
            (sha256 ? tag256(key, msg) : tag1(key, msg)).substr(0, 2 * tag_bytes);
        // Works in both directions: a valid case must match, and a case with any other result must
        // not.
        EXPECT_EQ(got == want, t["result"] == "valid") << file << " tcId " << t["tcId"];
        ++checked;
      }
    }
    // Without this, a file with no groups would pass unnoticed.
    EXPECT_GT(checked, 100) << file;
  }
}

TEST_P(HmacTest, KeysAtAndBeyondTheBlockSize) {
  std::vector<uint8_t> key64(64), key65(65);
  // The cast wraps modulo 256, so index 37 gives 260 - 256 = 4. The 65 bytes are all different,
  // and key64 is the same sequence without its last byte.
  for (size_t i = 0; i < 65; ++i) key65[i] = static_cast<uint8_t>(i * 7 + 1);
  std::copy_n(key65.begin(), 64, key64.begin());
  const auto msg = bytes("message");

  // 64 bytes are used as they are: the tag differs from the one under the key's hash.
  uint8_t h64[32];
  Sha256::hash(key64.data(), key64.size(), h64);
  EXPECT_NE(tag256(key64, msg), tag256({h64, h64 + 32}, msg));

  uint8_t h65[32];
  // One byte over the block is enough to switch to hashing. The 32-byte digest used as a key is
  // padded to the same block, so the tags must agree.
  Sha256::hash(key65.data(), key65.size(), h65);
  EXPECT_EQ(tag256(key65, msg), tag256({h65, h65 + 32}, msg));

  uint8_t s65[20];
  // The same rule for SHA-1, whose digest fills 20 bytes of the block.
  Sha1::hash(key65.data(), key65.size(), s65);
  EXPECT_EQ(tag1(key65, msg), tag1({s65, s65 + 20}, msg));
}

// A switch between init and finish does not change the tag; the object is reusable.
TEST_P(HmacTest, SwitchMidMacAndReinit) {
  const auto key = bytes("Jefe");
  const auto msg = bytes("what do ya want for nothing?");
  const Backend other =
      GetParam() == Backend::kBoringSsl ? Backend::kHandWritten : Backend::kBoringSsl;
  HmacSha256 mac;
  // The second round starts from an object whose outer pad finish has wiped, so init must rebuild
  // the whole state.
  for (int round = 0; round < 2; ++round) {
    // Needed in each round, since the previous one ended with the other backend selected.
    set_backend(GetParam());
    mac.init(key.data(), key.size());
    // Splits the 28-byte message after "what do ya", leaving a partial block buffered across the
    // switch.
    mac.update(msg.data(), 10);
    set_backend(other);
    mac.update(msg.data() + 10, msg.size() - 10);
    uint8_t out[32];
    // The outer hash is created in here, after the switch, while the inner hash began before it.
    mac.finish(out);
    EXPECT_EQ(to_hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  }
}

}  // namespace
}  // namespace nq::crypto
