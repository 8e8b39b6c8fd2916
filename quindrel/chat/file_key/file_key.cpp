#include "quindrel/chat/file_key/file_key.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

#include "quindrel/chat/attachment/values.h"
#include "quindrel/crypto/crypto.h"
#include "util/byte_writer.h"

namespace quindrel::chat::file_key {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

constexpr size_t kBlock = 16;

// Fetched once: an implicit fetch per frame would cost a provider look-up every time.
const EVP_CIPHER* aes_256_ctr() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
  if (!cipher) throw std::runtime_error("AES-256-CTR is not available");
  return cipher.get();
}

// Counter mode from `counter` over whole blocks that never cross 2^32 (the caller splits).
void ctr(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> key,
         const std::array<uint8_t, kNonceBytes>& nonce, uint32_t counter, uint8_t* p, size_t n) {
  uint8_t iv[kBlock];
  std::copy(nonce.begin(), nonce.end(), iv);
  nq::util::store_u32be(iv + 12, counter);
  int out = 0;
  if (EVP_EncryptInit_ex2(ctx, aes_256_ctr(), key.data(), iv, nullptr) != 1)
    throw std::runtime_error("AES-256-CTR set-up failed");
  while (n > 0) {
    const size_t step = std::min<size_t>(n, 1u << 30);
    if (EVP_EncryptUpdate(ctx, p, &out, p, static_cast<int>(step)) != 1)
      throw std::runtime_error("AES-256-CTR failed");
    p += step;
    n -= step;
  }
}

}  // namespace

Key32 new_key() { return quindrel::crypto::random_array<kKeyBytes>(); }

std::array<uint8_t, kNonceBytes> nonce_of(std::string_view id) {
  const auto label = attachment::kFileKeyLabel;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) throw std::runtime_error("SHA-256 set-up failed");
  const bool ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, label.data(), label.size()) == 1 &&
                  EVP_DigestUpdate(md, id.data(), id.size()) == 1 &&
                  EVP_DigestFinal_ex(md, digest, nullptr) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("SHA-256 failed");
  std::array<uint8_t, kNonceBytes> nonce{};
  std::copy(digest, digest + kNonceBytes, nonce.begin());
  return nonce;
}

bool apply(std::span<const uint8_t> key, std::string_view id, uint32_t index,
           std::span<uint8_t> bytes) {
  const auto nonce = nonce_of(id);
  if (key.size() != kKeyBytes) return false;
  if (bytes.empty()) return true;
  // One context per thread: the key schedule is still made for every frame.
  thread_local const Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("AES-256-CTR set-up failed");
  // OpenSSL carries the counter into the nonce, so a run of blocks stops at 2^32 and the
  // next one starts again at counter 0.
  uint32_t counter = index * kBlocksPerFrame;  // wraps mod 2^32 on purpose
  uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const uint64_t room = ((uint64_t{1} << 32) - counter) * kBlock;
    const size_t n = room < left ? static_cast<size_t>(room) : left;
    ctr(ctx.get(), key, nonce, counter, p, n);
    p += n;
    left -= n;
    counter = 0;
  }
  return true;
}

bool apply_file(std::span<const uint8_t> key, std::string_view id, std::span<uint8_t> bytes,
                size_t chunk) {
  if (chunk == 0) throw std::invalid_argument("apply_file: chunk size 0");
  uint32_t index = 0;
  for (size_t at = 0; at < bytes.size(); at += chunk, ++index) {
    const size_t n = std::min(chunk, bytes.size() - at);
    if (!apply(key, id, index, bytes.subspan(at, n))) return false;
  }
  return true;
}

}  // namespace quindrel::chat::file_key
