/*
 * Checks identity bytes, and the keys derived from an identity, against stored files and against
 * damaged or crafted input. Helpers split stored bytes into their eight fields and join them
 * again, so a test can change one field and keep the layout correct. The parameterized tests run
 * once on each cryptographic back end, and the crafted cases compare the two directly. The back
 * end is a switch shared by the whole program, so code that sets it puts BoringSSL back before
 * other tests run.
 */
#include "native/id/identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "native/crypto/backend.h"
#include "native/crypto/rsa_der.h"
#include "native/crypto/sha256.h"
#include "tests/support/hex.h"

namespace {

using nq::crypto::Backend;
using nq::crypto::RsaPrivateKey;
using Bytes = std::vector<uint8_t>;

std::string testdata(const std::string& name) {
  return std::string(NQ_SOURCE_DIR) + "/native/id/testdata/" + name;
}

Bytes read_file(const std::string& name) {
  std::ifstream in(testdata(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

using nq::testing::hex;

RsaPrivateKey load(const std::string& name) {
  Bytes b = read_file(name);
  RsaPrivateKey key;
  std::string error;
  EXPECT_TRUE(nq::id::identity_from_bytes(b.data(), b.size(), key, error)) << name << ": " << error;
  return key;
}

// The eight magnitudes of identity bytes, as written.
std::vector<Bytes> split(const Bytes& id) {
  std::vector<Bytes> fields;
  // Starts past the magic and the version. Each length is two bytes, high byte first: 01 00 gives
  // 256. Lengths are taken as they stand, so the input must be complete identity bytes.
  size_t pos = 5;
  for (int i = 0; i < 8; ++i) {
    size_t len = (id[pos] << 8) | id[pos + 1];
    fields.emplace_back(id.begin() + pos + 2, id.begin() + pos + 2 + len);
    pos += 2 + len;
  }
  return fields;
}

// The inverse of split. It checks nothing, so tests can build bytes that the reader must refuse.
Bytes join(const std::vector<Bytes>& fields) {
  Bytes out = {'N', 'Q', 'I', 'D', 1};
  for (const auto& f : fields) {
    out.push_back(static_cast<uint8_t>(f.size() >> 8));
    out.push_back(static_cast<uint8_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Indexes into the result of split, so the order must be that of the fields in the bytes.
enum Field { N, E, D, P, Q, DP, DQ, QINV };

class IdentityBothBackends : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { nq::crypto::set_backend(GetParam()); }
  void TearDown() override { nq::crypto::set_backend(Backend::kBoringSsl); }
};

TEST_P(IdentityBothBackends, BytesRoundTripExactly) {
  for (const char* name : {"identity_a.nqid", "identity_small.nqid"}) {
    Bytes golden = read_file(name);
    RsaPrivateKey key = load(name);
    EXPECT_EQ(nq::id::identity_to_bytes(key), golden) << name;
  }
  EXPECT_EQ(read_file("identity_a.nqid").size(), 1176u);
}

TEST_P(IdentityBothBackends, DerivedKeysMatchIndependentValues) {
  std::ifstream in(testdata("identity_a.json"));
  nlohmann::json j = nlohmann::json::parse(in);
  RsaPrivateKey a = load("identity_a.nqid");

  EXPECT_EQ(nq::id::fingerprint_of(a.public_key()).to_hex(), j["fingerprint"]);
  nq::crypto::RsaPublicKey parsed;
  ASSERT_TRUE(nq::crypto::rsa_public_key_from_spki_base64(j["spki_base64"], parsed));
  EXPECT_TRUE(nq::id::fingerprint_of(parsed) == nq::id::fingerprint_of(a.public_key()));

  uint8_t dh[32], dh_pub[32], seed[64];
  nq::id::dh_secret_of(a, dh);
  nq::id::dh_public_of(a, dh_pub);
  nq::id::pq_seed_of(a, seed);
  EXPECT_EQ(hex(dh, 32), j["dh_secret"]);
  EXPECT_EQ(hex(dh_pub, 32), j["dh_public"]);
  EXPECT_EQ(hex(seed, 64), j["pq_seed"]);
  Bytes pq;
  ASSERT_TRUE(nq::id::pq_public_of(a, pq));
  ASSERT_EQ(pq.size(), 1184u);
  uint8_t digest[32];
  nq::crypto::Sha256::hash(pq.data(), pq.size(), digest);
  EXPECT_EQ(hex(digest, 32), j["pq_public_sha256"]);
}

TEST(Identity, DerivationsReadOnlyD) {
  RsaPrivateKey a = load("identity_a.nqid");
  RsaPrivateKey b = load("identity_b.nqid");
  // The fields of b with the d of a make no working key, but the derivations do not sign, so the
  // mix shows which fields they read.
  RsaPrivateKey same_d = b;
  same_d.d = a.d;
  uint8_t x[32], y[32], z[32];
  nq::id::dh_public_of(a, x);
  nq::id::dh_public_of(same_d, y);
  nq::id::dh_public_of(b, z);
  EXPECT_EQ(hex(x, 32), hex(y, 32));
  EXPECT_NE(hex(x, 32), hex(z, 32));
  Bytes pa, pd, pb;
  ASSERT_TRUE(nq::id::pq_public_of(a, pa));
  ASSERT_TRUE(nq::id::pq_public_of(same_d, pd));
  ASSERT_TRUE(nq::id::pq_public_of(b, pb));
  EXPECT_EQ(pa, pd);
  EXPECT_NE(pa, pb);
  // The fingerprint depends on n and e only.
  EXPECT_FALSE(nq::id::fingerprint_of(a.public_key()) == nq::id::fingerprint_of(b.public_key()));
  EXPECT_TRUE(nq::id::fingerprint_of(same_d.public_key()) ==
              nq::id::fingerprint_of(b.public_key()));
}

TEST(Identity, LeadingZerosInAFieldAreAccepted) {
  Bytes golden = read_file("identity_a.nqid");
  auto f = split(golden);
  // Three zero bytes in front turn a 256-byte field into 259 bytes, written with the length 01 03;
  // the value is unchanged.
  for (Field which : {N, D, QINV}) {
    auto padded = f;
    padded[which].insert(padded[which].begin(), 3, 0);
    Bytes id = join(padded);
    RsaPrivateKey key;
    std::string error;
    ASSERT_TRUE(nq::id::identity_from_bytes(id.data(), id.size(), key, error)) << error;
    EXPECT_EQ(nq::id::identity_to_bytes(key), golden);  // written minimal again
  }
}

Bytes magnitude(const nq::crypto::BigInt& v) {
  Bytes out(static_cast<size_t>(v.byte_length()));
  if (!out.empty()) {
    EXPECT_TRUE(v.to_bytes(out.data(), out.size()));
  }
  return out;
}

// A's n, e, d with B's primes and CRT parts recomputed from A's d: consistent enough
// to pass the CRT checks, caught only by the self-test signature.
Bytes foreign_primes() {
  RsaPrivateKey a = load("identity_a.nqid"), b = load("identity_b.nqid");
  nq::crypto::BigInt one, p1, q1, dp, dq;
  one.set_u32(1);
  EXPECT_TRUE(nq::crypto::BigInt::sub(b.p, one, p1));
  EXPECT_TRUE(nq::crypto::BigInt::sub(b.q, one, q1));
  // Reducing the d of a by the primes of b makes dp and dq agree with it, and d stays below n, so
  // the checks before the signature pass.
  EXPECT_TRUE(nq::crypto::BigInt::mod(a.d, p1, dp));
  EXPECT_TRUE(nq::crypto::BigInt::mod(a.d, q1, dq));
  return join({magnitude(a.n), magnitude(a.e), magnitude(a.d), magnitude(b.p), magnitude(b.q),
               magnitude(dp), magnitude(dq), magnitude(b.qinv)});
}

TEST_P(IdentityBothBackends, EveryFailureHasItsSentence) {
  const Bytes a = read_file("identity_a.nqid");
  const auto f = split(a);
  // Copies the good fields and replaces one, so such a case differs from a valid identity in a
  // single place.
  auto with = [&](Field which, Bytes value) {
    auto g = f;
    g[which] = std::move(value);
    return join(g);
  };
  auto swapped = f;
  std::swap(swapped[DP], swapped[DQ]);
  Bytes n1023(128, 0);
  // 0x40 has seven significant bits, so n has 127 * 8 + 7 = 1023 bits, one below the minimum. The
  // final 1 keeps n odd, which leaves its size as the reason for refusal.
  n1023[0] = 0x40;
  n1023[127] = 1;
  Bytes even_n = f[N];
  even_n.back() ^= 1;
  Bytes qinv_off = f[QINV];
  // No arithmetic check covers qinv, so this change gets as far as the trial signature.
  qinv_off.back() ^= 1;
  Bytes wide(521, 0);
  // A leading 1 makes all 521 bytes significant, 4161 bits. The number is refused although its
  // length prefix is right, and the reader reports that as truncation.
  wide[0] = 1;
  Bytes appended = a;
  appended.push_back(0);

  const std::string kNot = "not an identity";
  const std::string kTrunc = "the identity is truncated or corrupt";
  const std::string kSmall = "the identity key is too small or malformed to use";
  const std::string kParts = "the identity key does not sign: its parts do not belong together";
  const std::string kSign = "the identity key does not sign";
  // Listed in the order in which the reader checks. The bytes 0, 5, 1, 2 announce five bytes and
  // bring two; E as 1, 0, 0 is 65536, which is even; P as 1 would make p - 1 zero; an empty Q
  // reads as 0.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, kNot},
      {{'N', 'Q', 'I', 'D'}, kNot},
      {{'N', 'Q', 'I', 'X', 1, 0, 0}, kNot},
      {{'N', 'Q', 'I', 'D', 2}, "unsupported identity version"},
      {{'N', 'Q', 'I', 'D', 1}, kTrunc},
      {{'N', 'Q', 'I', 'D', 1, 0}, kTrunc},
      {{'N', 'Q', 'I', 'D', 1, 0, 5, 1, 2}, kTrunc},
      {Bytes(a.begin(), a.end() - 1), kTrunc},
      {with(E, wide), kTrunc},
      {appended, "the identity has bytes after its key: corrupt"},
      {with(N, n1023), kSmall},
      {with(N, even_n), kSmall},
      {with(E, {}), kSmall},
      {with(E, {1, 0, 0}), kSmall},
      {join(swapped), kParts},
      {with(P, {1}), kParts},
      {with(Q, {}), kParts},
      {with(QINV, qinv_off), kSign},
      {foreign_primes(), kSign},
      {read_file("identity_huge.nqid"), kSign},  // a consistent key with n above 512 bytes
  };
  // A valid key other than the one under test. Each case starts with it in place, so a refusal
  // that had written part of a new key would show in the bytes compared below.
  RsaPrivateKey sentinel = load("identity_small.nqid");
  for (size_t i = 0; i < cases.size(); ++i) {
    RsaPrivateKey key = sentinel;
    std::string error;
    const Bytes& b = cases[i].first;
    EXPECT_FALSE(nq::id::identity_from_bytes(b.empty() ? nullptr : b.data(), b.size(), key, error))
        << i;
    EXPECT_EQ(error, cases[i].second) << i;
    EXPECT_EQ(nq::id::identity_to_bytes(key), nq::id::identity_to_bytes(sentinel)) << i;
  }
  // A non-null pointer with size 0 is still "not an identity"; success leaves error alone.
  std::string error = "untouched";
  RsaPrivateKey key;
  EXPECT_FALSE(nq::id::identity_from_bytes(a.data(), 0, key, error));
  EXPECT_EQ(error, kNot);
  error = "untouched";
  EXPECT_TRUE(nq::id::identity_from_bytes(a.data(), a.size(), key, error));
  EXPECT_EQ(error, "untouched");
}

INSTANTIATE_TEST_SUITE_P(Backends, IdentityBothBackends,
                         ::testing::Values(Backend::kBoringSsl, Backend::kHandWritten));

}  // namespace

// ---- Crafted identities: the answer never depends on the back-end switch ----

namespace crafted {

using nq::crypto::BigInt;

RsaPrivateKey fixture(const char* file) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/native/crypto/testdata/" + file);
  std::string line;
  RsaPrivateKey k;
  // The file has one hexadecimal number a line in this order; another order would load the numbers
  // into the wrong fields.
  for (BigInt* v : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
    std::getline(in, line);
    Bytes b = nq::testing::unhex_number(line);
    EXPECT_TRUE(v->from_bytes(b.data(), b.size())) << file;
  }
  return k;
}

// lcm(p - 1, q - 1): adding it to d changes neither dp, dq nor any signature.
BigInt lambda_of(const RsaPrivateKey& k) {
  BigInt one, p1, q1, g, prod, l;
  one.set_u32(1);
  // p = 5 and q = 7 give 4 * 6 / gcd(4, 6) = 24 / 2 = 12. A d of 5 then becomes 17 with the same
  // remainders, 1 modulo 4 and 5 modulo 6.
  EXPECT_TRUE(BigInt::sub(k.p, one, p1) && BigInt::sub(k.q, one, q1) && BigInt::gcd(p1, q1, g) &&
              BigInt::mul(p1, q1, prod) && BigInt::divmod(prod, g, &l, nullptr));
  return l;
}

// Equality covers the sentence as well as the verdict, so two back ends that refuse for different
// reasons do not count as agreeing.
struct Outcome {
  bool ok;
  std::string error;
  bool operator==(const Outcome&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.ok ? "read" : "refused: " + o.error);
  }
};

Outcome read_on(Backend b, const Bytes& bytes) {
  nq::crypto::set_backend(b);
  RsaPrivateKey key;
  std::string error;
  const bool ok = nq::id::identity_from_bytes(bytes.data(), bytes.size(), key, error);
  nq::crypto::set_backend(Backend::kBoringSsl);
  return {ok, error};
}

}  // namespace crafted

TEST(IdentityCrafted, SameAnswerOnBothBackends) {
  using crafted::Outcome;
  using nq::crypto::BigInt;
  const RsaPrivateKey a = load("identity_a.nqid");
  const BigInt lambda = crafted::lambda_of(a);

  RsaPrivateKey d_plus_lambda = a;  // still below n: a valid key
  ASSERT_TRUE(BigInt::add(a.d, lambda, d_plus_lambda.d));
  ASSERT_LT(BigInt::compare(d_plus_lambda.d, a.n), 0);
  RsaPrivateKey d_past_n = a;  // CRT-consistent, but d >= n
  // Whole multiples of lambda keep dp and dq right, so only the range of d is left as a reason to
  // refuse.
  while (BigInt::compare(d_past_n.d, a.n) < 0) {
    ASSERT_TRUE(BigInt::add(d_past_n.d, lambda, d_past_n.d));
  }
  RsaPrivateKey qinv_past_p = a;  // q * qinv = 1 mod p still holds
  ASSERT_TRUE(BigInt::add(a.qinv, a.p, qinv_past_p.qinv));
  RsaPrivateKey wide_e = a;  // e + lambda still inverts d, but is far above 33 bits
  ASSERT_TRUE(BigInt::add(a.e, lambda, wide_e.e));
  // An even e would be refused earlier, with the sentence for a malformed key, and would not get
  // to the signature.
  if (!wide_e.e.is_odd()) {
    ASSERT_TRUE(BigInt::add(wide_e.e, lambda, wide_e.e));
  }

  auto padded = split(read_file("identity_a.nqid"));
  // 600 - 256 = 344 zero bytes go in front. The width of a field does not count against it, only
  // the size of its value.
  padded[D].insert(padded[D].begin(), 600 - padded[D].size(), 0);  // 600 bytes, 256 significant

  const std::string kParts = "the identity key does not sign: its parts do not belong together";
  const std::string kSign = "the identity key does not sign";
  // The limit on n lies between 4096 bits, which fill 512 bytes, and 4098 bits, which need 513.
  // The 2050-bit key shows that n need not be a whole number of bytes long.
  const struct {
    const char* what;
    Bytes bytes;
    Outcome want;
  } cases[] = {
      {"d + lambda below n", nq::id::identity_to_bytes(d_plus_lambda), {true, ""}},
      {"d at or above n", nq::id::identity_to_bytes(d_past_n), {false, kParts}},
      {"2050 bits", nq::id::identity_to_bytes(crafted::fixture("rsa2050_key.txt")), {true, ""}},
      {"4096 bits", nq::id::identity_to_bytes(crafted::fixture("rsa4096_key.txt")), {true, ""}},
      {"4098 bits", nq::id::identity_to_bytes(crafted::fixture("rsa4098_key.txt")), {false, kSign}},
      {"qinv above p", nq::id::identity_to_bytes(qinv_past_p), {true, ""}},
      {"e far above 33 bits", nq::id::identity_to_bytes(wide_e), {false, kSign}},
      {"d in a 600-byte field", join(padded), {true, ""}},
  };
  for (const auto& c : cases) {
    const Outcome vetted = crafted::read_on(Backend::kBoringSsl, c.bytes);
    const Outcome own = crafted::read_on(Backend::kHandWritten, c.bytes);
    // The first comparison finds back ends that disagree, the second finds them agreeing on a
    // wrong answer.
    EXPECT_EQ(vetted, own) << c.what << ": BoringSSL first, the hand-written code second";
    EXPECT_EQ(vetted, c.want) << c.what;
  }
}
