// The packet pipe the call engine talks through: whole packets of 1..1400 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nq::net {

inline constexpr size_t kMaxPacket = 1400;

class Transport {
 public:
  virtual ~Transport() = default;
  // One packet; true only when all of it went out.
  virtual bool send(const uint8_t* data, size_t length) = 0;
  // One packet: its length (> 0), 0 when the time-out passed, negative on failure.
  virtual int recv(uint8_t* buf, size_t capacity, int timeout_ms) = 0;
  // Never loses or reorders packets.
  virtual bool reliable() const = 0;
  // Short constant name for logs: "udp", "tcp", "ice", "turn/tcp", "turn/tls".
  virtual std::string_view name() const = 0;

  // A listening datagram transport hears every source that sent a packet its filter took
  // until `settle` names one, so that a forged first packet does not shut the real peer
  // out. `source` numbers the sender of the last packet `recv` gave, `send_to` answers one
  // source, `settle` keeps only that source from then on. Every other transport has one
  // peer: source 0, `send_to` is `send`, `settle` does nothing.
  virtual uint32_t source() const { return 0; }
  virtual bool send_to(uint32_t source, const uint8_t* data, size_t length) {
    (void)source;
    return send(data, length);
  }
  virtual void settle(uint32_t source) { (void)source; }
};

// Sources a listening UDP transport hears at once before it settles; a new one pushes out
// the one heard from longest ago.
inline constexpr size_t kMaxTentativeSources = 8;

// Judges the first datagram of a listening UDP transport.
using PacketFilter = bool (*)(const uint8_t* data, size_t length) noexcept;

// Connect mode: peer = host:port, datagrams from any source are returned. Listen mode:
// bound to port, host unused; a datagram the filter accepts (any when filter is null) makes
// its sender a tentative source, heard until `settle` fixes one of them as the peer (`send`
// answers the source of the last datagram until then). A connecting transport binds
// local_port (0: any).
std::unique_ptr<Transport> make_udp_transport(const std::string& host, uint16_t port, bool listen,
                                              std::string& err, PacketFilter filter = nullptr,
                                              uint64_t network = 0, uint16_t local_port = 0);

// Time-outs of the TCP factory.
struct TcpTransportTimeouts {
  int accept_ms = 60000;
  int connect_ms = 15000;
};
// A packet body always gets at least this long after its length has arrived.
inline constexpr int kTcpBodyMinMs = 500;

// Each packet travels as a 16-bit big-endian length and the bytes. A listening
// transport serves exactly one connection.
std::unique_ptr<Transport> make_tcp_transport(const std::string& host, uint16_t port, bool listen,
                                              std::string& err,
                                              const TcpTransportTimeouts& timeouts = {});

}  // namespace nq::net
