/*
 * Makes RSA keys, signs and verifies SHA-256 digests with PKCS#1 v1.5 padding, and encrypts and
 * decrypts with OAEP. Each public entry first applies size and null checks, then takes either the
 * BoringSSL route, which counts the operation, or the arithmetic written here on BigInt. The plain
 * and prepared overloads share one static function per operation, and a prepared key only saves
 * building the BoringSSL object. Both routes are meant to accept the same keys, so a limit changed
 * on one side has to be changed on the other.
 */
#include "native/crypto/rsa.h"

#include <cstring>
#include <span>
#include <utility>

#include "native/crypto/backend.h"
#include "native/crypto/prepared_rsa.h"
#include "native/crypto/random.h"
#include "native/crypto/secure.h"
#include "native/crypto/sha256.h"
#include "native/crypto/vetted_rsa.h"
#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace nq::crypto {
namespace {

// The smallest block is 3 framing bytes, 8 of 0xFF, 19 of DigestInfo and 32 of digest: 62.
constexpr int kMinSignBytes = 62;  // room for the 8 bytes of 0xFF
// Equal to the OAEP overhead: below this the subtraction that gives the longest message would go
// negative.
constexpr int kMinOaepBytes = 66;
// One limit for making and using keys, so that no key is made that cannot sign.
constexpr int kMaxKeyBits = 4096;
// Also the size of the stack buffers below, so every entry must check the modulus length before it
// encodes or decodes a block.
constexpr int kMaxKeyBytes = kMaxKeyBits / 8;
constexpr int kOaepOverhead = 66;  // 2 * 32 + 2
constexpr int kMinOaepBits = 1024;
constexpr int kMinGenerateBits = 1024;
// BoringSSL makes only multiples of 128 bits; ours keeps to the same sizes.
constexpr int kGenerateStep = 128;
constexpr uint32_t kPublicExponent = 65537;
constexpr int kGenerateTries = 64;
constexpr int kBlindingTries = 16;
constexpr size_t kHashBytes = 32;
// BoringSSL refuses public exponents above 33 bits (and e < 3, and e >= n); the own code
// refuses the same keys so that no result depends on the back-end switch.
constexpr int kMaxPublicExponentBits = 33;

constexpr uint8_t kSha256DigestInfo[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};

bool vetted_route() { return backend() != Backend::kHandWritten; }

int key_bytes(const BigInt& n) { return n.byte_length(); }

bool exponent_usable(const BigInt& n, const BigInt& e) {
  // Odd and at least two bits long means e is 3 or more.
  const int bits = e.bit_length();
  return e.is_odd() && bits >= 2 && bits <= kMaxPublicExponentBits && BigInt::compare(e, n) < 0;
}

// BoringSSL also refuses a private exponent that is not below n.
bool private_key_usable(const RsaPrivateKey& key) {
  return exponent_usable(key.n, key.e) && BigInt::compare(key.d, key.n) < 0;
}

// 00 01 FF.. 00 DigestInfo digest, k bytes.
void encode_signature_block(const uint8_t* digest, int k, uint8_t* em) {
  em[0] = 0x00;
  em[1] = 0x01;
  // 54 is 3 framing bytes, 19 of DigestInfo and 32 of digest, less the byte where the padding's
  // closing 00 is counted on its own line below.
  const int pad = k - 54;
  std::memset(em + 2, 0xFF, static_cast<size_t>(pad));
  em[2 + pad] = 0x00;
  std::memcpy(em + 3 + pad, kSha256DigestInfo, sizeof(kSha256DigestInfo));
  std::memcpy(em + 3 + pad + sizeof(kSha256DigestInfo), digest, kHashBytes);
}

// out ^= MGF1-SHA-256(seed), length bytes.
void mgf1_xor(const uint8_t* seed, size_t seed_len, uint8_t* out, size_t length) {
  uint8_t block[kHashBytes];
  // Each round hashes the seed followed by the big-endian counter and uses up to 32 bytes. A
  // 2048-bit key has a 223-byte data block: six full rounds and a seventh that uses 31 bytes.
  for (uint32_t counter = 0; length > 0; ++counter) {
    uint8_t c[4];
    util::store_u32be(c, counter);
    Sha256 h;
    h.update(seed, seed_len);
    h.update(c, 4);
    h.finish(block);
    size_t take = length < kHashBytes ? length : kHashBytes;
    for (size_t i = 0; i < take; ++i) out[i] ^= block[i];
    out += take;
    length -= take;
  }
  secure_zero(block, sizeof(block));
}

void empty_label_hash(uint8_t out[kHashBytes]) { Sha256::hash(nullptr, 0, out); }

// m = c^d mod n by the Chinese remainder form, on a blinded input so that timing does
// not follow the primes or exponents: c' = c r^e, m = (c')^d r^-1. Callers check c < n.
bool private_op(const RsaPrivateKey& key, const BigInt& c, BigInt& m) {
  BigInt r, r_inv, blind, cb, m1, m2, t, h;
  bool ok = false;
  // A drawn r without an inverse modulo n cannot be undone afterwards, so another is drawn. A
  // failure of the random source ends the loop with ok still false.
  for (int i = 0; i < kBlindingTries && !ok; ++i) {
    // Below n since it is one bit shorter.
    if (!BigInt::random(key.n.bit_length() - 1, r)) break;
    ok = BigInt::mod_inverse(r, key.n, r_inv);
  }
  // m1 and m2 are the results modulo p and q, joined as m2 + q * (qinv * (m1 - m2) mod p). With p
  // = 11, q = 7, qinv = 8, m1 = 5 and m2 = 4: h is 5 + 11 - 4 = 12, or 1 modulo 11, times 8 is 8,
  // and 4 + 7 * 8 = 60. Adding p before the subtraction keeps the difference from going below
  // zero. The last step removes the blinding.
  ok = ok && BigInt::mod_exp(r, key.e, key.n, blind) && BigInt::mod_mul(c, blind, key.n, cb) &&
       BigInt::mod(cb, key.p, t) && BigInt::mod_exp(t, key.dp, key.p, m1) &&
       BigInt::mod(cb, key.q, t) && BigInt::mod_exp(t, key.dq, key.q, m2) &&
       BigInt::mod(m2, key.p, t) && BigInt::add(m1, key.p, h) && BigInt::sub(h, t, h) &&
       BigInt::mod(h, key.p, h) && BigInt::mul(key.qinv, h, t) && BigInt::mod(t, key.p, h) &&
       BigInt::mul(key.q, h, t) && BigInt::add(t, m2, t) && BigInt::mod_mul(t, r_inv, key.n, m);
  // Reached on failure too: the chain stops at the first failing step, and whatever was computed
  // until then is still wiped.
  for (BigInt* v : {&r, &r_inv, &blind, &cb, &m1, &m2, &t, &h}) v->wipe();
  return ok;
}

bool verify_by_hand(const RsaPublicKey& key, const uint8_t* digest, const uint8_t* signature,
                    int k) {
  BigInt s, m;
  uint8_t got[kMaxKeyBytes], want[kMaxKeyBytes];
  // A signature of n or more is refused, because s + n would otherwise verify wherever s does.
  bool ok = s.from_bytes(signature, static_cast<size_t>(k)) && BigInt::compare(s, key.n) < 0 &&
            BigInt::mod_exp(s, key.e, key.n, m) && m.to_bytes(got, static_cast<size_t>(k));
  if (ok) {
    encode_signature_block(digest, k, want);
    // The expected block is rebuilt and compared whole. Nothing is parsed out of the decrypted
    // block, so padding of the wrong length or stray bytes cannot slip through.
    ok = secure_equals(got, want, static_cast<size_t>(k));
  }
  secure_zero(got, sizeof(got));
  secure_zero(want, sizeof(want));
  m.wipe();
  return ok;
}

// Makes a key by drawing primes until a pair fits. An unlucky draw goes on to the next attempt,
// while a failure of the arithmetic or the random source ends the search.
bool generate_by_hand(int bits, RsaPrivateKey& out) {
  BigInt e, p, q, p1, q1, one, g, phi, lambda, d, n, t;
  e.set_u32(kPublicExponent);
  one.set_u32(1);
  bool done = false, failed = false;
  for (int attempt = 0; attempt < kGenerateTries && !done && !failed; ++attempt) {
    if (!BigInt::random_prime(bits / 2, p) || !BigInt::random_prime(bits / 2, q)) {
      failed = true;
      break;
    }
    int order = BigInt::compare(p, q);
    if (order == 0) continue;
    // From here on p is the larger prime, so the subtraction below cannot go negative.
    if (order < 0) std::swap(p, q);
    if (!BigInt::sub(p, q, t)) {
      failed = true;
      break;
    }
    // Primes that lie close together make n easy to factor from its square root. For 2048 bits the
    // difference must have at least 1024 - 100 = 924 bits.
    if (t.bit_length() < bits / 2 - 100) continue;
    if (!BigInt::sub(p, one, p1) || !BigInt::sub(q, one, q1)) {
      failed = true;
      break;
    }
    // If e shared a factor with p - 1 or q - 1 it would have no inverse and no private exponent
    // would exist.
    if (!BigInt::gcd(e, p1, g)) {
      failed = true;
      break;
    }
    if (BigInt::compare(g, one) != 0) continue;
    if (!BigInt::gcd(e, q1, g)) {
      failed = true;
      break;
    }
    if (BigInt::compare(g, one) != 0) continue;
    // lambda is the least common multiple of p - 1 and q - 1. With p = 11 and q = 7 it is 60 / 2 =
    // 30, and e = 7 would give d = 13, since 7 * 13 = 91 = 3 * 30 + 1.
    if (!BigInt::mul(p1, q1, phi) || !BigInt::gcd(p1, q1, g) ||
        !BigInt::divmod(phi, g, &lambda, nullptr)) {
      failed = true;
      break;
    }
    if (!BigInt::mod_inverse(e, lambda, d)) continue;
    if (!BigInt::mul(p, q, n)) {
      failed = true;
      break;
    }
    // The product of two numbers of equal length can be one bit short: 17 * 19 = 323 has 9 bits,
    // 29 * 31 = 899 has 10.
    if (n.bit_length() != bits) continue;
    // out is a complete key only when the function returns true, since the steps below can still
    // drop this draw.
    out.n = n;
    out.e = e;
    out.d = d;
    out.p = p;
    out.q = q;
    if (!BigInt::mod(d, p1, out.dp) || !BigInt::mod(d, q1, out.dq)) {
      failed = true;
      break;
    }
    if (!BigInt::mod_inverse(q, p, out.qinv)) continue;
    done = true;
  }
  for (BigInt* v : {&p, &q, &p1, &q1, &g, &phi, &lambda, &d, &t}) v->wipe();
  return done;
}

}  // namespace

