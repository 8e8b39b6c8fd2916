/*
 * Turns plain bytes and a transfer code into a header followed by AES-256-GCM segments, and turns
 * such a file back. Sealing runs from seal through seal_with, which draws the randomness, to
 * seal_using, which does the work; the header must be complete before the first segment, because
 * each tag covers it. Both directions derive the same key and check value through keys, then drive
 * one Gcm over the segments in order, with nonces from nonce_of. Opening tests magic, version,
 * round count, check value and layout before it decrypts, and hands out bytes only when every tag
 * has matched.
 */
#include "quindrel/backup/sealed.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "quindrel/backup/labels.h"
#include "quindrel/crypto/crypto.h"
#include "quindrel/transfer/transfer.h"

namespace quindrel::backup {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'L', 'B', 'K'};
constexpr uint8_t kZipMagic[4] = {'P', 'K', 3, 4};
// A full segment as stored: 65,536 + 16 = 65,552 bytes. Both the layout and the loop in open step
// by this size.
constexpr size_t kSealedSegment = kSegmentSize + kTagSize;
constexpr size_t kKeySize = 32;

using Nonce = std::array<uint8_t, 12>;

// Bytes 0 to 6 are the prefix, 7 to 10 the number, 11 the last flag; segment 258, not last, ends
// in 0, 0, 1, 2, 0. GCM must not see a nonce twice under one key, which the number ensures within
// a file.
Nonce nonce_of(std::span<const uint8_t> prefix, uint32_t number, bool last) {
  Nonce n{};
  std::memcpy(n.data(), prefix.data(), kNoncePrefixSize);
  for (int k = 0; k < 4; ++k) n[7 + k] = static_cast<uint8_t>(number >> (24 - 8 * k));
  n[11] = last ? 1 : 0;
  return n;
}

// The MAC is 32 bytes and is cut to its first `size` bytes, so `size` must not exceed 32: keys
// asks for all 32 and for 16.
SecretBytes hmac_sha256(const SecretBytes& key, std::string_view label, size_t size) {
  SecretBytes mac(32);
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac.data(), &len) ||
      len != 32)
    throw std::runtime_error("HMAC-SHA256 failed");
  mac.resize(size);
  return mac;
}

// One AES-256-GCM context keyed once, fed a new nonce per segment.
class Gcm {
 public:
  // Sets cipher, key and direction without a nonce; run adds that. OpenSSL takes no key length
  // here and reads 32 bytes, so `key` must hold that many.
  Gcm(const SecretBytes& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr,
                                   encrypt ? 1 : 0) != 1)
      throw std::runtime_error("AES-GCM unavailable");
  }

  // `in` to `out` (same length); `tag` written when sealing, checked when opening.
  bool run(const Nonce& nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t size,
           uint8_t* out, uint8_t* tag) {
    int len = 0;
    // The null cipher and key and the -1 keep what the constructor set; only the nonce is new. The
    // update with a null output feeds the associated data, which has to come before the text.
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
        EVP_CipherUpdate(ctx_.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
      return false;
    if (size && EVP_CipherUpdate(ctx_.get(), out, &len, in, static_cast<int>(size)) != 1)
      return false;
    // The expected tag has to be set before the final call, which compares it. By then `out`
    // already holds decrypted but unverified bytes, so after a false return the caller must drop
    // them.
    if (!encrypt_ &&
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1)
      return false;
    if (EVP_CipherFinal_ex(ctx_.get(), out + size, &len) != 1) return false;
    return !encrypt_ || EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG,
                                            static_cast<int>(kTagSize), tag) == 1;
  }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
  bool encrypt_;
};

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// Looks at four bytes only: Sealed says nothing of whether open will accept the file.
Sniffed sniff(std::span<const uint8_t> file) {
  if (file.size() < 4) return Sniffed::Unknown;
  if (std::memcmp(file.data(), kMagic, 4) == 0) return Sniffed::Sealed;
  if (std::memcmp(file.data(), kZipMagic, 4) == 0) return Sniffed::Plain;
  return Sniffed::Unknown;
}

std::string_view word(Sniffed kind) {
  switch (kind) {
    case Sniffed::Sealed:
      return "sealed";
    case Sniffed::Plain:
      return "plain";
    case Sniffed::Unknown:
      break;
  }
  return "unknown";
}

// The slow derivation runs once; two HMACs under different labels then split its result, so the
// check value stored in the header is not part of the encryption key.
Keys keys(std::string_view code, std::span<const uint8_t> salt, uint32_t iterations) {
  const SecretBytes k = quindrel::transfer::derive_key(code, salt, iterations);
  return {hmac_sha256(k, kKeyLabel, kKeySize), hmac_sha256(k, kCheckLabel, kCheckSize)};
}

std::vector<uint8_t> seal(std::span<const uint8_t> plain, std::string_view code) {
  return seal_with(plain, code, kIterations);
}

