#include "native/net/transport.h"

#include <new>

#include "native/net/address.h"
#include "native/net/clock.h"
#include "native/net/socket.h"

namespace nq::net {

namespace {

class UdpTransport final : public Transport {
 public:
  ~UdpTransport() override {
    socket.close();
    if (network_started) shutdown();
  }

  bool send(const uint8_t* data, size_t length) override {
    if (length < 1 || length > kMaxPacket || !peer.is_set()) return false;
    return socket.send_to(peer, data, length) == static_cast<long>(length);
  }

  int recv(uint8_t* buf, size_t capacity, int timeout_ms) override {
    const util::Deadline deadline = deadline_after(timeout_ms);
    for (;;) {
      Endpoint from;
      const long n = socket.recv_from(buf, capacity, from, deadline.poll_ms());
      if (n <= 0) return static_cast<int>(n);
      if (!listening) return static_cast<int>(n);
      if (!peer.is_set()) {
        if (filter == nullptr || filter(buf, static_cast<size_t>(n))) {
          peer = from;
          return static_cast<int>(n);
        }
      } else if (from.same_as(peer)) {
        return static_cast<int>(n);
      }
      if (deadline.passed()) return 0;
    }
  }

  bool reliable() const override { return false; }
  std::string_view name() const override { return "udp"; }

  bool network_started = false;
  UdpSocket socket;
  Endpoint peer;
  bool listening = false;
  PacketFilter filter = nullptr;
};

class TcpTransport final : public Transport {
 public:
  ~TcpTransport() override {
    socket.close();
    if (network_started) shutdown();
  }

  bool send(const uint8_t* data, size_t length) override {
    if (length < 1 || length > kMaxPacket) return false;
    uint8_t frame[2 + kMaxPacket];
    frame[0] = static_cast<uint8_t>(length >> 8);
    frame[1] = static_cast<uint8_t>(length);
    for (size_t i = 0; i < length; ++i) frame[2 + i] = data[i];
    return socket.send_all(frame, 2 + length);
  }

  int recv(uint8_t* buf, size_t capacity, int timeout_ms) override {
    const int timeout = timeout_ms < 0 ? 0 : timeout_ms;
    const util::Deadline deadline = deadline_after(timeout);
    uint8_t prefix[2];
    const int r = socket.recv_exact(prefix, 2, timeout);
    if (r != 1) return r;
    const size_t length = (static_cast<size_t>(prefix[0]) << 8) | prefix[1];
    // The stream is out of step after a bad prefix; the caller must drop the transport.
    if (length == 0 || length > kMaxPacket || length > capacity) return -1;
    int body_ms = deadline.poll_ms();
    if (body_ms < kTcpBodyMinMs) body_ms = kTcpBodyMinMs;
    return socket.recv_exact(buf, length, body_ms) == 1 ? static_cast<int>(length) : -1;
  }

  bool reliable() const override { return true; }
  std::string_view name() const override { return "tcp"; }

  bool network_started = false;
  TcpSocket socket;
};

}  // namespace

std::unique_ptr<Transport> make_udp_transport(const std::string& host, uint16_t port, bool listen,
                                              std::string& err, PacketFilter filter,
                                              uint64_t network, uint16_t local_port) {
  std::unique_ptr<UdpTransport> t(new (std::nothrow) UdpTransport());
  if (!t) {
    err = "udp: out of memory";
    return nullptr;
  }
  if (!startup(err)) return nullptr;
  t->network_started = true;
  t->listening = listen;
  t->filter = filter;
  if (!t->socket.open(listen ? port : local_port, err)) return nullptr;
  if (network != 0) {
    std::string scratch;
    t->socket.use_network(network, scratch);  // refused here; the transport goes on
  }
  if (!listen && !Endpoint::resolve(host, port, t->peer, err)) return nullptr;
  return t;
}

std::unique_ptr<Transport> make_tcp_transport(const std::string& host, uint16_t port, bool listen,
                                              std::string& err,
                                              const TcpTransportTimeouts& timeouts) {
  std::unique_ptr<TcpTransport> t(new (std::nothrow) TcpTransport());
  if (!t) {
    err = "tcp: out of memory";
    return nullptr;
  }
  if (!startup(err)) return nullptr;
  t->network_started = true;
  if (listen) {
    TcpListener listener;
    if (!listener.listen(port, err)) return nullptr;
    Endpoint peer;
    const int r = listener.accept(t->socket, peer, timeouts.accept_ms);
    listener.close();  // one connection per listening transport
    if (r == 0) {
      err = "tcp: timed out waiting for a peer to connect on port " + std::to_string(port);
      return nullptr;
    }
    if (r < 0) {
      err = "tcp: accept failed on port " + std::to_string(port);
      return nullptr;
    }
    return t;
  }
  Endpoint to;
  if (!Endpoint::resolve(host, port, to, err)) return nullptr;
  if (!t->socket.connect(to, timeouts.connect_ms, err)) return nullptr;
  return t;
}

}  // namespace nq::net
