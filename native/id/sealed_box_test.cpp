/*
 * Seals, opens and deliberately damages boxes of both versions, with keys loaded from disk once
 * and shared through Keys. The small helpers hide the difference between versions, so most tests
 * run the same steps for 1 and 2. Round trips mix the crypto backends, and tests that switch
 * backend must put BoringSSL back, as the setting outlasts them. Refusal tests often start with a
 * marker value in the output and check that it survives. The lower-level assemble call takes its
 * secrets from the caller, which lets the golden and unknown-version tests work on boxes with
 * known keys.
 */
#include "native/id/sealed_box.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/crypto/backend.h"
#include "native/crypto/hkdf.h"
#include "native/crypto/hmac.h"
#include "native/crypto/labels.h"
#include "native/crypto/random.h"
#include "native/crypto/rsa.h"
#include "native/crypto/sha256.h"
#include "native/id/identity.h"
#include "tests/support/hex.h"

namespace {

using nq::crypto::Backend;
using nq::crypto::RsaPrivateKey;
using Bytes = std::vector<uint8_t>;

std::string testdata(const std::string& name) {
  return std::string(NQ_SOURCE_DIR) + "/native/id/testdata/" + name;
}

using nq::testing::unhex;

// Fixed keys: RSA key generation stays out of the tests.
struct Keys {
  // The private keys are declared ahead of the ML-KEM public keys, which the constructor body
  // derives from them.
  RsaPrivateKey a, b, small;
  Bytes pq_a, pq_b, pq_small;

  // Built on the first call and shared by later ones; the tests only read it, so their order does
  // not matter.
  static const Keys& get() {
    static const Keys k;
    return k;
  }

