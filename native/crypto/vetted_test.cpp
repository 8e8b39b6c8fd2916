// The switch, the counters and the description line, through the flat functions.
#include "native/crypto/vetted.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "native/api/nq.h"
#include "native/crypto/aes.h"
#include "native/crypto/backend.h"
#include "native/crypto/hkdf.h"
#include "native/crypto/hmac.h"
#include "native/crypto/md5.h"
#include "native/crypto/sha1.h"
#include "native/crypto/sha256.h"
#include "native/crypto/x25519.h"

namespace nq::crypto {
namespace {

// The return value is the full length without the NUL, so a result below the buffer size shows
// that the line was not cut.
std::string describe() {
  char buf[512];
  int n = nq_crypto_describe(buf, sizeof buf);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(sizeof buf));
  return std::string(buf);
}

// Taken before main, so before any test has done cryptographic work.
const int g_backend_at_start = nq_crypto_backend();
const std::string g_line_at_start = describe();

TEST(CryptoDescribe, AtProcessStart) {
  EXPECT_EQ(g_backend_at_start, 0);
  const std::string tail = "; on BoringSSL so far: 0 AES keys, 0 hashes, 0 X25519, 0 RSA";
  // Which AES text appears depends on the CPU running the test, so either is accepted; the
  // counters must be zero in both cases.
  EXPECT_TRUE(
      g_line_at_start == "BoringSSL; AES: BoringSSL, in the CPU's AES instructions" + tail ||
      g_line_at_start == "BoringSSL; AES: BoringSSL, constant-time software (no tables)" + tail)
      << g_line_at_start;
}

TEST(CryptoDescribe, CopyOutConvention) {
  const std::string full = describe();
  const int len = static_cast<int>(full.size());
  // A null buffer asks for the length alone, whatever size is passed with it.
  EXPECT_EQ(nq_crypto_describe(nullptr, 0), len);
  EXPECT_EQ(nq_crypto_describe(nullptr, 100), len);
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(nq_crypto_describe(buf, 0), len);
  // With size 0 not even a terminator is written.
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(nq_crypto_describe(buf, 10), len);
  // Size 10 leaves room for 9 characters and a NUL at buf[9]; the untouched 'x' at buf[10] shows
  // that nothing went past the given size.
  EXPECT_EQ(std::string(buf), full.substr(0, 9));
  EXPECT_EQ(buf[10], 'x');
  EXPECT_EQ(nq_crypto_describe(buf, 1), len);
  EXPECT_EQ(buf[0], '\0');

  // Exactly the length: one byte short of room for the NUL, so the last byte is cut.
  std::vector<char> exact(full.size() + 1, 'x');
  EXPECT_EQ(nq_crypto_describe(exact.data(), len), len);
  EXPECT_EQ(exact[len - 1], '\0');
  EXPECT_EQ(std::string(exact.data()), full.substr(0, full.size() - 1));
  EXPECT_EQ(exact[len], 'x');
}

TEST(CryptoSwitch, FlatFunctionsAndDescription) {
  EXPECT_EQ(nq_crypto_set_backend(2), NQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nq_crypto_set_backend(-1), NQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nq_crypto_backend(), 0);

  uint8_t d[32];
  Sha256::hash("x", 1, d);  // make sure the counters are not all zero
  const std::string before = describe();
  // Keeps the tail of the line with the counters, to be compared once the other back end has done
  // some work.
  const std::string counters = before.substr(before.find("; on BoringSSL so far: "));

  ASSERT_EQ(nq_crypto_set_backend(1), NQ_OK);
  EXPECT_EQ(nq_crypto_backend(), 1);
  // A refused value must leave the current selection alone; it is tried again here because falling
  // back to 0 would have gone unnoticed above.
  EXPECT_EQ(nq_crypto_set_backend(-1), NQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nq_crypto_backend(), 1);
  // Work on the hand-written back end leaves the counters where they were.
  Sha256::hash("x", 1, d);
  Aes aes;
  ASSERT_TRUE(aes.set_key(d, 256));
  x25519_public_from_secret(d, d);
  EXPECT_EQ(describe(), "hand-written; AES: hand-written, lookup tables (T-tables)" + counters);

  ASSERT_EQ(nq_crypto_set_backend(0), NQ_OK);
  EXPECT_EQ(nq_crypto_backend(), 0);
  // The whole line is back, counters included, so neither the switch nor the work in between has
  // moved them.
  EXPECT_EQ(describe(), before);
}

TEST(CryptoSwitch, BackendNamesAndCounterBounds) {
  EXPECT_STREQ(backend_name(Backend::kBoringSsl), "BoringSSL");
  EXPECT_STREQ(backend_name(Backend::kHandWritten), "hand-written");
  // A value outside the enum is treated as BoringSSL, both when it is named and when it is
  // selected.
  EXPECT_STREQ(backend_name(static_cast<Backend>(7)), "BoringSSL");
  set_backend(static_cast<Backend>(5));
  EXPECT_EQ(backend(), Backend::kBoringSsl);
  count_vetted(static_cast<Primitive>(4));  // ignored
  // Reading an out-of-range counter gives 0 instead of indexing past the array of counters.
  EXPECT_EQ(vetted_operations(static_cast<Primitive>(4)), 0u);
  EXPECT_EQ(vetted_operations(static_cast<Primitive>(-1)), 0u);
}

// One row of the table: an operation and how far it moves three counters while BoringSSL is
// selected. RSA has no column because no row may move that counter.
struct Delta {
  const char* what;
  std::function<void()> run;
  uint64_t hashes, aes_keys, x25519;
};

// How much each operation counts on BoringSSL; the hand-written back end counts nothing.
TEST(CryptoCounters, WhatEachOperationCounts) {
  const std::vector<uint8_t> k64(64, 1), k65(65, 2), data(100, 3);
  uint8_t out[160];
  // The hash counts add up from starts of a hash. A one-shot HMAC takes 3, and a key longer than
  // the 64-byte block takes 1 more because it is hashed first. HKDF is one HMAC to extract and one
  // per 32-byte output block: 0 bytes cost 3, 68 bytes need 3 blocks and cost 3 + 3 * 3 = 12, and
  // a 65-byte salt with one block costs 4 + 3 = 7.
  const std::vector<Delta> table = {
      {"Sha256::hash", [&] { Sha256::hash(data.data(), data.size(), out); }, 1, 0, 0},
      {"Sha256 construct, reset",
       [&] {
         // Construction already starts a hash and reset starts another, so this counts 2 although
         // one digest comes out.
         Sha256 h;
         h.reset();
         h.finish(out);
       },
       2, 0, 0},
      {"hmac_sha256, 64-byte key", [&] { hmac_sha256(k64.data(), 64, data.data(), 100, out); }, 3,
       0, 0},
      {"hmac_sha256, 65-byte key", [&] { hmac_sha256(k65.data(), 65, data.data(), 100, out); }, 4,
       0, 0},
      {"HmacSha256 re-init",
       [&] {
         HmacSha256 m;  // 1
         m.init(k64.data(), 64);
         m.finish(out);  // 2
         m.init(k64.data(), 64);
         m.finish(out);  // 2
       },
       5, 0, 0},
      {"hkdf, 0 bytes", [&] { hkdf_sha256(nullptr, 0, k64.data(), 64, nullptr, 0, out, 0); }, 3, 0,
       0},
      {"hkdf, 68 bytes",
       [&] { hkdf_sha256(k64.data(), 64, k64.data(), 64, data.data(), 5, out, 68); }, 12, 0, 0},
      {"hkdf, long salt", [&] { hkdf_sha256(k65.data(), 65, k64.data(), 64, nullptr, 0, out, 32); },
       7, 0, 0},
      {"Aes::set_key",
       [&] {
         Aes a;
         a.set_key(k64.data(), 256);
         a.encrypt_block(out, out);
       },
       0, 1, 0},
      {"AesCtr::init refused",
       [&] {
         AesCtr c;
         // 100 bits is no AES key size, yet the attempt counts: the counter records calls to set a
         // key, not accepted keys.
         c.init(k64.data(), 100);
       },
       0, 1, 0},
      {"x25519 public", [&] { x25519_public_from_secret(k64.data(), out); }, 0, 0, 1},
      {"x25519 shared", [&] { x25519_shared(k64.data(), k65.data(), out); }, 0, 0, 1},
      {"x25519 generate", [&] { x25519_generate_secret(out); }, 0, 0, 0},
      {"SHA-1, MD5, HMAC-SHA1",
       [&] {
         Sha1::hash(data.data(), 100, out);
         Md5::hash(data.data(), 100, out);
         hmac_sha1(k65.data(), 65, data.data(), 100, out);
       },
       0, 0, 0},
  };
  for (Backend b : {Backend::kBoringSsl, Backend::kHandWritten}) {
    set_backend(b);
    const bool vetted = b == Backend::kBoringSsl;
    for (const auto& row : table) {
      // Counters run on for the whole process, so each row compares the difference across its own
      // run.
      const uint64_t h = vetted_operations(Primitive::kHashes);
      const uint64_t a = vetted_operations(Primitive::kAesKeys);
      const uint64_t x = vetted_operations(Primitive::kX25519);
      const uint64_t r = vetted_operations(Primitive::kRsa);
      row.run();
      EXPECT_EQ(vetted_operations(Primitive::kHashes) - h, vetted ? row.hashes : 0) << row.what;
      EXPECT_EQ(vetted_operations(Primitive::kAesKeys) - a, vetted ? row.aes_keys : 0) << row.what;
      EXPECT_EQ(vetted_operations(Primitive::kX25519) - x, vetted ? row.x25519 : 0) << row.what;
      EXPECT_EQ(vetted_operations(Primitive::kRsa), r) << row.what;
    }
  }
  // Later tests expect BoringSSL to be selected, and the loop ends on the hand-written back end.
  set_backend(Backend::kBoringSsl);
}

// The description reads the counters: one more hash shows up in the line.
TEST(CryptoCounters, DescriptionFollowsTheCounters) {
  const uint64_t hashes = vetted_operations(Primitive::kHashes);
  uint8_t d[32];
  Sha256::hash("abc", 3, d);
  // The surrounding commas and spaces make the number match whole, so 12 is not found inside 112.
  EXPECT_NE(describe().find(", " + std::to_string(hashes + 1) + " hashes, "), std::string::npos)
      << describe();
}

TEST(VettedWrappers, RefuseBadAesSizesWithoutTouchingStorage) {
  alignas(vetted::kStorageAlign) unsigned char storage[vetted::kAesKeyStorage] = {};
  // 64 bytes cover even the 512-bit request, so no size tried here reaches past the key.
  const std::vector<uint8_t> key(64, 9);
  for (int bits : {0, 64, 100, 512}) EXPECT_FALSE(vetted::aes_set_key(key.data(), bits, storage));
  // The storage started at zero, so any byte written before a refusal would show.
  for (unsigned char c : storage) ASSERT_EQ(c, 0);
  EXPECT_TRUE(vetted::aes_set_key(key.data(), 192, storage));
}

}  // namespace
}  // namespace nq::crypto
