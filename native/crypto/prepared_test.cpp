// Kept key forms give what the stateless entries give, count as they count, and are
// made once per holder.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/crypto/backend.h"
#include "native/crypto/keccak.h"
#include "native/crypto/mlkem.h"
#include "native/crypto/prepared_mlkem.h"
#include "native/crypto/prepared_rsa.h"
#include "native/crypto/primitives_testing.h"
#include "native/crypto/sha256.h"
#include "native/crypto/testdata/rsa_fixture.h"
#include "native/crypto/vetted_mlkem.h"

namespace nq::crypto {
namespace {

using testing::big;
using testing::fixture_key;
using testing::unhex;
using testing::wycheproof;
using Bytes = std::vector<uint8_t>;

using testing::kBoth;
using testing::OnBackend;
using testing::sha256_of;

// A snapshot of the vetted-operation counters. Tests take one before and one after and compare the
// difference, so what earlier tests counted does not matter.
struct Counts {
  uint64_t v[4];
  static Counts now() {
    Counts c;
    // The index is the numeric value of the Primitive, which is why v[int(Primitive::kRsa)] reads
    // the RSA counter below.
    for (int i = 0; i < 4; ++i) c.v[i] = vetted_operations(static_cast<Primitive>(i));
    return c;
  }
  // The argument must be the earlier snapshot: the counters are unsigned and a reversed difference
  // would wrap around.
  Counts since(const Counts& before) const {
    Counts d;
    for (int i = 0; i < 4; ++i) d.v[i] = v[i] - before.v[i];
    return d;
  }
  bool operator==(const Counts& o) const {
    for (int i = 0; i < 4; ++i)
      if (v[i] != o.v[i]) return false;
    return true;
  }
};

// One kept object serves every case of a group, valid and invalid in any order: no
// state of a failed decryption reaches the next one.
TEST(PreparedRsa, WycheproofOaepThroughOneKeptObject) {
  const nlohmann::json doc = wycheproof("rsa_oaep_2048_sha256_mgf1sha256_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    const auto& pk = group["privateKey"];
    RsaPrivateKey k;
    k.n = big(pk["modulus"]);
    k.e = big(pk["publicExponent"]);
    k.d = big(pk["privateExponent"]);
    k.p = big(pk["prime1"]);
    k.q = big(pk["prime2"]);
    k.dp = big(pk["exponent1"]);
    k.dq = big(pk["exponent2"]);
    k.qinv = big(pk["coefficient"]);
    // Holds a pointer to k, not a copy, so k is filled in completely first and outlives it.
    const PreparedRsa prepared(k);
    for (const auto& t : group["tests"]) {
      const Bytes ct = unhex(t["ct"].get<std::string>());
      const Bytes msg = unhex(t["msg"].get<std::string>());
      // The decryption entries take no label and check against the hash of the empty one, so a
      // vector that is valid under some other label has to be refused here.
      const bool expect = t["result"] == "valid" && t["label"].get<std::string>().empty();
      for (Backend b : kBoth) {
        OnBackend on(b);
        // Starts with a stale byte, so a success that forgot to write its output, or appended to
        // it, would show.
        Bytes out{9};
        // An empty ciphertext goes in as a null pointer, which the entry must refuse without
        // reading it.
        const bool ok =
            rsa_oaep_decrypt(prepared, ct.empty() ? nullptr : ct.data(), ct.size(), out);
        EXPECT_EQ(ok, expect) << backend_name(b) << " tcId " << t["tcId"] << " " << t["comment"];
        if (ok) {
          EXPECT_EQ(out, msg) << backend_name(b) << " tcId " << t["tcId"];
        }
      }
      ++checked;
    }
  }
  // Compared with the total the file itself states, so a group that was skipped cannot pass
  // unnoticed.
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

TEST(PreparedRsa, SignsAndDecryptsAsTheStatelessEntries) {
  RsaPrivateKey broken = fixture_key();
  broken.dq.limbs[0] ^= 2;  // signs wrongly: the check must keep the signature back
  const RsaPrivateKey keys[] = {fixture_key(), fixture_key("rsa4096_key.txt"), broken};
  for (const RsaPrivateKey& k : keys) {
    const PreparedRsa prepared(k);
    for (Backend b : kBoth) {
      OnBackend on(b);
      for (const char* text : {"the handshake transcript", "a rendezvous request"}) {
        const Bytes d = sha256_of(text);
        // Starts non-empty to check the refusal as well: for the broken key want stays empty, so
        // got equals it only if the prepared entry clears its output.
        Bytes want, got{1, 2, 3};
        const bool ok = rsa_sign_sha256(k, d.data(), want);
        EXPECT_EQ(rsa_sign_sha256(prepared, d.data(), got), ok) << backend_name(b);
        EXPECT_EQ(got, want) << backend_name(b) << " " << k.n.bit_length();
      }
      const uint8_t secret[32] = {7, 7, 7};
      Bytes box, want, got;
      // Encryption uses only n and e, so it works for the broken key too; its damaged dq matters
      // only in the decryption that follows.
      ASSERT_TRUE(rsa_oaep_encrypt(k.public_key(), secret, sizeof secret, box));
      const bool ok = rsa_oaep_decrypt(k, box.data(), box.size(), want);
      // Whatever the stateless entry does with this box, success or refusal, the prepared one has
      // to do the same and leave the same output.
      EXPECT_EQ(rsa_oaep_decrypt(prepared, box.data(), box.size(), got), ok) << backend_name(b);
      EXPECT_EQ(got, want) << backend_name(b);
    }
  }
}

TEST(PreparedRsa, EncryptsThroughAKeptPublicKeyAsTheStatelessEntry) {
  for (const char* file : {"rsa2048_key.txt", "rsa4096_key.txt"}) {
    const RsaPrivateKey k = fixture_key(file);
    const PreparedRsaPublic prepared(k.public_key());
    // The longest message OAEP with SHA-256 can carry: 256 - 66 = 190 bytes for the 2048-bit key
    // and 512 - 66 = 446 for the 4096-bit one.
    const size_t room = (k.n.bit_length() + 7) / 8 - 66;
    for (Backend b : kBoth) {
      OnBackend on(b);
      const Counts before = Counts::now();
      // The empty message, a typical key and the exact limit; at the limit no zero padding is left
      // between the label hash and the 0x01.
      for (const size_t size : {size_t{0}, size_t{32}, room}) {
        const Bytes secret(size, 0x5a);
        Bytes box, opened;
        ASSERT_TRUE(rsa_oaep_encrypt(prepared, secret.data(), size, box))
            << backend_name(b) << size;
        // Opened by the stateless entry, so the prepared encryption is checked against code that
        // does not use the kept object.
        ASSERT_TRUE(rsa_oaep_decrypt(k, box.data(), box.size(), opened)) << backend_name(b);
        EXPECT_EQ(opened, secret) << backend_name(b);
      }
      // Refused by the size gate, as the stateless entry refuses it: never counted.
      const Bytes too_long(room + 1);
      Bytes untouched;
      EXPECT_FALSE(rsa_oaep_encrypt(prepared, too_long.data(), too_long.size(), untouched));
      EXPECT_FALSE(rsa_oaep_encrypt(k.public_key(), too_long.data(), too_long.size(), untouched));
      // Three sizes, each encrypted once and decrypted once, make 6 counted operations on
      // BoringSSL. The own code counts nothing, hence 0.
      EXPECT_EQ(Counts::now().since(before).v[int(Primitive::kRsa)],
                b == Backend::kBoringSsl ? 6u : 0u)
          << backend_name(b);
    }
  }
}

TEST(PreparedRsa, CountsAsTheStatelessEntries) {
  const RsaPrivateKey k = fixture_key();
  const PreparedRsa prepared(k);
  const Bytes d = sha256_of("counted");
  Bytes box, out;
  const uint8_t secret[32] = {1};
  // Made before the first snapshot, so this encryption is in neither difference.
  ASSERT_TRUE(rsa_oaep_encrypt(k.public_key(), secret, sizeof secret, box));
  for (Backend b : kBoth) {
    OnBackend on(b);
    Counts delta[2];
    // Pass 0 uses the plain key and pass 1 the prepared one; the same number indexes delta.
    for (int prepared_path = 0; prepared_path < 2; ++prepared_path) {
      const Counts before = Counts::now();
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(prepared_path ? rsa_sign_sha256(prepared, d.data(), out)
                                  : rsa_sign_sha256(k, d.data(), out));
        EXPECT_TRUE(prepared_path ? rsa_oaep_decrypt(prepared, box.data(), box.size(), out)
                                  : rsa_oaep_decrypt(k, box.data(), box.size(), out));
        // Refused by the size gate: never counted.
        EXPECT_FALSE(prepared_path ? rsa_oaep_decrypt(prepared, box.data(), box.size() - 1, out)
                                   : rsa_oaep_decrypt(k, box.data(), box.size() - 1, out));
      }
      delta[prepared_path] = Counts::now().since(before);
    }
    EXPECT_TRUE(delta[0] == delta[1]) << backend_name(b);
    // Three rounds of one signature and one decryption give 6. The verification inside signing is
    // not counted separately, and the ciphertext that is one byte short adds nothing.
    EXPECT_EQ(delta[1].v[int(Primitive::kRsa)], b == Backend::kBoringSsl ? 6u : 0u)
        << backend_name(b);
  }
}

TEST(PreparedRsa, ObjectsAreMadeOnceAndNeverShared) {
  const RsaPrivateKey k = fixture_key();
  const PreparedRsa a(k), b(k);
  // Checked first because two null pointers would satisfy the equality below.
  ASSERT_NE(a.vetted_object(), nullptr);
  EXPECT_EQ(a.vetted_object(), a.vetted_object());
  // Both holders are bound to the same key and still have separate objects, so each destructor
  // frees only its own.
  EXPECT_NE(a.vetted_object(), b.vetted_object());
}

// Every case on each vector path the processor has and on the portable one.
class PreparedMlkemPaths : public ::testing::TestWithParam<Simd> {
 protected:
  void SetUp() override { limit_simd_for_testing(GetParam()); }
  // Lifts the cap again, so that later tests are not held to this one's vector path.
  void TearDown() override { limit_simd_for_testing(Simd::kAvx512); }
};

// The kept key, the 2400-byte stored key and the seed give the same secret for a good
// ciphertext and the same implicit-rejection secret for damaged ones.
TEST_P(PreparedMlkemPaths, SameSecretsAsTheSeedAndTheStoredKey) {
  const auto doc = wycheproof("mlkem_768_keygen_seed_test.json");
  const auto& tests = doc["testGroups"][0]["tests"];
  for (int idx : {0, 1, 57}) {
    const Bytes seed = unhex(tests[idx]["seed"]);
    Bytes ek(mlkem::kPublicKeyBytes), dk(mlkem::kSecretKeyBytes);
    mlkem::keygen_internal(seed.data(), ek.data(), dk.data());
    // A new object for each seed: an object keeps the first seed it sees, and reusing it would
    // send the other seeds down the stateless route and leave the kept key untested.
    const PreparedMlkem kept;
    const uint8_t m[32] = {uint8_t(idx), 2, 3};
    Bytes c(mlkem::kCiphertextBytes), k(32);
    ASSERT_TRUE(mlkem::encaps_internal(ek.data(), ek.size(), m, c.data(), k.data()));
    Bytes first = c, last = c, zeros(c.size(), 0);
    first[0] ^= 1;
    last.back() ^= 0x80;
    // The good ciphertext comes first and again last, which shows that the rejections in between
    // did not disturb the kept key.
    for (const Bytes* ct : {&c, &first, &last, &zeros, &c}) {
      Bytes want(32), got(32), stored(32);
      mlkem::decaps_from_seed(seed.data(), ct->data(), want.data());
      ASSERT_TRUE(kept.decap(seed.data(), ct->data(), got.data()));
      mlkem::decaps(dk.data(), ct->data(), stored.data());
      EXPECT_EQ(got, want) << idx;
      EXPECT_EQ(stored, want) << idx;
      // Compares addresses, so this holds for both passes over the undamaged ciphertext. Only
      // those must give the secret from encapsulation; the damaged ones are compared between the
      // three routes.
      if (ct == &c) {
        EXPECT_EQ(got, k) << idx;
      }
    }
  }
}

// A holder passing another seed than the first gets that seed's secret, not the kept one.
TEST_P(PreparedMlkemPaths, AnotherSeedIsServedFromThatSeed) {
  // The ciphertext belongs to neither key. That is enough, because decapsulation gives a secret
  // for any ciphertext of the right length, and the rejection secret depends on the seed.
  Bytes s1(64, 1), s2(64, 2), ct(mlkem::kCiphertextBytes, 0x33), want(32), got(32);
  const PreparedMlkem kept;
  ASSERT_TRUE(kept.decap(s1.data(), ct.data(), got.data()));
  // The first call bound the object to s1, so this one must notice the different seed and
  // overwrite got with the secret of s2.
  ASSERT_TRUE(kept.decap(s2.data(), ct.data(), got.data()));
  mlkem::decaps_from_seed(s2.data(), ct.data(), want.data());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(kept.decap(nullptr, ct.data(), got.data()));
}

INSTANTIATE_TEST_SUITE_P(Paths, PreparedMlkemPaths,
                         ::testing::Values(Simd::kAvx512, Simd::kAvx2, Simd::kPortable),
                         ::nq::crypto::testing::simd_label);

}  // namespace
}  // namespace nq::crypto