// Writes each number after its length as a big-endian 16-bit value, n before e. A 2048-bit key
// with e = 65537 takes 4 + 256 + 3 = 263 bytes.
std::vector<uint8_t> RsaPublicKey::serialize() const {
  const size_t l = static_cast<size_t>(n.byte_length()), m = static_cast<size_t>(e.byte_length());
  std::vector<uint8_t> out(4 + l + m);
  util::store_u16be(out.data(), static_cast<uint16_t>(l));
  n.to_bytes(out.data() + 2, l);
  util::store_u16be(out.data() + 2 + l, static_cast<uint16_t>(m));
  e.to_bytes(out.data() + 4 + l, m);
  return out;
}

bool RsaPublicKey::deserialize(const uint8_t* data, size_t length, RsaPublicKey& out) {
  if (data == nullptr || length < 4) return false;
  util::ByteReader r(data, length);
  uint16_t l, m;
  std::span<const uint8_t> n_bytes, e_bytes;
  // The length is checked before the bytes are taken, so a modulus above the 4096-bit limit is
  // refused early.
  if (!r.u16be(l) || l < 1 || l > kMaxKeyBytes || !r.take(l, n_bytes)) return false;
  // Bytes left over after e make the whole key invalid. Up to 8 bytes of exponent are read here;
  // the tighter 33-bit limit applies when the key is used.
  if (!r.u16be(m) || m < 1 || m > 8 || !r.take(m, e_bytes) || !r.empty()) return false;
  BigInt n, e;
  if (!n.from_bytes(n_bytes.data(), l) || !e.from_bytes(e_bytes.data(), m)) return false;
  if (n.bit_length() < 1024 || !n.is_odd() || e.bit_length() < 2 || !e.is_odd()) return false;
  // out is written only after every check has passed, so a refused key leaves it as it was.
  out.n = n;
  out.e = e;
  return true;
}

