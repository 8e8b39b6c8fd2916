// The binding's TLS bridge: the application's connector becomes the library's TLS
// provider for TURN over TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "nq/error.h"

namespace nq::tls {

enum class RecvOutcome { Filled, TimedOut, Failed };

enum class ProxyKind { HttpConnect, Socks5 };

struct Proxy {
  ProxyKind kind = ProxyKind::HttpConnect;
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
};

// One open TLS connection; destroying it closes the connection.
class TlsStream {
 public:
  virtual ~TlsStream() = default;
  virtual bool send_all(std::span<const uint8_t> bytes) = 0;
  // Reads exactly buf.size() bytes.
  virtual RecvOutcome recv_exact(std::span<uint8_t> buf, std::chrono::milliseconds timeout) = 0;
};

// Implemented by the application; open may be called from several threads at once.
class TlsConnector {
 public:
  virtual ~TlsConnector() = default;
  // Null when no connection could be made.
  virtual std::unique_ptr<TlsStream> open(const std::string& host, uint16_t port,
                                          std::chrono::milliseconds timeout,
                                          const std::optional<Proxy>& proxy) = 0;
};

// The connection handle the library holds: one lock per connection around each call.
struct Tunnel {
  std::mutex mutex;
  std::unique_ptr<TlsStream> stream;
};

// Installs the connector for the rest of the process (it is never released).
nq::error::Result<void> set_tls_provider(std::unique_ptr<TlsConnector> connector);
bool tls_available();

// The provider callbacks; user is the installed TlsConnector, handle a Tunnel.
void* open(void* user, const char* host, uint16_t port, int32_t timeout_ms, int32_t proxy_kind,
           const char* proxy_host, uint16_t proxy_port, const char* proxy_user,
           const char* proxy_password);
int32_t send(void* user, void* handle, const uint8_t* bytes, int32_t length);
int32_t recv(void* user, void* handle, uint8_t* buf, int32_t length, int32_t timeout_ms);
void close(void* user, void* handle);

}  // namespace nq::tls
