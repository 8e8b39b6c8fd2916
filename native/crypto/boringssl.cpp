// The only file that sees BoringSSL's headers: it checks our table against them and
// fills the table with dlsym.
#include "native/crypto/boringssl.h"

#include <dlfcn.h>
#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/cpu.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#ifndef NQ_BORINGSSL_DIR
#define NQ_BORINGSSL_DIR "/usr/lib/x86_64-linux-gnu/android"
#endif

namespace nq::crypto::boringssl {
namespace {

static_assert(sizeof(AES_KEY) <= kAesKeySize && alignof(AES_KEY) <= kStorageAlign);
static_assert(offsetof(AES_KEY, rounds) == kAesKeyRoundsOffset &&
              sizeof(AES_KEY::rounds) == sizeof(unsigned));
static_assert(sizeof(SHA256_CTX) <= kSha256CtxSize && alignof(SHA256_CTX) <= kStorageAlign);
static_assert(RSA_PKCS1_OAEP_PADDING == kRsaPkcs1OaepPadding);
static_assert(NID_sha256 == kNidSha256);
static_assert(std::is_same_v<BN_ULONG, uint64_t>);

// Maps a BoringSSL function type onto the table's types, so each entry's signature is
// checked against the real declaration.
template <class T>
struct Map {
  using type = T;
};
template <class T>
struct Map<T*> {
  using type = typename Map<T>::type*;
};
template <class T>
struct Map<const T> {
  using type = const typename Map<T>::type;
};
template <>
struct Map<RSA> {
  using type = Rsa;
};
template <>
struct Map<BIGNUM> {
  using type = Bignum;
};
template <>
struct Map<BN_GENCB> {
  using type = BnGencb;
};
template <>
struct Map<EVP_PKEY> {
  using type = EvpPkey;
};
template <>
struct Map<EVP_PKEY_CTX> {
  using type = EvpPkeyCtx;
};
template <>
struct Map<EVP_MD> {
  using type = EvpMd;
};
template <>
struct Map<ENGINE> {
  using type = Engine;
};
template <>
struct Map<AES_KEY> {
  using type = void;
};
template <>
struct Map<SHA256_CTX> {
  using type = void;
};
template <class R, class... A>
struct Map<R(A...)> {
  using type = typename Map<R>::type(typename Map<A>::type...);
};

const char kLibrary[] = NQ_BORINGSSL_DIR "/libcrypto.so.0";

[[noreturn]] void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "quindrel: cannot %s BoringSSL from %s: %s\n", what, kLibrary,
               detail ? detail : "unknown error");
  std::fflush(stderr);
  std::abort();
}

Api g_api;

void load_library() {
  int flags = RTLD_NOW | RTLD_LOCAL;
#if defined(NQ_SANITIZE)
  // ASan refuses RTLD_DEEPBIND. Without it BoringSSL's internal calls could bind to an
  // OpenSSL already in the process, which is only safe while there is none.
  if (void* ossl = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(ossl);
    // Not a fault of the program but a limit of this build: a test runner counts the exit
    // code 77 as "not run".
    std::fprintf(stderr,
                 "quindrel: cannot load BoringSSL from %s: OpenSSL's libcrypto.so.3 is already "
                 "loaded; a sanitizer build cannot isolate BoringSSL from it\n",
                 kLibrary);
    std::fflush(stderr);
    std::_Exit(77);
  }
#else
  flags |= RTLD_DEEPBIND;
#endif
  void* handle = dlopen(kLibrary, flags);
  if (!handle) fail("load", dlerror());

  auto resolve = [&](auto& slot, const char* name) {
    dlerror();
    void* sym = dlsym(handle, name);
    if (!sym) fail("resolve a symbol of", dlerror());
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
#define NQ_BSSL(name)                                                                          \
  static_assert(                                                                               \
      std::is_same_v<Map<decltype(::name)>::type, std::remove_pointer_t<decltype(Api::name)>>, \
      "table entry " #name " does not match BoringSSL's declaration");                         \
  resolve(g_api.name, #name)

  NQ_BSSL(RSA_new);
  NQ_BSSL(RSA_free);
  NQ_BSSL(RSA_size);
  NQ_BSSL(RSA_bits);
  NQ_BSSL(RSA_generate_key_ex);
  NQ_BSSL(RSA_get0_key);
  NQ_BSSL(RSA_get0_factors);
  NQ_BSSL(RSA_get0_crt_params);
  NQ_BSSL(RSA_set0_key);
  NQ_BSSL(RSA_set0_factors);
  NQ_BSSL(RSA_set0_crt_params);
  NQ_BSSL(RSA_sign);
  NQ_BSSL(RSA_verify);
  NQ_BSSL(RSA_check_key);
  NQ_BSSL(BN_new);
  NQ_BSSL(BN_free);
  NQ_BSSL(BN_clear_free);
  NQ_BSSL(BN_set_word);
  NQ_BSSL(BN_bin2bn);
  NQ_BSSL(BN_bn2bin);
  NQ_BSSL(BN_num_bytes);
  NQ_BSSL(BN_num_bits);
  NQ_BSSL(EVP_PKEY_new);
  NQ_BSSL(EVP_PKEY_free);
  NQ_BSSL(EVP_PKEY_set1_RSA);
  NQ_BSSL(EVP_PKEY_CTX_new);
  NQ_BSSL(EVP_PKEY_CTX_free);
  NQ_BSSL(EVP_PKEY_encrypt_init);
  NQ_BSSL(EVP_PKEY_decrypt_init);
  NQ_BSSL(EVP_PKEY_CTX_set_rsa_padding);
  NQ_BSSL(EVP_PKEY_CTX_set_rsa_oaep_md);
  NQ_BSSL(EVP_PKEY_CTX_set_rsa_mgf1_md);
  NQ_BSSL(EVP_PKEY_encrypt);
  NQ_BSSL(EVP_PKEY_decrypt);
  NQ_BSSL(EVP_sha256);
  NQ_BSSL(AES_set_encrypt_key);
  NQ_BSSL(AES_encrypt);
  NQ_BSSL(AES_ctr128_encrypt);
  NQ_BSSL(EVP_has_aes_hardware);
  NQ_BSSL(SHA256_Init);
  NQ_BSSL(SHA256_Update);
  NQ_BSSL(SHA256_Final);
  NQ_BSSL(X25519_public_from_private);
  NQ_BSSL(X25519);
  NQ_BSSL(ERR_clear_error);
  NQ_BSSL(ERR_get_error);
#undef NQ_BSSL
  // The handle stays open for the life of the process.
}

}  // namespace

namespace detail {

std::atomic<const Api*> g_loaded{nullptr};

const Api& load() {
  static std::once_flag once;
  std::call_once(once, [] {
    load_library();
    g_loaded.store(&g_api, std::memory_order_release);
  });
  return g_api;
}

}  // namespace detail

const char* library_path() { return kLibrary; }

}  // namespace nq::crypto::boringssl
