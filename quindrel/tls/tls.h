// Pinned TLS: a server is accepted when the SHA-256 of its leaf certificate (DER) equals
// the pin, whatever its chain, names or dates; the handshake's own signature checks still
// prove that it holds the certificate's key. Usable on a libssl context and, through
// CURLOPT_SSL_CTX_FUNCTION, by libcurl.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quindrel::tls {

inline constexpr std::string_view kPinMismatch = "the server's certificate does not match its pin";

// Loads the default provider into the process's default library context once; later and
// concurrent calls do nothing. Called before any TLS context is built.
void install_provider();

// 64 lower-case hex digits of the SHA-256 of the DER bytes.
std::string certificate_pin(std::span<const uint8_t> der);

// Thread model: immutable once made, shared by every connection of a client; keeps no
// state between handshakes.
class Pinned {
 public:
  // The pin is lower-cased (ASCII letters); a pin that is not 64 hex digits never matches.
  explicit Pinned(std::string_view pin);
  const std::string& pin() const { return pin_; }
  bool matches(std::span<const uint8_t> leaf_der) const;
  // Replaces certificate-authority verification on the context with this pin. The
  // verifier must outlive the context.
  void attach(SSL_CTX* ctx) const;

 private:
  std::string pin_;
};

// A TLS 1.2/1.3 client context with the pin verifier and no client certificate.
// Thread model: immutable once made; shared.
class Config {
 public:
  explicit Config(std::string_view pin);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  SSL_CTX* ctx() const { return ctx_; }

 private:
  Pinned pinned_;
  SSL_CTX* ctx_;
};

std::shared_ptr<const Config> pinned_config(std::string_view pin);

// The CURLOPT_SSL_CTX_FUNCTION callback; CURLOPT_SSL_CTX_DATA is a `const Pinned*` that
// outlives the transfer. Keep CURLOPT_SSL_VERIFYPEER on (the pin then decides instead of
// the authorities, and a mismatch fails the handshake before any request is sent) and set
// CURLOPT_SSL_VERIFYHOST to 0, since curl checks the name apart from the verifier.
CURLcode curl_pin_context(CURL* curl, void* ssl_ctx, void* pinned);

// Whether a pinned handshake on the calling thread refused a certificate since the last
// call; clears the mark. curl reports that refusal only as the library's general error,
// so a transfer asks here to tell the user why.
bool take_pin_mismatch();

}  // namespace quindrel::tls
