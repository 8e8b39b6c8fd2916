/*
 * Turns an RSA private key into bytes and back, and derives the other keys of an identity from it.
 * Writing and reading walk the same eight fields in the same order, so the two lists must change
 * together. Reading fills a working key, checks its numbers, makes a trial signature last, and
 * hands the key over only when all of that passes. The X25519 secret and the ML-KEM seed are HKDF
 * outputs over d, so they are recomputed on demand and are not part of the bytes.
 */
#include "native/id/identity.h"

#include <cstring>

#include "native/crypto/hkdf.h"
#include "native/crypto/labels.h"
#include "native/crypto/secure.h"
#include "native/crypto/sha256.h"
#include "native/crypto/vetted_mlkem.h"
#include "native/crypto/x25519.h"
#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace nq::id {

namespace {

using crypto::BigInt;
using crypto::RsaPrivateKey;
using labels::identity::kIdentityInfo;
using labels::identity::kIdentitySalt;
using labels::identity::kInfo;
using labels::identity::kProbe;
using labels::identity::kSalt;

constexpr uint8_t kMagic[4] = {'N', 'Q', 'I', 'D'};
constexpr uint8_t kVersion = 1;

// HKDF over the minimal big-endian magnitude of d; the copy of d is wiped.
template <class Salt, class Info>
void derive_from_d(const RsaPrivateKey& key, const Salt& salt, const Info& info, uint8_t* out,
                   size_t out_length) {
  uint8_t d[BigInt::kMaxBytes];
  size_t len = static_cast<size_t>(key.d.byte_length());
  // A zero length skips the write, and HKDF then runs over empty key material.
  if (len > 0) key.d.to_bytes(d, len);
  crypto::hkdf_sha256(salt.data(), salt.size(), d, len, info.data(), info.size(), out, out_length);
  crypto::secure_zero(d, sizeof d);
}

bool fail(std::string& error, const char* sentence) {
  error = sentence;
  return false;
}

// d mod (p - 1) == dp; false also for p below 2.
bool crt_part_matches(const BigInt& d, const BigInt& p, const BigInt& dp) {
  BigInt one, p1, r;
  one.set_u32(1);
  // The order of the chain matters: p > 1 keeps p - 1 from being a zero divisor. With d = 7 and p
  // = 5, r is 7 mod 4 = 3, so dp must be 3.
  const bool ok = BigInt::compare(p, one) > 0 && BigInt::sub(p, one, p1) && BigInt::mod(d, p1, r) &&
                  BigInt::compare(r, dp) == 0;
  p1.wipe();
  r.wipe();
  return ok;
}

constexpr const char* kTruncated = "the identity is truncated or corrupt";

}  // namespace

std::vector<uint8_t> identity_to_bytes(const RsaPrivateKey& key) {
  const BigInt* fields[] = {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv};
  // Sized exactly up front: growing would free a copy of the key unwiped.
  size_t total = sizeof kMagic + 1;
  // A 2048-bit key with a 3-byte e and its other fields at full width takes 5 + 8 * 2 + 256 + 3 +
  // 256 + 5 * 128 = 1176 bytes.
  for (const BigInt* v : fields) total += 2 + static_cast<size_t>(v->byte_length());
  std::vector<uint8_t> out(total);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  out[4] = kVersion;
  size_t at = sizeof kMagic + 1;
  for (const BigInt* v : fields) {  // a 2-byte length, then the minimal magnitude
    const size_t len = static_cast<size_t>(v->byte_length());
    util::store_u16be(out.data() + at, static_cast<uint16_t>(len));
    if (len > 0) v->to_bytes(out.data() + at + 2, len);
    at += 2 + len;
  }
  return out;
}

bool identity_from_bytes(const uint8_t* data, size_t size, RsaPrivateKey& key, std::string& error) {
  // Exactly four bytes are refused too, as the version at index 4 must exist before it is read
  // below.
  if (data == nullptr || size <= 4 || std::memcmp(data, kMagic, 4) != 0) {
    return fail(error, "not an identity");
  }
  if (data[4] != kVersion) return fail(error, "unsupported identity version");

  RsaPrivateKey work;  // wiped however this returns
  util::ByteReader in(data + 5, size - 5);
  for (BigInt* v : {&work.n, &work.e, &work.d, &work.p, &work.q, &work.dp, &work.dq, &work.qinv}) {
    util::ByteReader field;
    if (!in.u16_prefixed(field) || !v->from_bytes(field.current(), field.remaining())) {
      return fail(error, kTruncated);
    }
  }
  if (!in.empty()) return fail(error, "the identity has bytes after its key: corrupt");

  if (work.n.bit_length() < 1024 || !work.n.is_odd() || work.e.is_zero() || !work.e.is_odd()) {
    return fail(error, "the identity key is too small or malformed to use");
  }
  // d must lie below n: BoringSSL refuses to sign with any other, and a key must not
  // work on one back end and fail on the other.
  if (BigInt::compare(work.d, work.n) >= 0 || !crt_part_matches(work.d, work.p, work.dp) ||
      !crt_part_matches(work.d, work.q, work.dq)) {
    return fail(error, "the identity key does not sign: its parts do not belong together");
  }
  // A signature that verifies under (n, e) proves d, p, q and qinv together.
  uint8_t digest[32];
  crypto::Sha256::hash(kProbe.data(), kProbe.size(), digest);
  std::vector<uint8_t> signature;
  if (!crypto::rsa_sign_sha256(work, digest, signature)) {
    return fail(error, "the identity key does not sign");
  }
  // The first write to the caller's key, so each refusal above leaves it as it was.
  key = work;
  return true;
}

Fingerprint fingerprint_of(const crypto::RsaPublicKey& key) {
  std::vector<uint8_t> serialized = key.serialize();
  Fingerprint f;
  crypto::Sha256::hash(serialized.data(), serialized.size(), f.bytes.data());
  return f;
}

// Salt and info differ from those of the ML-KEM seed, which keeps the two outputs apart although
// both start from d. Changing a label would change the keys derived from identities already saved.
void dh_secret_of(const RsaPrivateKey& key, uint8_t out[kDhKeyBytes]) {
  derive_from_d(key, kIdentitySalt, kIdentityInfo, out, kDhKeyBytes);
}

void dh_public_of(const RsaPrivateKey& key, uint8_t out[kDhKeyBytes]) {
  uint8_t secret[kDhKeyBytes];
  dh_secret_of(key, secret);
  crypto::x25519_public_from_secret(secret, out);
  crypto::secure_zero(secret, sizeof secret);
}

void pq_seed_of(const RsaPrivateKey& key, uint8_t out[kPqSeedBytes]) {
  derive_from_d(key, kSalt, kInfo, out, kPqSeedBytes);
}

bool pq_public_of(const RsaPrivateKey& key, std::vector<uint8_t>& out) {
  uint8_t seed[kPqSeedBytes];
  pq_seed_of(key, seed);
  // Sized before the call, which writes through the raw pointer, and emptied again below if that
  // call fails.
  out.assign(kPqPublicKeyBytes, 0);
  bool ok = crypto::vetted::mlkem_public_from_seed(seed, out.data());
  crypto::secure_zero(seed, sizeof seed);
  if (!ok) out.clear();
  return ok;
}

}  // namespace nq::id
