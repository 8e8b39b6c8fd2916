/*
 * Seals short messages to an RSA public key, with ML-KEM added in version 2, and opens such boxes.
 * Sealing draws a random secret and IV, wraps the secret, and has box_detail::assemble derive an
 * AES and an HMAC key, encrypt, and tag the result. Opening checks the lengths, recovers the
 * secrets through an OpeningKeys, derives the same keys and verifies the tag before decrypting.
 * The one-shot functions and SealingKey share seal_with and differ only in how they supply the
 * public-key steps.
 */
#include "native/id/sealed_box.h"

#include <cstring>
#include <new>

#include "native/crypto/aes.h"
#include "native/crypto/base64.h"
#include "native/crypto/hkdf.h"
#include "native/crypto/hmac.h"
#include "native/crypto/labels.h"
#include "native/crypto/random.h"
#include "native/crypto/secure.h"
#include "native/crypto/sha256.h"
#include "native/crypto/vetted_mlkem.h"
#include "native/id/identity.h"
#include "util/byte_writer.h"
#include "util/secret_bytes.h"

namespace nq::id {

namespace {

using crypto::secure_zero;
using crypto::vetted::kMlkemCiphertextBytes;
using crypto::vetted::kMlkemPublicKeyBytes;
using crypto::vetted::kMlkemSharedSecretBytes;

constexpr size_t kSecretBytes = 32;
constexpr size_t kIvBytes = 16;
constexpr size_t kTagBytes = 32;
// The ciphertext length travels in two header bytes, so this is the largest value that fits.
constexpr size_t kMaxRsaCiphertext = 65535;

// 64 bytes: AES-256 key, then HMAC key. Version 2 binds them to both ciphertexts.
void derive_box_keys(uint8_t version, const uint8_t* box_secret, const uint8_t* shared_secret,
                     const uint8_t* rsa_ct, size_t rsa_length, const uint8_t* mlkem_ct,
                     uint8_t keys[64]) {
  // Version 1 reads neither `shared_secret` nor the ciphertexts, so callers may pass null or an
  // unrelated pointer for them.
  if (version == 1) {
    const auto& info = labels::seal::kInfo;
    crypto::hkdf_sha256(nullptr, 0, box_secret, kSecretBytes, info.data(), info.size(), keys, 64);
    return;
  }
  const auto& label = labels::seal::kHybridInfo;
  uint8_t ikm[kSecretBytes + kMlkemSharedSecretBytes];
  std::memcpy(ikm, box_secret, kSecretBytes);
  std::memcpy(ikm + kSecretBytes, shared_secret, kMlkemSharedSecretBytes);
  uint8_t info[label.size() + 32];
  std::memcpy(info, label.data(), label.size());
  crypto::Sha256 h;
  // No length needs to go between the two: the ML-KEM ciphertext has a fixed size, so the digest
  // input splits in just one way.
  h.update(rsa_ct, rsa_length);
  h.update(mlkem_ct, kMlkemCiphertextBytes);
  h.finish(info + label.size());
  crypto::hkdf_sha256(nullptr, 0, ikm, sizeof ikm, info, sizeof info, keys, 64);
  secure_zero(ikm, sizeof ikm);
}

size_t overhead(uint8_t version) { return version == 1 ? kBoxV1Overhead : kBoxV2Overhead; }

// Sealing with the recipient's two steps given: rsa(secret, n, out) wraps the box secret,
// encap(ciphertext, shared) encapsulates to the ML-KEM key (version 2 only).
template <class Rsa, class Encap>
bool seal_with(uint8_t version, const Rsa& rsa, const Encap& encap, const uint8_t* plaintext,
               size_t size, std::vector<uint8_t>& out) {
  // A null pointer is accepted together with size 0; an empty message gives a box with no payload
  // bytes.
  if (size > kBoxMaxPlaintext || (plaintext == nullptr && size > 0)) return false;
  uint8_t mlkem_ct[kMlkemCiphertextBytes];
  uint8_t shared[kMlkemSharedSecretBytes] = {};
  // The version test comes first so that `encap` is not called for version 1, where SealingKey has
  // no ML-KEM key to dereference.
  if (version == 2 && !encap(mlkem_ct, shared)) {
    secure_zero(shared, sizeof shared);
    return false;
  }
  uint8_t box_secret[kSecretBytes];
  uint8_t iv[kIvBytes];
  std::vector<uint8_t> rsa_ct;
  // The chain stops at the first failing step and then falls through to the wipes below, so
  // success and failure share one cleanup. `out` is passed only to the last step.
  bool ok = crypto::random_bytes(box_secret, sizeof box_secret) &&
            crypto::random_bytes(iv, sizeof iv) && rsa(box_secret, sizeof box_secret, rsa_ct) &&
            !rsa_ct.empty() && rsa_ct.size() <= kMaxRsaCiphertext &&
            box_detail::assemble(version, rsa_ct, version == 2 ? mlkem_ct : nullptr, box_secret,
                                 version == 2 ? shared : nullptr, iv, plaintext, size, out);
  secure_zero(box_secret, sizeof box_secret);
  secure_zero(shared, sizeof shared);
  return ok;
}

bool seal(uint8_t version, const crypto::RsaPublicKey& recipient, const uint8_t* pq_public,
          size_t pq_size, const uint8_t* plaintext, size_t size, std::vector<uint8_t>& out) {
  if (recipient.n.is_zero()) return false;
  if (version == 2 && (pq_public == nullptr || pq_size != kMlkemPublicKeyBytes)) return false;
  return seal_with(
      version,
      [&](const uint8_t* secret, size_t n, std::vector<uint8_t>& ct) {
        return crypto::rsa_oaep_encrypt(recipient, secret, n, ct);
      },
      [&](uint8_t* ct, uint8_t* ss) {
        return crypto::vetted::mlkem_encap(pq_public, pq_size, ct, ss);
      },
      plaintext, size, out);
}

}  // namespace

// Layout: version, a zero byte, RSA ciphertext length (2 bytes, big-endian), RSA ciphertext,
// ML-KEM ciphertext (version 2 only), IV, encrypted payload, tag. With a 256-byte RSA ciphertext,
// 5 bytes of plaintext make 52 + 256 + 5 = 313 bytes in version 1 and 1140 + 256 + 5 = 1401 in
// version 2. The arguments are checked again here because this function can be called without
// seal_with.
bool box_detail::assemble(uint8_t version, const std::vector<uint8_t>& rsa_ciphertext,
                          const uint8_t* mlkem_ciphertext, const uint8_t* box_secret,
                          const uint8_t* shared_secret, const uint8_t* iv, const uint8_t* plaintext,
                          size_t size, std::vector<uint8_t>& out) {
  if (version != 1 && version != 2) return false;
  if (version == 2 && (mlkem_ciphertext == nullptr || shared_secret == nullptr)) return false;
  if (box_secret == nullptr || iv == nullptr) return false;
  if (rsa_ciphertext.empty() || rsa_ciphertext.size() > kMaxRsaCiphertext) return false;
  if (size > kBoxMaxPlaintext || (plaintext == nullptr && size > 0)) return false;

  uint8_t keys[64];
  derive_box_keys(version, box_secret, shared_secret, rsa_ciphertext.data(), rsa_ciphertext.size(),
                  mlkem_ciphertext, keys);
  crypto::AesCtr ctr;
  // AES takes the first 32 bytes of `keys`; the HMAC below takes the other 32.
  if (!ctr.init(keys, 256)) {
    secure_zero(keys, sizeof keys);
    return false;
  }
  size_t l = rsa_ciphertext.size();
  std::vector<uint8_t> box;
  // The final size is known in advance, so the vector does not reallocate while it is filled.
  box.reserve(overhead(version) + l + size);
  box.push_back(version);
  box.push_back(0);
  // A length of 256 is written as the bytes 1, 0; open_sealed reads it back as (1 << 8) | 0.
  util::ByteWriter(box).u16be(static_cast<uint16_t>(l));
  box.insert(box.end(), rsa_ciphertext.begin(), rsa_ciphertext.end());
  if (version == 2)
    box.insert(box.end(), mlkem_ciphertext, mlkem_ciphertext + kMlkemCiphertextBytes);
  box.insert(box.end(), iv, iv + kIvBytes);
  size_t at = box.size();
  box.resize(at + size);
  if (size > 0) ctr.process(iv, plaintext, box.data() + at, size);
  // Room for the tag is added first, and the HMAC then covers everything before it: header,
  // wrapped secrets, IV and encrypted payload. A change to any of these makes opening fail.
  box.resize(box.size() + kTagBytes);
  crypto::hmac_sha256(keys + 32, 32, box.data(), box.size() - kTagBytes,
                      box.data() + box.size() - kTagBytes);
  secure_zero(keys, sizeof keys);
  // `out` is replaced only once the box is complete, which keeps it unchanged on the failure
  // returns above.
  out = std::move(box);
  return true;
}

bool seal_to(const crypto::RsaPublicKey& recipient, const uint8_t* plaintext, size_t size,
             std::vector<uint8_t>& out) {
  return seal(1, recipient, nullptr, 0, plaintext, size, out);
}

bool seal_to_hybrid(const crypto::RsaPublicKey& recipient, const uint8_t* pq_public, size_t pq_size,
                    const uint8_t* plaintext, size_t size, std::vector<uint8_t>& out) {
  return seal(2, recipient, pq_public, pq_size, plaintext, size, out);
}

namespace {

// The key's own steps, as the stateless entries take them.
class KeyOpeningKeys final : public OpeningKeys {
 public:
  explicit KeyOpeningKeys(const crypto::RsaPrivateKey& key) : key_(key) {}
  bool rsa_decrypt(const uint8_t* ciphertext, size_t length,
                   std::vector<uint8_t>& out) const override {
    return crypto::rsa_oaep_decrypt(key_, ciphertext, length, out);
  }
  bool mlkem_decap(const uint8_t* ciphertext, uint8_t* shared_secret) const override {
    uint8_t seed[kPqSeedBytes];
    // The ML-KEM seed is derived from the RSA key anew on each call and wiped straight after use.
    pq_seed_of(key_, seed);
    const bool ok = crypto::vetted::mlkem_decap(seed, ciphertext, shared_secret);
    secure_zero(seed, sizeof seed);
    return ok;
  }