 private:
  static RsaPrivateKey load(const std::string& name) {
    std::ifstream in(testdata(name), std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    RsaPrivateKey key;
    std::string error;
    // Not fatal, as ASSERT cannot be used in a function that returns a value: a bad file shows up
    // here first and then in the tests that use the key.
    EXPECT_TRUE(nq::id::identity_from_bytes(bytes.data(), bytes.size(), key, error)) << error;
    return key;
  }
  Keys()
      : a(load("identity_a.nqid")), b(load("identity_b.nqid")), small(load("identity_small.nqid")) {
    EXPECT_TRUE(nq::id::pq_public_of(a, pq_a));
    EXPECT_TRUE(nq::id::pq_public_of(b, pq_b));
    EXPECT_TRUE(nq::id::pq_public_of(small, pq_small));
  }
};

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// For version 1 `pq` is ignored, so callers may pass an empty one; any other number takes the
// hybrid path.
bool seal(int version, const RsaPrivateKey& to, const Bytes& pq, const Bytes& pt, Bytes& box) {
  if (version == 1) return nq::id::seal_to(to.public_key(), pt.data(), pt.size(), box);
  return nq::id::seal_to_hybrid(to.public_key(), pq.data(), pq.size(), pt.data(), pt.size(), box);
}

// The same box through the recipient's keys made ready once.
bool seal_prepared(int version, const RsaPrivateKey& to, const Bytes& pq, const Bytes& pt,
                   Bytes& box) {
  // A null ML-KEM key asks for a version-1 sealing key, so `pq` is withheld unless version 2 is
  // wanted.
  const auto key = nq::id::SealingKey::make(to.public_key(), version == 2 ? pq.data() : nullptr,
                                            version == 2 ? pq.size() : 0);
  // Stops at a null key before using it, and also fails when the key made is of the wrong kind,
  // which a successful seal alone would not show.
  return key && key->hybrid() == (version == 2) && key->seal(pt.data(), pt.size(), box);
}

bool open(const RsaPrivateKey& own, const Bytes& box, Bytes& out) {
  return nq::id::open_sealed(own, box.data(), box.size(), out);
}

// One round trip: the box version, the backend that seals and the backend that opens.
struct Case {
  int version;
  Backend seal_on, open_on;
};

class SealedBoxVersions : public ::testing::TestWithParam<Case> {
 protected:
  // Done here and not at the end of the test body, since a failed ASSERT leaves the body early and
  // the next test would inherit the backend.
  void TearDown() override { nq::crypto::set_backend(Backend::kBoringSsl); }
};

TEST_P(SealedBoxVersions, OpensOnlyForTheRecipientAcrossBackends) {
  const Keys& k = Keys::get();
  const Case c = GetParam();
  const size_t overhead = c.version == 1 ? nq::id::kBoxV1Overhead : nq::id::kBoxV2Overhead;
  for (const bool prepared : {false, true}) {
    // The sizes are both ends of the allowed range and one between. At size 0 the vector's data
    // pointer may be null, which sealing has to accept.
    for (size_t size : {size_t{0}, size_t{45}, nq::id::kBoxMaxPlaintext}) {
      SCOPED_TRACE(prepared ? "prepared key" : "stateless");
      Bytes pt(size);
      // A pattern that wraps at 256, so misplaced bytes show: it begins 7, 38, 69, and index 9
      // gives 286, stored as 30.
      for (size_t i = 0; i < size; ++i) pt[i] = static_cast<uint8_t>(i * 31 + 7);
      nq::crypto::set_backend(c.seal_on);
      Bytes box;
      ASSERT_TRUE(prepared ? seal_prepared(c.version, k.a, k.pq_a, pt, box)
                           : seal(c.version, k.a, k.pq_a, pt, box))
          << size;
      // 256 is the RSA ciphertext length for identity_a; the overhead constant covers only the
      // parts whose size does not depend on the key or the text.
      EXPECT_EQ(box.size(), overhead + 256 + size);
      EXPECT_EQ(box[0], c.version);

      nq::crypto::set_backend(c.open_on);
      // Starts non-empty, so an open that appended instead of replacing would fail the comparison.
      Bytes out = {9, 9};
      ASSERT_TRUE(open(k.a, box, out)) << size;
      EXPECT_EQ(out, pt);
      // The wrong recipient must be refused without a trace in the output.
      Bytes untouched = {7};
      EXPECT_FALSE(open(k.b, box, untouched));
      EXPECT_EQ(untouched, Bytes{7});
    }
  }
}

// Every pair has BoringSSL on at least one side, so the hand-written code is measured against it
// and not against itself.
INSTANTIATE_TEST_SUITE_P(Boxes, SealedBoxVersions,
                         ::testing::Values(Case{1, Backend::kBoringSsl, Backend::kBoringSsl},
                                           Case{1, Backend::kHandWritten, Backend::kBoringSsl},
                                           Case{1, Backend::kBoringSsl, Backend::kHandWritten},
                                           Case{2, Backend::kBoringSsl, Backend::kBoringSsl},
                                           Case{2, Backend::kHandWritten, Backend::kBoringSsl},
                                           Case{2, Backend::kBoringSsl, Backend::kHandWritten}));

TEST(SealedBox, EverySingleBitFlipIsRefused) {
  const Keys& k = Keys::get();
  const Bytes pt = text_bytes("hi!");
  Bytes v1, v2;
  ASSERT_TRUE(seal(1, k.small, {}, pt, v1));
  ASSERT_TRUE(seal(2, k.small, k.pq_small, pt, v2));
  Bytes out;
  // The unchanged boxes must open first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(open(k.small, v1, out));
  ASSERT_TRUE(open(k.small, v2, out));
  // Version 1: every bit. Version 2: one bit in every byte, walking the bit position.
  for (size_t i = 0; i < v1.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = v1;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(open(k.small, bad, out)) << "v1 byte " << i << " bit " << bit;
    }
  }
  for (size_t i = 0; i < v2.size(); ++i) {
    Bytes bad = v2;
    // Byte 0 has bit 0 flipped, byte 7 bit 7, and byte 8 starts again at bit 0.
    bad[i] ^= static_cast<uint8_t>(1 << (i % 8));
    EXPECT_FALSE(open(k.small, bad, out)) << "v2 byte " << i;
  }
}

TEST(SealedBox, MalformedBoxesAreRefused) {
  const Keys& k = Keys::get();
  Bytes v1, v2, big;
  ASSERT_TRUE(seal(1, k.small, {}, text_bytes("abc"), v1));
  ASSERT_TRUE(seal(2, k.small, k.pq_small, text_bytes("abc"), v2));
  ASSERT_TRUE(seal(1, k.small, {}, Bytes(nq::id::kBoxMaxPlaintext), big));

  // Takes the box by value, so the original stays intact for the next case and calls can be nested
  // to change two bytes.
  auto edit = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes grown = big;
  grown.insert(grown.end() - 32, 0);  // ciphertext part of 32769 bytes
  // The two short cases sit one byte under the fixed parts: 4 + 16 + 32 = 52 for version 1, and
  // 1088 more, 1140, for version 2. Setting the high length byte to 0xFF claims at least 65280
  // bytes of RSA ciphertext, far more than the box holds.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"51 bytes", Bytes(v1.begin(), v1.begin() + 51)},
      {"v2 as v1", edit(v2, 0, 1)},
      {"v1 as v2", edit(v1, 0, 2)},
      {"version 0", edit(v1, 0, 0)},
      {"version 3", edit(v1, 0, 3)},
      {"byte 1", edit(v1, 1, 1)},
      {"L zero", edit(edit(v1, 2, 0), 3, 0)},
      {"L past the end", edit(v1, 2, 0xFF)},
      {"v2 short", Bytes(v2.begin(), v2.begin() + 1139)},
      {"v1 truncated", Bytes(v1.begin(), v1.end() - 1)},
      {"v1 extended",
       [&] {
         Bytes b = v1;
         b.push_back(0);
         return b;
       }()},
      {"payload too long", grown},
  };
  for (const auto& [name, box] : cases) {
    Bytes out = {5};
    EXPECT_FALSE(nq::id::open_sealed(k.small, box.empty() ? nullptr : box.data(), box.size(), out))
        << name;
    EXPECT_EQ(out, Bytes{5}) << name;
  }
  // A null pointer with a non-zero length must be refused before anything is read.
  Bytes out;
  EXPECT_FALSE(nq::id::open_sealed(k.small, nullptr, v1.size(), out));
}

