/*
 * Runs the RSA operations on both back ends and demands the same answer from each, for good input
 * and for refusals. OnBackend selects the back end for a scope, so one side can sign or encrypt
 * and the other verify or decrypt. Signatures are compared byte for byte, while OAEP boxes are
 * randomised and so are checked by opening them. The tests share two keys, one from a fixture and
 * one generated once, and copy them before changing a field. Counter checks compare against a
 * value read just before, because the count runs on across tests.
 */
#include "native/crypto/rsa.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/crypto/backend.h"
#include "native/crypto/sha256.h"
#include "native/crypto/testdata/rsa_fixture.h"

namespace nq::crypto {
namespace {

using testing::big;
using testing::fixture_key;
using testing::unhex;
using Bytes = std::vector<uint8_t>;

using testing::kBoth;
using testing::OnBackend;
using testing::sha256_of;

// Counts operations done by BoringSSL; work by the hand-written code leaves it unchanged, which
// lets a test tell which side ran.
uint64_t rsa_count() { return vetted_operations(Primitive::kRsa); }

// Loaded on first use and then shared by const reference; a test that needs a damaged key takes a
// copy.
const RsaPrivateKey& key() {
  static const RsaPrivateKey k = fixture_key();
  return k;
}

// A 1024-bit key made once on the hand-written back end and shared by the tests.
const RsaPrivateKey& own_key() {
  // Runs inside whichever test asks first, so it selects its own back end rather than rely on the
  // caller's. Later calls return the stored key.
  static const RsaPrivateKey k = [] {
    OnBackend own(Backend::kHandWritten);
    RsaPrivateKey out;
    EXPECT_TRUE(rsa_generate(1024, out));
    return out;
  }();
  return k;
}

TEST(RsaSign, SameSignatureOnBothBackEndsAndVerifiesAcross) {
  for (const RsaPrivateKey* k : {&key(), &own_key()}) {
    const Bytes digest = sha256_of("the handshake transcript");
    Bytes sig[2];
    // sig[i] belongs to kBoth[i]; the cross-check below depends on this pairing.
    for (int i = 0; i < 2; ++i) {
      OnBackend on(kBoth[i]);
      ASSERT_TRUE(rsa_sign_sha256(*k, digest.data(), sig[i])) << backend_name(kBoth[i]);
      ASSERT_EQ(sig[i].size(), static_cast<size_t>(k->n.byte_length()));
      Bytes again;
      ASSERT_TRUE(rsa_sign_sha256(*k, digest.data(), again));
      // PKCS #1 v1.5 padding has no random part, so a second signature over the same digest must
      // be identical. This is also what makes the comparison between back ends possible.
      EXPECT_EQ(again, sig[i]) << "deterministic";
    }
    EXPECT_EQ(sig[0], sig[1]);
    const RsaPublicKey pub = k->public_key();
    for (Backend b : kBoth) {
      OnBackend on(b);
      // Relies on BoringSSL coming first in kBoth, so that index 1 is the hand-written signature.
      // With the order changed, each side would be given its own.
      const Bytes& s = sig[b == Backend::kBoringSsl ? 1 : 0];  // made on the other
      EXPECT_TRUE(rsa_verify_sha256(pub, digest.data(), s.data(), s.size())) << backend_name(b);
      Bytes flipped = s;
      flipped[flipped.size() / 2] ^= 0x10;
      EXPECT_FALSE(rsa_verify_sha256(pub, digest.data(), flipped.data(), flipped.size()));
      Bytes other = digest;
      other[31] ^= 1;
      EXPECT_FALSE(rsa_verify_sha256(pub, other.data(), s.data(), s.size()));
      // Dropping the first byte leaves a signature of k - 1 bytes, which must fail on its length.
      EXPECT_FALSE(rsa_verify_sha256(pub, digest.data(), s.data() + 1, s.size() - 1));
      EXPECT_FALSE(rsa_verify_sha256(pub, digest.data(), nullptr, s.size()));
      // A signature not below n is refused, even one that is congruent to a valid one.
      Bytes n_bytes(s.size());
      // n is the smallest value out of range and fills exactly k bytes, so the length check does
      // not catch it.
      k->n.to_bytes(n_bytes.data(), n_bytes.size());
      EXPECT_FALSE(rsa_verify_sha256(pub, digest.data(), n_bytes.data(), n_bytes.size()));
    }
  }
}

// The largest modulus the operations take: 128 limbs, so products near the capacity.
TEST(RsaSign, LargestKeyAgreesAcrossBackEnds) {
  const RsaPrivateKey k = fixture_key("rsa4096_key.txt");
  ASSERT_EQ(k.n.byte_length(), 512);
  const Bytes digest = sha256_of("large");
  // 512 - 66 = 446 bytes is the longest message OAEP with SHA-256 can carry in 512 bytes: two
  // 32-byte hashes and two single bytes are taken.
  const Bytes msg(512 - 66, 0x5c);
  Bytes sig[2], box[2];
  for (int i = 0; i < 2; ++i) {
    OnBackend on(kBoth[i]);
    ASSERT_TRUE(rsa_sign_sha256(k, digest.data(), sig[i])) << backend_name(kBoth[i]);
    ASSERT_TRUE(rsa_oaep_encrypt(k.public_key(), msg.data(), msg.size(), box[i]));
  }
  EXPECT_EQ(sig[0], sig[1]);
  for (int i = 0; i < 2; ++i) {
    OnBackend on(kBoth[i]);
    Bytes out;
    // box[1 - i] was made by the other back end.
    ASSERT_TRUE(rsa_oaep_decrypt(k, box[1 - i].data(), box[1 - i].size(), out))
        << backend_name(kBoth[i]);
    EXPECT_EQ(out, msg);
  }
}

TEST(RsaSign, ABrokenKeyNeverYieldsASignature) {
  // A wrong CRT value makes a signature that does not verify; it must not come out.
  RsaPrivateKey broken = key();
  // The half of the result modulo q comes out wrong while the half modulo p stays right. Releasing
  // such a signature would let anyone who sees it factor n, hence the check before output.
  broken.dq.limbs[0] ^= 2;
  for (Backend b : kBoth) {
    OnBackend on(b);
    // Starts non-empty to show that a failed signing clears the output instead of leaving old
    // bytes there.
    Bytes sig{1, 2, 3};
    EXPECT_FALSE(rsa_sign_sha256(broken, sha256_of("x").data(), sig)) << backend_name(b);
    EXPECT_TRUE(sig.empty()) << backend_name(b);
  }
}

TEST(RsaOaep, BoxesOpenAcrossBackEnds) {
  const RsaPublicKey pub = key().public_key();
  const size_t k = 256;
  // Empty, one byte, the size of a typical key, and 256 - 66 = 190, the longest message that fits.
  for (size_t len : {size_t{0}, size_t{1}, size_t{32}, k - 66}) {
    Bytes msg(len);
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(i * 7 + 1);
    for (Backend enc : kBoth) {
      Bytes box;
      {
        OnBackend on(enc);
        // An empty message is passed as a null pointer, which is allowed with length zero; null
        // with a length of 3 is refused in the next test.
        ASSERT_TRUE(rsa_oaep_encrypt(pub, len ? msg.data() : nullptr, len, box)) << len;
        ASSERT_EQ(box.size(), k);
      }
      for (Backend dec : kBoth) {
        OnBackend on(dec);
        // The old content must be replaced; for the empty message this is the only way to see that
        // out was written at all.
        Bytes out{9, 9};
        ASSERT_TRUE(rsa_oaep_decrypt(key(), box.data(), box.size(), out))
            << backend_name(enc) << " -> " << backend_name(dec) << " len " << len;
        EXPECT_EQ(out, msg);
        Bytes tampered = box;
        // One changed bit garbles the whole decrypted block, so the padding check fails and out
        // must end up empty.
        tampered[100] ^= 1;
        EXPECT_FALSE(rsa_oaep_decrypt(key(), tampered.data(), tampered.size(), out));
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

TEST(RsaOaep, RefusesOutOfRangeInput) {
  const RsaPublicKey pub = key().public_key();
  // 191 bytes, one more than the 190 that fit a 256-byte modulus.
  Bytes long_msg(256 - 65, 0x41), box, out;
  Bytes n_bytes(256), zeros(256, 0), above(256, 0xFF);
  key().n.to_bytes(n_bytes.data(), n_bytes.size());
  for (Backend b : kBoth) {
    OnBackend on(b);
    EXPECT_FALSE(rsa_oaep_encrypt(pub, long_msg.data(), long_msg.size(), box)) << backend_name(b);
    EXPECT_FALSE(rsa_oaep_encrypt(pub, nullptr, 3, box));
    // n itself is the first ciphertext out of range, and 256 bytes of FF lie above it. Zero is in
    // range but decrypts to zero, which is no valid OAEP block.
    EXPECT_FALSE(rsa_oaep_decrypt(key(), n_bytes.data(), n_bytes.size(), out)) << backend_name(b);
    EXPECT_FALSE(rsa_oaep_decrypt(key(), above.data(), above.size(), out));
    EXPECT_FALSE(rsa_oaep_decrypt(key(), zeros.data(), zeros.size(), out));
    EXPECT_FALSE(rsa_oaep_decrypt(key(), zeros.data(), 255, out));
    EXPECT_FALSE(rsa_oaep_decrypt(key(), nullptr, 256, out));
  }
}

// Requests outside the size gates fail on either back end and are never counted;
// each operation that passes counts exactly once on BoringSSL and never by hand.
TEST(RsaGates, RefusedSizesAndCounting) {
  RsaPrivateKey k1016 = key();
  // Just n is replaced, so the other fields no longer match it; the size check has to refuse the
  // key before they matter.
  k1016.n = big("c" + std::string(252, '5') + "1");  // 1016 bits, k = 127
  RsaPrivateKey k61 = key();
  // A SHA-256 signature needs 19 + 32 bytes of digest info and 11 of padding, 62 in all, so 61
  // bytes is one too few.
  k61.n = big("c" + std::string(120, '5') + "1");  // 61 bytes
  const Bytes d = sha256_of("gate");
  Bytes out, sig(61, 1);
  RsaPrivateKey gen;
  for (Backend b : kBoth) {
    OnBackend on(b);
    const uint64_t before = rsa_count();
    EXPECT_FALSE(rsa_oaep_encrypt(k1016.public_key(), d.data(), 1, out)) << backend_name(b);
    EXPECT_FALSE(rsa_sign_sha256(k61, d.data(), out));
    // sig has the right length for the 61-byte key, so here the modulus is at fault; on the next
    // line the key is good and the signature too short.
    EXPECT_FALSE(rsa_verify_sha256(k61.public_key(), d.data(), sig.data(), sig.size()));
    EXPECT_FALSE(rsa_verify_sha256(key().public_key(), d.data(), sig.data(), sig.size()));
    // 0 and -2048 are multiples of 128, so a remainder test alone would let them through; the
    // range has to be checked too.
    for (int bits : {1023, 1025, 1022, 4104, 0, -2048}) {
      EXPECT_FALSE(rsa_generate(bits, gen)) << bits;
    }
    EXPECT_EQ(rsa_count(), before) << backend_name(b);
  }
  set_backend(Backend::kBoringSsl);
  uint64_t before = rsa_count();
  ASSERT_TRUE(rsa_sign_sha256(key(), d.data(), out));
  EXPECT_EQ(rsa_count(), before + 1) << "sign with its own check counts once";
  ASSERT_TRUE(rsa_verify_sha256(key().public_key(), d.data(), out.data(), out.size()));
  Bytes box;
  ASSERT_TRUE(rsa_oaep_encrypt(key().public_key(), d.data(), 32, box));
  ASSERT_TRUE(rsa_oaep_decrypt(key(), box.data(), box.size(), out));
  // One each for sign, verify, encrypt and decrypt.
  EXPECT_EQ(rsa_count(), before + 4);
  // From here to the end of the test the hand-written code does the work, opening a box that
  // BoringSSL made, and the counter must stand still.
  OnBackend own(Backend::kHandWritten);
  before = rsa_count();
  ASSERT_TRUE(rsa_sign_sha256(key(), d.data(), out));
  ASSERT_TRUE(rsa_oaep_decrypt(key(), box.data(), box.size(), out));
  EXPECT_EQ(rsa_count(), before);
}

TEST(RsaGenerate, KeysOfExactSizeOnBothBackEnds) {
  struct {
    Backend backend;
    int bits;
  } const cases[] = {{Backend::kBoringSsl, 2048}, {Backend::kBoringSsl, 1024}};
  // The hand-written key joins the generated ones, so the checks in the second loop cover both
  // generators.
  std::vector<RsaPrivateKey> keys{own_key()};
  for (const auto& c : cases) {
    OnBackend on(c.backend);
    RsaPrivateKey k;
    const uint64_t before = rsa_count();
    ASSERT_TRUE(rsa_generate(c.bits, k)) << c.bits;
    EXPECT_EQ(rsa_count(), before + 1);
    EXPECT_EQ(k.n.bit_length(), c.bits);
    keys.push_back(k);
  }
  for (const RsaPrivateKey& k : keys) {
    EXPECT_EQ(k.e.limbs[0], 65537u);
    // Together with the line above this pins e to 65537: the low limb has the value and no higher
    // limb is in use.
    EXPECT_EQ(k.e.used, 1);
    BigInt pq;
    ASSERT_TRUE(BigInt::mul(k.p, k.q, pq));
    EXPECT_EQ(BigInt::compare(pq, k.n), 0);
    // Signs on the other back end with the same bytes.
    const Bytes d = sha256_of("generated");
    Bytes a, b;
    {
      OnBackend on(Backend::kBoringSsl);
      ASSERT_TRUE(rsa_sign_sha256(k, d.data(), a));
    }
    {
      OnBackend on(Backend::kHandWritten);
      ASSERT_TRUE(rsa_sign_sha256(k, d.data(), b));
    }
    EXPECT_EQ(a, b);
  }
  const RsaPrivateKey& own = own_key();
  EXPECT_EQ(own.n.bit_length(), 1024);
  // p is the larger prime, which also keeps the subtraction below from going negative.
  EXPECT_GT(BigInt::compare(own.p, own.q), 0);
  BigInt diff;
  ASSERT_TRUE(BigInt::sub(own.p, own.q, diff));
  // At least 412 bits. Primes that lie close together sit near the square root of n, where
  // Fermat's method finds them quickly.
  EXPECT_GE(diff.bit_length(), 1024 / 2 - 100);
}

// BoringSSL quietly rounds the size down to a multiple of 128 bits; that must not pass
// for the size that was asked for.
TEST(RsaGenerate, BoringSslSizeRoundingIsAFailure) {
  OnBackend on(Backend::kBoringSsl);
  RsaPrivateKey k;
  // 1090 is 8 * 128 + 66, so rounding down would give a 1024-bit key.
  EXPECT_FALSE(rsa_generate(1090, k));
}

// ---- Key sizes: one answer on both back ends, and no key made that cannot sign ----

// BoringSSL makes only multiples of 128 bits, and signing stops at 4096: every other size
// is refused by both back ends before any work is done.
TEST(RsaGenerateSizes, SizesNoBackEndMakesAreRefusedByBoth) {
  for (Backend b : kBoth) {
    OnBackend on(b);
    const uint64_t before = rsa_count();
    // Even sizes are swept here; RsaGates tries odd ones. The range runs past 4224, a multiple of
    // 128 that is still refused for being above 4096.
    for (int bits = 1000; bits <= 4240; bits += 2) {
      if (bits % 128 == 0 && bits >= 1024 && bits <= 4096) continue;
      RsaPrivateKey k;
      EXPECT_FALSE(rsa_generate(bits, k)) << bits << " bits on " << backend_name(b);
    }
    EXPECT_EQ(rsa_count(), before) << backend_name(b);
  }
}

TEST(RsaGenerateSizes, EveryMadeKeySigns) {
  const Bytes d = sha256_of("made at the limit");
  // 1152 is a multiple of 128 but no power of two, and 4096 is the upper limit, where a key that
  // could be made but not used would show.
  struct {
    Backend backend;
    int bits;
  } const cases[] = {
      {Backend::kBoringSsl, 1152}, {Backend::kHandWritten, 1152}, {Backend::kBoringSsl, 4096}};
  for (const auto& c : cases) {
    OnBackend on(c.backend);
    RsaPrivateKey k;
    ASSERT_TRUE(rsa_generate(c.bits, k)) << c.bits << " bits on " << backend_name(c.backend);
    EXPECT_EQ(k.n.bit_length(), c.bits);
    Bytes sig;
    for (Backend signer : kBoth) {
      // Overrides the generating back end for the signing alone, so each key is tried on both
      // sides.
      OnBackend sign_on(signer);
      EXPECT_TRUE(rsa_sign_sha256(k, d.data(), sig))
          << c.bits << " bits, signed on " << backend_name(signer);
      EXPECT_EQ(sig.size(), static_cast<size_t>(c.bits / 8));
    }
  }
}

TEST(RsaPublicKeyForm, SerializeAndFingerprint) {
  const RsaPublicKey pub = key().public_key();
  const Bytes s = pub.serialize();
  // 2 + 256 for n and 2 + 3 for e.
  ASSERT_EQ(s.size(), 263u);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 2), (Bytes{0x01, 0x00}));
  EXPECT_EQ(Bytes(s.end() - 5, s.end()), (Bytes{0x00, 0x03, 0x01, 0x00, 0x01}));
  RsaPublicKey back;
  ASSERT_TRUE(RsaPublicKey::deserialize(s.data(), s.size(), back));
  EXPECT_EQ(back.serialize(), s);
  uint8_t fp[32], fp2[32];
  pub.fingerprint(fp);
  Sha256::hash(s.data(), s.size(), fp2);
  EXPECT_EQ(Bytes(fp, fp + 32), Bytes(fp2, fp2 + 32));

  // A leading zero inside n is accepted; the fingerprint is that of the minimal form.
  Bytes padded{0x01, 0x01, 0x00};
  // The length now says 0x0101 = 257 and one zero byte precedes the same n; the rest of the form
  // is copied unchanged.
  padded.insert(padded.end(), s.begin() + 2, s.end());
  ASSERT_TRUE(RsaPublicKey::deserialize(padded.data(), padded.size(), back));
  back.fingerprint(fp2);
  EXPECT_EQ(Bytes(fp, fp + 32), Bytes(fp2, fp2 + 32));
  // The lowest bit, one in the middle (limb 21, bit 28) and the highest (limb 63, bit 31), to show
  // that the whole modulus enters the hash.
  for (int bit : {0, 700, 2047}) {
    RsaPublicKey changed = pub;
    changed.n.limbs[bit / 32] ^= 1u << (bit % 32);
    changed.fingerprint(fp2);
    EXPECT_NE(Bytes(fp, fp + 32), Bytes(fp2, fp2 + 32)) << bit;
  }
  RsaPublicKey other_e = pub;
  other_e.e.set_u32(3);
  other_e.fingerprint(fp2);
  EXPECT_NE(Bytes(fp, fp + 32), Bytes(fp2, fp2 + 32));

  // Writes the compact form with no checks and no trimming, so it can produce what serialize()
  // would not.
  auto form = [](const Bytes& n, const Bytes& e) {
    Bytes v;
    v.reserve(4 + n.size() + e.size());
    v.push_back(static_cast<uint8_t>(n.size() >> 8));
    v.push_back(static_cast<uint8_t>(n.size()));
    v.insert(v.end(), n.begin(), n.end());
    v.push_back(static_cast<uint8_t>(e.size() >> 8));
    v.push_back(static_cast<uint8_t>(e.size()));
    v.insert(v.end(), e.begin(), e.end());
    return v;
  };
  const Bytes n(s.begin() + 2, s.begin() + 258), e{0x01, 0x00, 0x01};
  // 125 bytes of FF make a 1000-bit odd n, below the minimum; 513 bytes starting with 01 make 4097
  // bits, one above the maximum. Both are odd, so their size is what gets them refused.
  Bytes even_n = n, n1000(125, 0xFF), n513(513, 0x01);
  even_n.back() &= 0xFE;
  Bytes trailing = form(n, e);
  trailing.push_back(0);
  const struct {
    const char* what;
    Bytes data;
  } refused[] = {
      {"3 bytes", Bytes{0x00, 0x01, 0x03}},
      {"n of 513 bytes", form(n513, e)},
      {"e of 9 bytes", form(n, Bytes(9, 0x01))},
      {"trailing byte", trailing},
      {"even n", form(even_n, e)},
      {"1000-bit n", form(n1000, e)},
      {"e = 1", form(n, Bytes{0x01})},
      {"e = 2", form(n, Bytes{0x02})},
      {"empty e", form(n, Bytes{})},
      {"n past the end", Bytes{0x01, 0x00, 0x01, 0x02}},
  };
  for (const auto& r : refused) {
    // Holds a good key beforehand, so any write during a refused read changes what it serializes
    // to.
    RsaPublicKey target = pub;
    EXPECT_FALSE(RsaPublicKey::deserialize(r.data.data(), r.data.size(), target)) << r.what;
    EXPECT_EQ(target.serialize(), s) << r.what << ": out was written";
  }
  EXPECT_FALSE(RsaPublicKey::deserialize(nullptr, 10, back));
}

// Keys the readers accept but BoringSSL refuses (e of 34 bits and more, e = 1) are
// refused by the own code too, so that no result depends on the switch.
TEST(RsaKeys, ExponentsBoringSslRefusesFailOnBoth) {
  const RsaPrivateKey& base = key();
  BigInt one, p1, q1, phi;
  one.set_u32(1);
  BigInt::sub(base.p, one, p1);
  BigInt::sub(base.q, one, q1);
  // phi = (p - 1)(q - 1), needed to work out a matching private exponent for each new e.
  BigInt::mul(p1, q1, phi);
  for (const char* e_hex : {"1fffffffffffffff", "1"}) {
    RsaPrivateKey k = base;
    k.e = big(e_hex);
    // The private values are recomputed so that the key is consistent and the exponent is the one
    // reason to refuse it. qinv depends on p and q alone and stays as it is.
    ASSERT_TRUE(BigInt::mod_inverse(k.e, phi, k.d)) << e_hex;
    BigInt::mod(k.d, p1, k.dp);
    BigInt::mod(k.d, q1, k.dq);
    const Bytes d = sha256_of("exponent");
    Bytes sig, box, out;
    for (Backend b : kBoth) {
      OnBackend on(b);
      EXPECT_FALSE(rsa_sign_sha256(k, d.data(), sig)) << backend_name(b) << " e " << e_hex;
      EXPECT_FALSE(rsa_oaep_encrypt(k.public_key(), d.data(), 16, box))
          << backend_name(b) << " e " << e_hex;
    }
    // With e = 1 the "signature" is the encoded block itself.
    if (std::string(e_hex) == "1") {
      OnBackend own(Backend::kHandWritten);
      RsaPrivateKey good = base;
      Bytes block;
      ASSERT_TRUE(rsa_sign_sha256(good, d.data(), block));
      BigInt s, m;
      s.from_bytes(block.data(), block.size());
      // Raising a good signature to the public exponent yields the padded block. Under e = 1 that
      // block would pass as its own signature, without any private key, if the exponent were not
      // checked.
      BigInt::mod_exp(s, good.e, good.n, m);  // back to the padded block
      Bytes em(256);
      m.to_bytes(em.data(), em.size());
      for (Backend b : kBoth) {
        OnBackend on(b);
        EXPECT_FALSE(rsa_verify_sha256(k.public_key(), d.data(), em.data(), em.size()))
            << backend_name(b);
      }
    }
  }
}

nlohmann::json load(const char* file) {
  std::ifstream in(std::string(NQ_VECTORS_DIR) + "/wycheproof/" + file);
  return nlohmann::json::parse(in);
}

TEST(RsaWycheproof, Pkcs1SignaturesOnBothBackEnds) {
  const nlohmann::json doc = load("rsa_signature_2048_sha256_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    RsaPublicKey pub;
    pub.n = big(group["publicKey"]["modulus"].get<std::string>());
    pub.e = big(group["publicKey"]["publicExponent"].get<std::string>());
    for (const auto& t : group["tests"]) {
      const Bytes msg = unhex(t["msg"].get<std::string>());
      const Bytes sig = unhex(t["sig"].get<std::string>());
      Bytes digest(32);
      Sha256::hash(msg.data(), msg.size(), digest.data());
      const std::string result = t["result"];
      bool got[2];
      for (int i = 0; i < 2; ++i) {
        OnBackend on(kBoth[i]);
        got[i] = rsa_verify_sha256(pub, digest.data(), sig.data(), sig.size());
        // For vectors marked acceptable either answer will do, but the comparison after the loop
        // still requires both back ends to give the same one.
        if (result != "acceptable") {
          EXPECT_EQ(got[i], result == "valid") << backend_name(kBoth[i]) << " tcId " << t["tcId"];
        }
      }
      EXPECT_EQ(got[0], got[1]) << "tcId " << t["tcId"];
      ++checked;
    }
  }
  // Guards against a loop that skips groups or finds none and so passes without testing anything.
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

TEST(RsaWycheproof, OaepSha256OnBothBackEnds) {
  const nlohmann::json doc = load("rsa_oaep_2048_sha256_mgf1sha256_test.json");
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
    for (const auto& t : group["tests"]) {
      const Bytes ct = unhex(t["ct"].get<std::string>());
      const Bytes msg = unhex(t["msg"].get<std::string>());
      // Only the empty label is ever used: boxes made with another one must not open.
      const bool expect = t["result"] == "valid" && t["label"].get<std::string>().empty();
      for (Backend b : kBoth) {
        OnBackend on(b);
        Bytes out;
        // An empty ciphertext is passed as null, so this also covers a null pointer with length
        // zero.
        const bool ok = rsa_oaep_decrypt(k, ct.empty() ? nullptr : ct.data(), ct.size(), out);
        EXPECT_EQ(ok, expect) << backend_name(b) << " tcId " << t["tcId"] << " " << t["comment"];
        if (ok) {
          EXPECT_EQ(out, msg) << backend_name(b) << " tcId " << t["tcId"];
        }
      }
      // Counted once per vector, not per back end, to match the total in the file.
      ++checked;
    }
  }
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

}  // namespace
}  // namespace nq::crypto