void RsaPublicKey::fingerprint(uint8_t out[32]) const {
  // Hashes the form rebuilt from n and e, not the bytes a key arrived in. Changing serialize()
  // would therefore change every fingerprint.
  std::vector<uint8_t> bytes = serialize();
  Sha256::hash(bytes.data(), bytes.size(), out);
}

RsaPublicKey RsaPrivateKey::public_key() const {
  RsaPublicKey k;
  k.n = n;
  k.e = e;
  return k;
}

void RsaPrivateKey::wipe() {
  for (BigInt* v : {&n, &e, &d, &p, &q, &dp, &dq, &qinv}) v->wipe();
}

bool rsa_generate(int bits, RsaPrivateKey& out) {
  // 2048 and 3072 pass, being 16 and 24 steps of 128; 2050 is refused. Nothing is counted for a
  // refused size.
  if (bits % kGenerateStep != 0 || bits < kMinGenerateBits || bits > kMaxKeyBits) return false;
  if (vetted_route()) {
    count_vetted(Primitive::kRsa);
    return vetted::rsa_generate(bits, out);
  }
  return generate_by_hand(bits, out);
}

// With `prepared`, its kept forms stand in for the work of building them from the key.
static bool sign(const RsaPrivateKey& key, const PreparedRsa* prepared, const uint8_t* digest,
                 std::vector<uint8_t>& out) {
  const int k = key_bytes(key.n);
  // Refusals here come before the route is chosen, so they are not counted and leave out alone;
  // the later failures clear it.
  if (k < kMinSignBytes || k > kMaxKeyBytes || digest == nullptr) return false;
  const RsaPublicKey pub = key.public_key();
  if (vetted_route()) {
    count_vetted(Primitive::kRsa);
    vetted::RsaObject* object = prepared ? prepared->vetted_object() : nullptr;
    // The signature is verified before it is handed out. A fault in one half of the remainder
    // computation gives a signature from which a factor of n can be computed, so a wrong one must
    // not leave this function. The check belongs to the same counted operation.
    bool ok = object ? vetted::rsa_sign_sha256(*object, digest, out) &&
                           vetted::rsa_verify_sha256(*object, digest, out.data(), out.size())
                     : vetted::rsa_sign_sha256(key, digest, out) &&
                           vetted::rsa_verify_sha256(pub, digest, out.data(), out.size());
    if (!ok) out.clear();
    return ok;
  }
  if (!private_key_usable(key)) {
    out.clear();
    return false;
  }
  uint8_t em[kMaxKeyBytes];
  encode_signature_block(digest, k, em);
  BigInt m, s;
  out.assign(static_cast<size_t>(k), 0);
  // Here, too, verification with the public key is the last condition, and out is emptied when any
  // step fails.
  bool ok = m.from_bytes(em, static_cast<size_t>(k)) && BigInt::compare(m, key.n) < 0 &&
            private_op(key, m, s) && s.to_bytes(out.data(), out.size()) &&
            verify_by_hand(pub, digest, out.data(), k);
  if (!ok) out.clear();
  secure_zero(em, sizeof(em));
  m.wipe();
  s.wipe();
  return ok;
}