// A version this code does not know is refused even under a valid tag. The box has the
// layout and the keys an opener that let version 3 through would use (those of version 2
// with no ML-KEM secret, as it decapsulates only for version 2): only the version byte
// keeps it shut.
TEST(SealedBox, UnknownVersionUnderAValidTagIsRefused) {
  const Keys& k = Keys::get();
  const Bytes secret(32, 0x42), no_secret(32, 0), iv(16, 0x24), mlkem_ct(1088, 0x5c);
  const Bytes pt = text_bytes("hi!");
  Bytes rsa_ct, box;
  ASSERT_TRUE(nq::crypto::rsa_oaep_encrypt(k.small.public_key(), secret.data(), 32, rsa_ct));
  // Built as a proper version-2 box, with 32 zero bytes standing where the ML-KEM shared secret
  // would go.
  ASSERT_TRUE(nq::id::box_detail::assemble(2, rsa_ct, mlkem_ct.data(), secret.data(),
                                           no_secret.data(), iv.data(), pt.data(), pt.size(), box));
  const auto& label = nq::labels::seal::kHybridInfo;
  // The key derivation is repeated by hand here: secret then zeros as input, and the label
  // followed by a digest of both ciphertexts as info.
  Bytes ikm = secret, info(label.data(), label.data() + label.size());
  ikm.insert(ikm.end(), no_secret.begin(), no_secret.end());
  // Makes room for the digest right behind the label, where finish() writes it.
  info.resize(label.size() + 32);
  nq::crypto::Sha256 h;
  h.update(rsa_ct.data(), rsa_ct.size());
  h.update(mlkem_ct.data(), mlkem_ct.size());
  h.finish(info.data() + label.size());
  uint8_t keys[64];
  nq::crypto::hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), info.data(), info.size(), keys, 64);
  // Replaces the last 32 bytes with a tag over all that precedes them; the copy keeps the caller's
  // box as it was.
  auto retag = [&](Bytes b) {
    nq::crypto::hmac_sha256(keys + 32, 32, b.data(), b.size() - 32, b.data() + b.size() - 32);
    return b;
  };
  // Shows that the keys derived above are the right ones. Without this, the refusal below might
  // come from a bad tag and not from the version.
  ASSERT_EQ(retag(box), box);  // the keys the box was made with
  // The version byte is under the tag, so the box is retagged after this change.
  box[0] = 3;
  Bytes out = {5};
  EXPECT_FALSE(open(k.small, retag(box), out));
  EXPECT_EQ(out, Bytes{5});
}

