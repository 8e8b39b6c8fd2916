/*
 * Wraps OpenSSL's AES-256-GCM and PBKDF2 and the kernel's random source behind calls that check
 * sizes first. `seal` and `open` are a pair: one appends the tag to the ciphertext, the other
 * splits it off and releases the plain bytes only once it verifies. Those two report failure as an
 * empty optional, whereas key derivation and random bytes throw.
 */
#include "quindrel/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace quindrel::crypto {
namespace {

// Lets every early return below free the cipher context.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL takes these lengths as int; a larger size would change value in the cast.
bool fits_int(size_t n) { return n <= static_cast<size_t>(INT32_MAX); }

}  // namespace

std::optional<std::vector<uint8_t>> seal(std::span<const uint8_t> key,
                                         std::span<const uint8_t> nonce,
                                         std::span<const uint8_t> plain) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize || !fits_int(plain.size()))
    return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // GCM adds no padding, so 5 plain bytes give 5 of ciphertext and 16 of tag, 21 in all.
  std::vector<uint8_t> out(plain.size() + kTagSize);
  int len = 0, tail = 0;
  // The order matters: the tag can be fetched only after the final step. No call sets the nonce
  // length because 12 bytes is GCM's default.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plain.size()) !=
          1)
    return std::nullopt;
  return out;
}

std::optional<SecretBytes> open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> sealed) {
  // The lower bound must hold before the subtraction below, which would otherwise wrap around.
  // Exactly 16 bytes is valid input: a tag over an empty message.
  if (key.size() != kKeySize || nonce.size() != kNonceSize || sealed.size() < kTagSize ||
      !fits_int(sealed.size()))
    return std::nullopt;
  const size_t n = sealed.size() - kTagSize;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  SecretBytes out(n);
  // The tag is copied: OpenSSL wants a writable pointer.
  uint8_t tag[kTagSize];
  std::copy(sealed.begin() + n, sealed.end(), tag);
  int len = 0, tail = 0;
  // The update step writes plain bytes that are not yet authenticated; the tag is compared in the
  // final step, so it must be set before that and `out` must not be used earlier.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
    return std::nullopt;  // `out` is wiped as it goes
  return out;
}

SecretBytes pbkdf2_sha1(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                        uint32_t iterations, size_t size) {
  SecretBytes out(size);
  static const char kEmpty = 0;
  // An empty span may carry a null pointer, so a valid address is passed with length zero.
  const char* pw = password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data());
  const unsigned char* s =
      salt.empty() ? reinterpret_cast<const unsigned char*>(&kEmpty) : salt.data();
  // The range checks short-circuit ahead of the casts. An iteration count of 0 is run as 1.
  if (!fits_int(password.size()) || !fits_int(salt.size()) || !fits_int(size) ||
      iterations > static_cast<uint32_t>(INT32_MAX) ||
      PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), s, static_cast<int>(salt.size()),
                        static_cast<int>(iterations == 0 ? 1 : iterations), EVP_sha1(),
                        static_cast<int>(size), out.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

void random_fill(std::span<uint8_t> out) {
  size_t at = 0;
  while (at < out.size()) {
    // getrandom may deliver fewer bytes than asked: if 300 are wanted and 256 arrive, the next
    // round asks for the remaining 44. An interrupted call is simply repeated.
    const ssize_t got = ::getrandom(out.data() + at, out.size() - at, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no secure random source");
    }
    at += static_cast<size_t>(got);
  }
}

}  // namespace quindrel::crypto
