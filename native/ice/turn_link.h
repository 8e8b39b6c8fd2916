// TURN over TCP and TLS: packet links that cut one stream back into STUN and ChannelData
// messages, and the process-wide slot for the application's TLS connector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "native/net/proxy.h"
#include "native/net/socket.h"
#include "native/net/transport.h"

namespace nq::ice {

// Once a message has begun, the rest of it (and any skip) must arrive within this long.
inline constexpr int kTurnStreamCompleteMs = 2000;
inline constexpr size_t kTurnSkipChunk = 512;

class TlsStream {
 public:
  virtual ~TlsStream() = default;
  virtual bool send_all(const uint8_t* data, size_t length) = 0;
  // > 0 the buffer is full, 0 the time-out passed, < 0 failure.
  virtual int recv_exact(uint8_t* buf, size_t length, int timeout_ms) = 0;
  // Later calls fail.
  virtual void close() = 0;
};

// Opens a TLS connection to host:port (through the proxy when its kind is not 0) within
// the time-out; null on failure, optionally with one sentence in the error text.
using TlsConnectorFunction =
    std::function<std::unique_ptr<TlsStream>(const std::string& host, uint16_t port, int timeout_ms,
                                             const nq::net::ProxyConfig& proxy, std::string& err)>;

// An empty function clears the slot.
void set_tls_connector(TlsConnectorFunction connector);
bool tls_available();
// Opens a connection through the installed connector; null on failure, with one sentence.
std::unique_ptr<TlsStream> open_tls_stream(const std::string& host, uint16_t port, int timeout_ms,
                                           const nq::net::ProxyConfig& proxy, std::string& err);

// Size of the message a 4-byte header starts, padding included; 0 when invalid.
uint64_t turn_framed_size(const uint8_t header[4]);

// The TURN-over-TLS link over a stream already open (make_turn_tls_link opens one).
class TurnTlsLink final : public nq::net::Transport {
 public:
  explicit TurnTlsLink(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)) {}
  ~TurnTlsLink() override;

  bool send(const uint8_t* data, size_t length) override;
  int recv(uint8_t* buf, size_t capacity, int timeout_ms) override;
  bool reliable() const override { return true; }
  std::string_view name() const override { return "turn/tls"; }

 private:
  bool skip(uint64_t count);

  std::unique_ptr<TlsStream> stream_;
};

std::unique_ptr<nq::net::Transport> make_turn_tcp_link(const std::string& host, uint16_t port,
                                                       int timeout_ms, std::string& err,
                                                       const nq::net::ProxyConfig& proxy = {});
std::unique_ptr<nq::net::Transport> make_turn_tls_link(const std::string& host, uint16_t port,
                                                       int timeout_ms, std::string& err,
                                                       const nq::net::ProxyConfig& proxy = {});

}  // namespace nq::ice