 private:
  const crypto::RsaPrivateKey& key_;
};

}  // namespace

bool open_sealed(const crypto::RsaPrivateKey& own, const uint8_t* box, size_t size,
                 std::vector<uint8_t>& out) {
  return open_sealed(KeyOpeningKeys(own), box, size, out);
}

bool open_sealed(const OpeningKeys& own, const uint8_t* box, size_t size,
                 std::vector<uint8_t>& out) {
  // The smaller overhead is enough to read the four header bytes; the version's own minimum is
  // checked once the version is known.
  if (box == nullptr || size < kBoxV1Overhead) return false;
  uint8_t version = box[0];
  if ((version != 1 && version != 2) || box[1] != 0) return false;
  if (size < overhead(version)) return false;
  size_t l = (static_cast<size_t>(box[2]) << 8) | box[3];
  // The size check above keeps the subtraction from wrapping, and this comparison does the same
  // for the one that gives `p`. A 313-byte version-1 box with l = 256 leaves 313 - 52 = 261, which
  // is enough, and p = 5.
  if (l == 0 || size - overhead(version) < l) return false;
  size_t p = size - overhead(version) - l;
  if (p > kBoxMaxPlaintext) return false;

  std::vector<uint8_t> box_secret;
  // The key derivation reads exactly 32 bytes, so a validly wrapped secret of another length has
  // to be refused here.
  bool ok = own.rsa_decrypt(box + 4, l, box_secret) && box_secret.size() == kSecretBytes;
  // In version 1 this points at the IV instead; it is passed along but not read.
  const uint8_t* mlkem_ct = box + 4 + l;
  uint8_t shared[kMlkemSharedSecretBytes] = {};
  if (ok && version == 2) ok = own.mlkem_decap(mlkem_ct, shared);
  uint8_t keys[64];
  if (ok) derive_box_keys(version, box_secret.data(), shared, box + 4, l, mlkem_ct, keys);
  if (!box_secret.empty()) secure_zero(box_secret.data(), box_secret.size());
  secure_zero(shared, sizeof shared);
  // Returning only after the wipes lets failed and successful unwrapping clear the same buffers.
  if (!ok) return false;

  // Nothing is decrypted before the tag is proven.
  uint8_t tag[kTagBytes];
  crypto::hmac_sha256(keys + 32, 32, box, size - kTagBytes, tag);
  crypto::AesCtr ctr;
  if (!crypto::secure_equals(tag, box + size - kTagBytes, kTagBytes) || !ctr.init(keys, 256)) {
    secure_zero(keys, sizeof keys);
    return false;
  }
  secure_zero(keys, sizeof keys);
  // Counting back from the end works for both versions, whatever precedes the IV. For the 313-byte
  // box, 313 - 32 - 5 - 16 = 260, which is the 4-byte header plus the 256-byte RSA ciphertext.
  const uint8_t* iv = box + size - kTagBytes - p - kIvBytes;
  std::vector<uint8_t> plain(p, 0);
  if (p > 0) ctr.process(iv, iv + kIvBytes, plain.data(), p);
  util::wipe(out.data(), out.size());  // what the caller held goes with its storage
  out = std::move(plain);
  return true;
}

std::string seal_to_base64(const crypto::RsaPublicKey& recipient, const std::string& plaintext) {
  std::vector<uint8_t> box;
  if (!seal_to(recipient, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
               box)) {
    // An empty text cannot be mistaken for a box, since even an empty message seals to more than
    // 52 bytes.
    return {};
  }
  return crypto::base64_encode(box.data(), box.size());
}

std::string seal_to_hybrid_base64(const crypto::RsaPublicKey& recipient,
                                  const std::vector<uint8_t>& pq_public,
                                  const std::string& plaintext) {
  std::vector<uint8_t> box;
  if (!seal_to_hybrid(recipient, pq_public.data(), pq_public.size(),
                      reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), box)) {
    return {};
  }
  return crypto::base64_encode(box.data(), box.size());
}

