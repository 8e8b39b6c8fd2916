// The TLS client the native library borrows for TURN over TLS: TCP to the relay (direct,
// SOCKS5 or HTTP CONNECT), a handshake checked by the system's verifier (chain to the
// trusted roots, host name or address), and a blocking byte stream.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nq/tls.h"
#include "quindrel/relay_tls/error.h"
#include "quindrel/relay_tls/tcp.h"

namespace quindrel::relay_tls {

// A write after the handshake that makes no progress for this long fails the send.
inline constexpr std::chrono::milliseconds kSendBound{15'000};

// Thread model: one owner at a time (the binding's tunnel lock serialises its calls).
class RelayStream final : public nq::tls::TlsStream {
 public:
  RelayStream(SSL* ssl, Socket socket) : ssl_(ssl), socket_(std::move(socket)) {}
  // Closes the socket; no closure alert is sent.
  ~RelayStream() override;
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  bool send_all(std::span<const uint8_t> bytes) override;
  // Bytes read before a time-out are kept and come first in the next call; after a
  // failure the stream only fails.
  nq::tls::RecvOutcome recv_exact(std::span<uint8_t> buf,
                                  std::chrono::milliseconds timeout) override;
  // Bounds each later write (the handshake's own time-out does not carry over).
  bool set_write_bound(std::chrono::milliseconds t) { return socket_.set_write_timeout(t); }

 private:
  SSL* ssl_;
  Socket socket_;
  std::vector<uint8_t> pending_;
  bool broken_ = false;
};

// Thread model: immutable once built; `open` may run on several threads at once.
class RelayTls final : public nq::tls::TlsConnector {
 public:
  // On the system's trusted roots (Debian's bundle; SSL_CERT_FILE and SSL_CERT_DIR are
  // honoured as OpenSSL does).
  static Result<std::unique_ptr<RelayTls>> platform();
  // Trusting only these authorities (DER); ones that do not parse are skipped.
  static Result<std::unique_ptr<RelayTls>> trusting(
      const std::vector<std::vector<uint8_t>>& authorities);
  // Builds the platform connector and makes it the native library's TLS provider.
  static Result<void> install();

  Result<std::unique_ptr<RelayStream>> connect(const std::string& host, uint16_t port,
                                               std::chrono::milliseconds timeout,
                                               const std::optional<nq::tls::Proxy>& proxy) const;
  std::unique_ptr<nq::tls::TlsStream> open(const std::string& host, uint16_t port,
                                           std::chrono::milliseconds timeout,
                                           const std::optional<nq::tls::Proxy>& proxy) override;

  explicit RelayTls(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)) {}

 private:
  std::shared_ptr<SSL_CTX> ctx_;
};

}  // namespace quindrel::relay_tls
