// Owning wrappers over POSIX sockets with millisecond time-outs on the steady clock.
// A negative time-out counts as 0 (poll once). No locks: one thread per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "native/net/address.h"

namespace nq::net {

// Default time-out of TcpSocket::send_all.
inline constexpr int kSendTimeoutMs = 5000;
// Once the first bytes of a recv_exact have arrived, the rest get at least this long.
inline constexpr int kRecvCompleteMs = 2000;

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket() { close(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Dual-stack socket on port (0 = any), IPv4 when IPv6 is unavailable.
  bool open(uint16_t port, std::string& err);
  void adopt(int handle);
  void close();
  int handle() const { return handle_; }

  // The destination is fitted to the socket's family (IPv4 <-> IPv4-mapped IPv6).
  // Bytes the system accepted, or -1.
  long send_to(const Endpoint& to, const uint8_t* data, size_t length);
  // Bytes received (> 0; an empty datagram gives 0), 0 timed out, -1 failed (a datagram
  // larger than capacity is a failure). Port-unreachable reports are skipped.
  long recv_from(uint8_t* buf, size_t capacity, Endpoint& sender, int timeout_ms);
  uint16_t local_port() const;
  // This platform has no network handles: only 0 is accepted.
  bool use_network(uint64_t network, std::string& err);

 private:
  int handle_ = -1;
};

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket() { close(); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;

  // Non-blocking connect within timeout_ms; the socket stays non-blocking with
  // TCP_NODELAY on. On failure the socket is closed.
  bool connect(const Endpoint& to, int timeout_ms, std::string& err);
  // Everything or false within send_timeout_ms; a stalled peer closes the socket.
  bool send_all(const uint8_t* data, size_t length);
  // 1 filled, 0 timed out with nothing read, -1 failed (also a partial read that timed
  // out). A message that has begun gets kRecvCompleteMs to finish.
  int recv_exact(uint8_t* buf, size_t length, int timeout_ms);
  void adopt(int handle);
  void close();
  int handle() const { return handle_; }
  bool is_open() const { return handle_ >= 0; }
  int send_timeout_ms() const { return send_timeout_ms_; }
  void set_send_timeout_ms(int ms) { send_timeout_ms_ = ms; }

 private:
  int handle_ = -1;
  int send_timeout_ms_ = kSendTimeoutMs;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener() { close(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool listen(uint16_t port, std::string& err);
  // 1 accepted into out (which closes what it held), 0 timed out (out untouched),
  // -1 failed or closed.
  int accept(TcpSocket& out, Endpoint& peer, int timeout_ms);
  uint16_t local_port() const;
  void close();
  int handle() const { return handle_; }

 private:
  int handle_ = -1;
};

}  // namespace nq::net