SealingKey::SealingKey(const crypto::RsaPublicKey& recipient) : rsa_(recipient) {}
SealingKey::~SealingKey() = default;

std::unique_ptr<SealingKey> SealingKey::make(const crypto::RsaPublicKey& recipient,
                                             const uint8_t* pq_public, size_t pq_size) {
  if (recipient.n.is_zero()) return nullptr;
  // Allocation failure of the object becomes a null result like the other failures. The
  // constructor is private, so std::make_unique could not call it.
  std::unique_ptr<SealingKey> key(new (std::nothrow) SealingKey(recipient));
  if (!key) return nullptr;
  if (pq_public != nullptr) {
    key->pq_ = crypto::mlkem::expand_public(pq_public, pq_size);
    // A rejected ML-KEM key fails the whole call; the result does not fall back to version 1. Only
    // a null `pq_public` selects that.
    if (!key->pq_) return nullptr;
  }
  return key;
}

bool SealingKey::seal(const uint8_t* plaintext, size_t size, std::vector<uint8_t>& out) const {
  // The presence of `pq_` picks the version, and seal_with calls the second step only for version
  // 2, so `*pq_` is not evaluated when it is null.
  return seal_with(
      pq_ ? 2 : 1,
      [&](const uint8_t* secret, size_t n, std::vector<uint8_t>& ct) {
        return crypto::rsa_oaep_encrypt(rsa_, secret, n, ct);
      },
      [&](uint8_t* ct, uint8_t* ss) { return crypto::vetted::mlkem_encap(*pq_, ct, ss); },
      plaintext, size, out);
}

std::string SealingKey::seal_base64(const std::string& plaintext) const {
  std::vector<uint8_t> box;
  if (!seal(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), box)) return {};
  return crypto::base64_encode(box.data(), box.size());
}

bool open_sealed_base64(const crypto::RsaPrivateKey& own, const std::string& text,
                        std::string& out) {
  return open_sealed_base64(KeyOpeningKeys(own), text, out);
}

bool open_sealed_base64(const OpeningKeys& own, const std::string& text, std::string& out) {
  std::vector<uint8_t> box;
  if (!crypto::base64_decode(text, box)) return false;
  std::vector<uint8_t> plain;
  if (!open_sealed(own, box.data(), box.size(), plain)) return false;
  // From a pointer and length: an iterator range would pass through a temporary string.
  out.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
  // The message now lives in `out`, so the intermediate copy is cleared before its storage is
  // released.
  util::wipe(plain.data(), plain.size());
  return true;
}

}  // namespace nq::id
