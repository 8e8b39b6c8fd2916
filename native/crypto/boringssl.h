// The table of BoringSSL functions, filled by dlopen-ing Debian's libcrypto.so.0.
//
// BoringSSL's symbols carry OpenSSL's names, so it is never linked: linking it beside
// OpenSSL 3 would bind calls to the wrong library. Only native/crypto/boringssl.cpp
// sees its headers; everything else uses these opaque types and the table below.
// Every call from the library goes through nq::crypto::vetted, which counts them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nq::crypto::boringssl {

// Opaque BoringSSL objects (RSA, BIGNUM, BN_GENCB, EVP_PKEY, EVP_PKEY_CTX, EVP_MD, ENGINE).
struct Rsa;
struct Bignum;
struct BnGencb;
struct EvpPkey;
struct EvpPkeyCtx;
struct EvpMd;
struct Engine;

// Caller-owned storage for AES_KEY and SHA256_CTX; the loader checks that the real
// structures fit.
inline constexpr size_t kAesKeySize = 256;
inline constexpr size_t kSha256CtxSize = 128;
inline constexpr size_t kStorageAlign = 16;
// Where AES_KEY keeps its round count (unsigned, 0 in storage that was never keyed).
inline constexpr size_t kAesKeyRoundsOffset = 240;

inline constexpr int kRsaPkcs1OaepPadding = 4;  // RSA_PKCS1_OAEP_PADDING
inline constexpr int kNidSha256 = 672;          // NID_sha256

struct Api {
  // RSA
  Rsa* (*RSA_new)();
  void (*RSA_free)(Rsa*);
  unsigned (*RSA_size)(const Rsa*);
  unsigned (*RSA_bits)(const Rsa*);
  int (*RSA_generate_key_ex)(Rsa*, int bits, const Bignum* e, BnGencb* cb);
  void (*RSA_get0_key)(const Rsa*, const Bignum** n, const Bignum** e, const Bignum** d);
  void (*RSA_get0_factors)(const Rsa*, const Bignum** p, const Bignum** q);
  void (*RSA_get0_crt_params)(const Rsa*, const Bignum** dmp1, const Bignum** dmq1,
                              const Bignum** iqmp);
  int (*RSA_set0_key)(Rsa*, Bignum* n, Bignum* e, Bignum* d);
  int (*RSA_set0_factors)(Rsa*, Bignum* p, Bignum* q);
  int (*RSA_set0_crt_params)(Rsa*, Bignum* dmp1, Bignum* dmq1, Bignum* iqmp);
  int (*RSA_sign)(int hash_nid, const uint8_t* digest, unsigned digest_len, uint8_t* out,
                  unsigned* out_len, Rsa*);
  int (*RSA_verify)(int hash_nid, const uint8_t* digest, size_t digest_len, const uint8_t* sig,
                    size_t sig_len, Rsa*);
  int (*RSA_check_key)(const Rsa*);

  // Big numbers
  Bignum* (*BN_new)();
  void (*BN_free)(Bignum*);
  void (*BN_clear_free)(Bignum*);
  int (*BN_set_word)(Bignum*, uint64_t value);
  Bignum* (*BN_bin2bn)(const uint8_t* in, size_t len, Bignum* ret);
  size_t (*BN_bn2bin)(const Bignum* in, uint8_t* out);
  unsigned (*BN_num_bytes)(const Bignum*);
  unsigned (*BN_num_bits)(const Bignum*);

  // EVP keys and OAEP
  EvpPkey* (*EVP_PKEY_new)();
  void (*EVP_PKEY_free)(EvpPkey*);
  int (*EVP_PKEY_set1_RSA)(EvpPkey*, Rsa*);
  EvpPkeyCtx* (*EVP_PKEY_CTX_new)(EvpPkey*, Engine*);
  void (*EVP_PKEY_CTX_free)(EvpPkeyCtx*);
  int (*EVP_PKEY_encrypt_init)(EvpPkeyCtx*);
  int (*EVP_PKEY_decrypt_init)(EvpPkeyCtx*);
  int (*EVP_PKEY_CTX_set_rsa_padding)(EvpPkeyCtx*, int padding);
  int (*EVP_PKEY_CTX_set_rsa_oaep_md)(EvpPkeyCtx*, const EvpMd*);
  int (*EVP_PKEY_CTX_set_rsa_mgf1_md)(EvpPkeyCtx*, const EvpMd*);
  int (*EVP_PKEY_encrypt)(EvpPkeyCtx*, uint8_t* out, size_t* out_len, const uint8_t* in,
                          size_t in_len);
  int (*EVP_PKEY_decrypt)(EvpPkeyCtx*, uint8_t* out, size_t* out_len, const uint8_t* in,
                          size_t in_len);
  const EvpMd* (*EVP_sha256)();

  // AES; the key argument points at kAesKeySize bytes of storage.
  int (*AES_set_encrypt_key)(const uint8_t* key, unsigned bits, void* aes_key);
  void (*AES_encrypt)(const uint8_t* in, uint8_t* out, const void* aes_key);
  void (*AES_ctr128_encrypt)(const uint8_t* in, uint8_t* out, size_t len, const void* aes_key,
                             uint8_t* ivec, uint8_t* ecount_buf, unsigned* num);
  int (*EVP_has_aes_hardware)();

  // SHA-256; the context argument points at kSha256CtxSize bytes of storage.
  int (*SHA256_Init)(void* ctx);
  int (*SHA256_Update)(void* ctx, const void* data, size_t len);
  int (*SHA256_Final)(uint8_t* out, void* ctx);

  // X25519
  void (*X25519_public_from_private)(uint8_t* out_public, const uint8_t* private_key);
  int (*X25519)(uint8_t* out_shared, const uint8_t* private_key, const uint8_t* peer_public);

  // Error queue
  void (*ERR_clear_error)();
  uint32_t (*ERR_get_error)();
};

namespace detail {
extern std::atomic<const Api*> g_loaded;
const Api& load();
}  // namespace detail

// Loads the library on first use (thread-safe). A failure to load is an installation
// fault: the process stops with a message naming the library path and dlerror's text.
// After the first call this is one acquire load.
inline const Api& api() {
  if (const Api* a = detail::g_loaded.load(std::memory_order_acquire)) [[likely]]
    return *a;
  return detail::load();
}

// Path of the library api() loads.
const char* library_path();

}  // namespace nq::crypto::boringssl