std::vector<uint8_t> seal_with(std::span<const uint8_t> plain, std::string_view code,
                               uint32_t iterations) {
  const auto salt = quindrel::crypto::random_array<kSaltSize>();
  const auto prefix = quindrel::crypto::random_array<kNoncePrefixSize>();
  return seal_using(plain, code, iterations, salt, prefix);
}

std::vector<uint8_t> seal_using(std::span<const uint8_t> plain, std::string_view code,
                                uint32_t iterations, std::span<const uint8_t, kSaltSize> salt,
                                std::span<const uint8_t, kNoncePrefixSize> nonce_prefix) {
  if (iterations < kMinIterations || iterations > kMaxIterations)
    throw std::invalid_argument("round count out of range");
  // Rounds up: 65,536 bytes make one segment, 65,537 make two. Empty input still gets one segment,
  // so that there is a tag to verify.
  const size_t segments = plain.empty() ? 1 : (plain.size() + kSegmentSize - 1) / kSegmentSize;
  // The highest index must fit the nonce's four bytes; a wrapped number would repeat a nonce.
  if (segments - 1 > std::numeric_limits<uint32_t>::max())
    throw std::length_error("backup too large to seal");
  const Keys k = keys(code, salt, iterations);

  std::vector<uint8_t> out(kHeaderSize + plain.size() + segments * kTagSize);
  uint8_t* h = out.data();
  std::memcpy(h, kMagic, 4);
  h[4] = kVersion;
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<uint8_t>(iterations >> (24 - 8 * i));
  std::memcpy(h + 9, salt.data(), kSaltSize);
  std::memcpy(h + 25, nonce_prefix.data(), kNoncePrefixSize);
  std::memcpy(h + 32, k.check.data(), kCheckSize);
  // A view into `out`, which therefore must not be resized from here on.
  const std::span<const uint8_t> header(h, kHeaderSize);

  Gcm gcm(k.key, true);
  uint8_t* at = h + kHeaderSize;
  for (size_t i = 0; i < segments; ++i) {
    const size_t from = i * kSegmentSize;
    const size_t size = std::min(kSegmentSize, plain.size() - from);
    const bool last = i + 1 == segments;
    if (!gcm.run(nonce_of(nonce_prefix, static_cast<uint32_t>(i), last), header,
                 plain.data() + from, size, at, at + size))
      throw std::runtime_error("AES-GCM failed");
    at += size + kTagSize;
  }
  return out;
}

std::expected<SecretBytes, OpenError> open(std::span<const uint8_t> file, std::string_view code) {
  if (file.size() < kHeaderSize || std::memcmp(file.data(), kMagic, 4) != 0)
    return std::unexpected(OpenError::NotABackup);
  const uint8_t version = file[4];
  if (version == 0) return std::unexpected(OpenError::NotABackup);
  if (version != kVersion) return std::unexpected(OpenError::TooNew);
  const uint32_t iterations = be32(file.data() + 5);
  // Checked before keys runs, because this number from the file decides how long the derivation
  // takes.
  if (iterations < kMinIterations || iterations > kMaxIterations)
    return std::unexpected(OpenError::NotABackup);
  const std::span<const uint8_t> header = file.first(kHeaderSize);
  const Keys k = keys(code, file.subspan(9, kSaltSize), iterations);
  // The comparison takes the same time wherever the bytes differ. A changed salt or round count
  // also ends here, as WrongCode, since it derives another check value.
  if (CRYPTO_memcmp(k.check.data(), file.data() + 32, kCheckSize) != 0)
    return std::unexpected(OpenError::WrongCode);

  // The layout first: the last segment is whatever remains after the full ones, and it must
  // hold at least its tag.
  const size_t rest = file.size() - kHeaderSize;
  // The minus one leaves a full final segment in the tail: 65,552 bytes give full 0 and tail
  // 65,552, while 65,569 give full 1 and tail 17.
  const size_t full = rest == 0 ? 0 : (rest - 1) / kSealedSegment;
  const size_t tail = rest - full * kSealedSegment;
  if (tail < kTagSize || full > std::numeric_limits<uint32_t>::max())
    return std::unexpected(OpenError::Damaged);
  const size_t segments = full + 1;

  // Cannot underflow: each full segment and the tail hold at least one tag.
  SecretBytes plain(rest - segments * kTagSize);
  Gcm gcm(k.key, false);
  const uint8_t* in = file.data() + kHeaderSize;
  uint8_t* out = plain.data();
  std::array<uint8_t, kTagSize> tag{};
  for (size_t i = 0; i < segments; ++i) {
    const bool last = i + 1 == segments;
    const size_t size = (last ? tail : kSealedSegment) - kTagSize;
    // Copied because run takes a mutable tag pointer and the file is read-only.
    std::memcpy(tag.data(), in + size, kTagSize);
    if (!gcm.run(nonce_of(file.subspan(25, kNoncePrefixSize), static_cast<uint32_t>(i), last),
                 header, in, size, out, tag.data()))
      return std::unexpected(OpenError::Damaged);  // `plain` is wiped on the way out
    in += size + kTagSize;
    out += size;
  }
  return plain;
}

}  // namespace quindrel::backup