TEST(SealedBox, SealingRefusals) {
  const Keys& k = Keys::get();
  const auto pub = k.small.public_key();
  // One marker byte shared by the refusals below; the checks on `box` further down fail if any of
  // them wrote to it.
  Bytes box = {1};
  // One byte over the limit. It also serves as a valid 3-byte plaintext in the calls where the key
  // is what must be refused.
  Bytes too_long(nq::id::kBoxMaxPlaintext + 1);
  EXPECT_FALSE(nq::id::seal_to(pub, too_long.data(), too_long.size(), box));
  EXPECT_FALSE(nq::id::seal_to(pub, nullptr, 1, box));
  EXPECT_FALSE(nq::id::seal_to(nq::crypto::RsaPublicKey{}, too_long.data(), 3, box));

  Bytes pq = k.pq_small;
  // Three bad ML-KEM keys: one byte short, one byte long, and one of the right 1184 bytes whose
  // 12-bit values all read 4095, above the ML-KEM modulus of 3329.
  Bytes short_pq(pq.begin(), pq.end() - 1), long_pq = pq, bad_pq(1184, 0xFF);
  long_pq.push_back(0);
  for (const Bytes* key : {&short_pq, &long_pq, &bad_pq}) {
    EXPECT_FALSE(nq::id::seal_to_hybrid(pub, key->data(), key->size(), too_long.data(), 3, box));
  }
  EXPECT_FALSE(nq::id::seal_to_hybrid(pub, nullptr, 1184, too_long.data(), 3, box));
  EXPECT_FALSE(
      nq::id::seal_to_hybrid(pub, pq.data(), pq.size(), too_long.data(), too_long.size(), box));
  EXPECT_EQ(box, Bytes{1});
  // The base64 forms have no separate status: an empty string is the refusal.
  EXPECT_EQ(nq::id::seal_to_base64(nq::crypto::RsaPublicKey{}, "x"), "");
  EXPECT_EQ(nq::id::seal_to_hybrid_base64(pub, short_pq, "x"), "");

  // A prepared key refuses the same keys when it is made, and the same plaintexts after.
  for (const Bytes* key : {&short_pq, &long_pq, &bad_pq})
    EXPECT_EQ(nq::id::SealingKey::make(pub, key->data(), key->size()), nullptr);
  // Unlike seal_to_hybrid, which refuses a null ML-KEM key, make() takes the null as a request for
  // a version-1 key, whatever length comes with it.
  EXPECT_EQ(nq::id::SealingKey::make(pub, nullptr, 1184)->hybrid(), false);
  EXPECT_EQ(nq::id::SealingKey::make(nq::crypto::RsaPublicKey{}, nullptr, 0), nullptr);
  const auto prepared = nq::id::SealingKey::make(pub, pq.data(), pq.size());
  ASSERT_NE(prepared, nullptr);
  EXPECT_FALSE(prepared->seal(too_long.data(), too_long.size(), box));
  EXPECT_FALSE(prepared->seal(nullptr, 1, box));
  EXPECT_EQ(box, Bytes{1});
}