bool rsa_verify_sha256(const RsaPublicKey& key, const uint8_t* digest, const uint8_t* signature,
                       size_t length) {
  const int k = key_bytes(key.n);
  // A signature must be exactly as long as the modulus, with no shorter or padded form accepted.
  if (k < kMinSignBytes || k > kMaxKeyBytes || signature == nullptr || digest == nullptr ||
      length != static_cast<size_t>(k))
    return false;
  if (vetted_route()) {
    count_vetted(Primitive::kRsa);
    return vetted::rsa_verify_sha256(key, digest, signature, length);
  }
  return exponent_usable(key.n, key.e) && verify_by_hand(key, digest, signature, k);
}

static bool encrypt(const RsaPublicKey& key, const PreparedRsaPublic* prepared,
                    const uint8_t* message, size_t length, std::vector<uint8_t>& out) {
  const int k = key_bytes(key.n);
  // The longest message is k - 66, so 190 bytes for a 2048-bit key. A null message is fine only
  // when it is empty.
  if (k < kMinOaepBytes || k > kMaxKeyBytes || key.n.bit_length() < kMinOaepBits ||
      length > static_cast<size_t>(k - kOaepOverhead) || (message == nullptr && length != 0))
    return false;
  if (vetted_route()) {
    count_vetted(Primitive::kRsa);
    // Null both without a prepared key and when the object could not be made; either way the key
    // itself is used.
    vetted::RsaObject* object = prepared ? prepared->vetted_object() : nullptr;
    return object ? vetted::rsa_oaep_encrypt(*object, message, length, out)
                  : vetted::rsa_oaep_encrypt(key, message, length, out);
  }
  if (!exponent_usable(key.n, key.e)) return false;
  // The block is a zero byte, the 32-byte seed and the data block db, which has 256 - 1 - 32 = 223
  // bytes for a 2048-bit key.
  const size_t db_len = static_cast<size_t>(k) - 1 - kHashBytes;
  uint8_t em[kMaxKeyBytes];
  uint8_t* seed = em + 1;
  uint8_t* db = em + 1 + kHashBytes;
  em[0] = 0;
  empty_label_hash(db);
  // db is the label hash, zeros, 0x01 and the message. With 223 bytes and a 32-byte message there
  // are 158 zeros, the 0x01 is at 190 and the message starts at 191. The size check above keeps
  // the count of zeros from going negative.
  std::memset(db + kHashBytes, 0, db_len - kHashBytes - length - 1);
  db[db_len - length - 1] = 0x01;
  if (length) std::memcpy(db + db_len - length, message, length);
  bool ok = random_bytes(seed, kHashBytes);
  BigInt m, c;
  if (ok) {
    // The order matters: db is masked from the plain seed, then the seed from the masked db.
    // Decryption undoes the two in reverse.
    mgf1_xor(seed, kHashBytes, db, db_len);
    mgf1_xor(db, db_len, seed, kHashBytes);
    out.assign(static_cast<size_t>(k), 0);
    ok = m.from_bytes(em, static_cast<size_t>(k)) && BigInt::mod_exp(m, key.e, key.n, c) &&
         c.to_bytes(out.data(), out.size());
    if (!ok) out.clear();
  }
  secure_zero(em, sizeof(em));
  m.wipe();
  return ok;
}

