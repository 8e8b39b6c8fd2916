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
};

// Judges the first datagram of a listening UDP transport.
using PacketFilter = bool (*)(const uint8_t* data, size_t length) noexcept;

// Connect mode: peer = host:port, datagrams from any source are returned. Listen mode:
// bound to port, host unused; the first datagram the filter accepts (any when filter is
// null) fixes the peer, and only that peer is heard from then on. A connecting transport
// binds local_port (0: any).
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