TEST(SealedBox, FreshSecretsEveryTime) {
  const Keys& k = Keys::get();
  const Bytes pt = text_bytes("same words");
  for (int version : {1, 2}) {
    Bytes x, y;
    ASSERT_TRUE(seal(version, k.small, k.pq_small, pt, x));
    ASSERT_TRUE(seal(version, k.small, k.pq_small, pt, y));
    ASSERT_EQ(x.size(), y.size());
    size_t same = 0;
    // Starts at 4 because version and length are the same in both boxes. Independent random bytes
    // agree about once in 256, so the limit of one in 16 leaves ample room for chance while a
    // reused secret or IV stretch still stands out.
    for (size_t i = 4; i < x.size(); ++i) same += x[i] == y[i];
    EXPECT_LT(same, x.size() / 16) << version;  // only chance agreement after the header
  }
}

TEST(SealedBox, Base64FormsCarryAnyByte) {
  const Keys& k = Keys::get();
  // The explicit length keeps the embedded zero bytes; without it the string would end after the
  // first letter.
  const std::string pt("a\0b\0\xff", 5);
  std::string v1 = nq::id::seal_to_base64(k.small.public_key(), pt);
  std::string v2 = nq::id::seal_to_hybrid_base64(k.small.public_key(), k.pq_small, pt);
  for (const std::string* box : {&v1, &v2}) {
    std::string out = "old";
    ASSERT_TRUE(nq::id::open_sealed_base64(k.small, *box, out));
    EXPECT_EQ(out, pt);
  }
  // Covers a stray character at either end and a wrong recipient; the old text must survive all
  // three refusals.
  std::string out = "old";
  EXPECT_FALSE(nq::id::open_sealed_base64(k.small, v1 + "!", out));
  EXPECT_FALSE(nq::id::open_sealed_base64(k.small, " " + v1, out));
  EXPECT_FALSE(nq::id::open_sealed_base64(k.b, v1, out));
  EXPECT_EQ(out, "old");
}

// Boxes made once from fixed secrets: boxes open between installations only while
// these stay valid and the format rebuilds them byte for byte.
TEST(SealedBox, GoldenBoxes) {
  std::ifstream in(testdata("boxes.json"));
  ASSERT_TRUE(in);
  nlohmann::json j = nlohmann::json::parse(in);
  const Keys& k = Keys::get();
  const Bytes pt = unhex(j["plaintext"]);
  for (Backend backend : {Backend::kBoringSsl, Backend::kHandWritten}) {
    nq::crypto::set_backend(backend);
    for (const char* version : {"v1", "v2"}) {
      const auto& v = j[version];
      const Bytes box = unhex(v["box"]);
      Bytes out;
      ASSERT_TRUE(open(k.a, box, out)) << version;
      EXPECT_EQ(out, pt);

      const bool hybrid = std::string(version) == "v2";
      const size_t l = (box[2] << 8) | box[3];
      // OAEP is randomised, so encrypting again would not give the same bytes: the RSA ciphertext,
      // and the ML-KEM one for version 2, are taken from the box itself.
      const Bytes rsa_ct(box.begin() + 4, box.begin() + 4 + l);
      const Bytes k_secret = unhex(v["box_secret"]), iv = unhex(v["iv"]);
      const Bytes s = hybrid ? unhex(v["shared_secret"]) : Bytes{};
      Bytes rebuilt;
      // Version 1 has no ML-KEM part, so its ciphertext and shared secret are passed as null.
      ASSERT_TRUE(nq::id::box_detail::assemble(
          hybrid ? 2 : 1, rsa_ct, hybrid ? box.data() + 4 + l : nullptr, k_secret.data(),
          hybrid ? s.data() : nullptr, iv.data(), pt.data(), pt.size(), rebuilt));
      EXPECT_EQ(rebuilt, box) << version;
    }
  }
  // This test is outside the fixture that resets the backend, so it does so itself.
  nq::crypto::set_backend(Backend::kBoringSsl);
}

}  // namespace
