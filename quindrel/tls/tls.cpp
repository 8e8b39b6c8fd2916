/*
 * Makes TLS clients accept a server by the hash of its leaf certificate alone. Both routes, a
 * Config's own context and the one curl hands to curl_pin_context, go through Pinned::attach,
 * which installs verify_pin as the whole verification step. A refusal is noted in a thread-local
 * mark that take_pin_mismatch reads and clears.
 */
#include "quindrel/tls/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quindrel::tls {

namespace {

// A later successful handshake does not clear this, so a caller that must not see an old refusal
// takes the mark before it starts.
thread_local bool t_pin_mismatch = false;

int verify_pin(X509_STORE_CTX* store, void* arg) {
  const auto* pinned = static_cast<const Pinned*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The first call only measures; the second writes and advances p, hence the copy of the data
  // pointer. A missing leaf gives -1 and falls through to the refusal.
  const int len = leaf ? i2d_X509(leaf, nullptr) : -1;
  if (len > 0) {
    std::vector<uint8_t> der(static_cast<size_t>(len));
    uint8_t* p = der.data();
    if (i2d_X509(leaf, &p) == len && pinned->matches(der)) {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
  }
  t_pin_mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", kPinMismatch.data());
  return 0;
}

}  // namespace

void install_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(0, nullptr);
    // An already loaded default provider is kept; this one is then dropped. Our reference
    // is given back at exit, before the library's own clean-up (registered earlier, so it
    // runs later) frees the provider store; held, it would outlive it as a leak.
    static OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
    // atexit takes a plain function, so the lambda captures nothing and reaches the provider
    // through the static.
    std::atexit([] {
      if (provider != nullptr) OSSL_PROVIDER_unload(provider);
      provider = nullptr;
    });
  });
}

std::string certificate_pin(std::span<const uint8_t> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr) != 1 || n != 32)
    throw std::runtime_error("SHA-256 is not available");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: 0xE3 becomes "e3".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

Pinned::Pinned(std::string_view pin) : pin_(pin) {
  for (char& c : pin_)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool Pinned::matches(std::span<const uint8_t> leaf_der) const {
  // The length test comes first, so an empty or cut pin is refused without hashing.
  return pin_.size() == 64 && certificate_pin(leaf_der) == pin_;
}

void Pinned::attach(SSL_CTX* ctx) const {
  // Without SSL_VERIFY_PEER a client would carry on after the verifier returns 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_pin, const_cast<Pinned*>(this));
}

Config::Config(std::string_view pin) : pinned_(pin), ctx_(nullptr) {
  install_provider();
  ctx_ = SSL_CTX_new(TLS_client_method());
  // The default provider always offers TLS 1.2 and 1.3; anything else is a broken build.
  if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1)
    throw std::logic_error("the TLS library cannot make a client context");
  // The context keeps the address of pinned_, so this object must stay where it is.
  pinned_.attach(ctx_);
}

Config::~Config() { SSL_CTX_free(ctx_); }

std::shared_ptr<const Config> pinned_config(std::string_view pin) {
  return std::make_shared<const Config>(pin);
}

bool take_pin_mismatch() { return std::exchange(t_pin_mismatch, false); }

CURLcode curl_pin_context(CURL*, void* ssl_ctx, void* pinned) {
  // An error here stops the transfer; returning OK would let it run without the pin.
  if (ssl_ctx == nullptr || pinned == nullptr) return CURLE_SSL_CERTPROBLEM;
  static_cast<const Pinned*>(pinned)->attach(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

}  // namespace quindrel::tls