bool rsa_oaep_encrypt(const RsaPublicKey& key, const uint8_t* message, size_t length,
                      std::vector<uint8_t>& out) {
  return encrypt(key, nullptr, message, length, out);
}

bool rsa_oaep_encrypt(const PreparedRsaPublic& key, const uint8_t* message, size_t length,
                      std::vector<uint8_t>& out) {
  return encrypt(key.key(), &key, message, length, out);
}

static bool decrypt(const RsaPrivateKey& key, const PreparedRsa* prepared,
                    const uint8_t* ciphertext, size_t length, std::vector<uint8_t>& out) {
  const int k = key_bytes(key.n);
  // The ciphertext must be exactly as long as the modulus. Refusals here are not counted.
  if (k < kMinOaepBytes || k > kMaxKeyBytes || ciphertext == nullptr ||
      length != static_cast<size_t>(k))
    return false;
  if (vetted_route()) {
    count_vetted(Primitive::kRsa);
    vetted::RsaObject* object = prepared ? prepared->vetted_object() : nullptr;
    return object ? vetted::rsa_oaep_decrypt(*object, ciphertext, length, out)
                  : vetted::rsa_oaep_decrypt(key, ciphertext, length, out);
  }
  // Cleared up front, so every failure on this route returns an empty out.
  out.clear();
  if (!private_key_usable(key)) return false;
  BigInt c, m;
  // private_op needs c below n, and a value of n or more would be a second form of a smaller
  // ciphertext.
  if (!c.from_bytes(ciphertext, length) || BigInt::compare(c, key.n) >= 0) return false;
  uint8_t em[kMaxKeyBytes];
  bool ok = private_op(key, c, m) && m.to_bytes(em, static_cast<size_t>(k));
  m.wipe();
  if (!ok) {
    secure_zero(em, sizeof(em));
    return false;
  }
  const size_t db_len = static_cast<size_t>(k) - 1 - kHashBytes;
  uint8_t* seed = em + 1;
  uint8_t* db = em + 1 + kHashBytes;
  // The seed comes back first, since its mask depends only on the masked db, which is still intact
  // here.
  mgf1_xor(db, db_len, seed, kHashBytes);
  mgf1_xor(seed, kHashBytes, db, db_len);

  // Constant-time checks: no branch on secret bytes, no early stop.
  uint8_t lhash[kHashBytes];
  empty_label_hash(lhash);
  // Every fault is gathered into this one value, so a refusal does not tell which check failed.
  uint32_t bad = em[0];
  for (size_t i = 0; i < kHashBytes; ++i) bad |= static_cast<uint32_t>(db[i] ^ lhash[i]);
  uint32_t found = 0;  // all ones once the 0x01 was seen
  uint32_t index = 0;  // position of the 0x01
  for (size_t i = kHashBytes; i < db_len; ++i) {
    // Subtracting 1 from a byte value sets the top bit only for 0, which wraps to 0xFFFFFFFF; 1
    // gives 0 and 255 gives 254. The next line uses the same trick after turning 0x01 into 0.
    uint32_t is_zero = ((static_cast<uint32_t>(db[i]) - 1) >> 31) & 1;
    uint32_t is_one = ((static_cast<uint32_t>(db[i] ^ 0x01) - 1) >> 31) & 1;
    // Only the first 0x01 is the separator; later ones belong to the message and are masked out by
    // found.
    uint32_t first_one = is_one & ~found & 1;
    // The mask is all ones in the round that meets the separator and zero in the others, so index
    // takes i exactly once.
    index |= (0u - first_one) & static_cast<uint32_t>(i);
    // Before the 0x01 only zeros may appear.
    bad |= ~found & 1 & ~is_zero & ~is_one;
    found |= 0u - first_one;
  }
  // A block without any 0x01 is refused as well.
  bad |= ~found & 1;
  ok = bad == 0;
  // With the separator at 190 of 223 this copies 32 bytes. A separator in the last position gives
  // an empty message, which is still a success.
  if (ok) out.assign(db + index + 1, db + db_len);
  secure_zero(em, sizeof(em));
  secure_zero(lhash, sizeof(lhash));
  return ok;
}

bool rsa_sign_sha256(const RsaPrivateKey& key, const uint8_t* digest, std::vector<uint8_t>& out) {
  return sign(key, nullptr, digest, out);
}

bool rsa_sign_sha256(const PreparedRsa& key, const uint8_t* digest, std::vector<uint8_t>& out) {
  // The prepared key supplies both its bound key and its kept object; the own code uses only the
  // former.
  return sign(key.key(), &key, digest, out);
}

bool rsa_oaep_decrypt(const RsaPrivateKey& key, const uint8_t* ciphertext, size_t length,
                      std::vector<uint8_t>& out) {
  return decrypt(key, nullptr, ciphertext, length, out);
}

bool rsa_oaep_decrypt(const PreparedRsa& key, const uint8_t* ciphertext, size_t length,
                      std::vector<uint8_t>& out) {
  return decrypt(key.key(), &key, ciphertext, length, out);
}

}  // namespace nq::crypto
