/*
 * Carries whole packets over UDP datagrams or a framed TCP stream. Each factory starts the network
 * layer, opens its socket and returns the transport, or null; on an early return the destructor of
 * the half-built transport cleans up. A listening UDP transport keeps a small table of senders:
 * recv fills and refreshes it, send and send_to look addresses up in it, and settle copies one
 * into peer, after which the table is no longer consulted. TCP puts a length before each packet,
 * so its reads must stay in step with the frames.
 */
#include "native/net/transport.h"

#include <new>

#include "native/net/address.h"
#include "native/net/clock.h"
#include "native/net/socket.h"
#include "util/byte_writer.h"

namespace nq::net {

namespace {

class UdpTransport final : public Transport {
 public:
  // The socket is closed here rather than left to its own destructor, which would run only after
  // shutdown() had been called.
  ~UdpTransport() override {
    socket.close();
    if (network_started) shutdown();
  }

  bool send(const uint8_t* data, size_t length) override {
    if (length < 1 || length > kMaxPacket) return false;
    // Before settling, the answer goes to whoever recv heard last. With nobody heard, last_ is 0,
    // an id tentative does not match, so the send fails.
    const Endpoint* to = listening && !settled ? tentative(last_) : &peer;
    if (to == nullptr || !to->is_set()) return false;
    return socket.send_to(*to, data, length) == static_cast<long>(length);
  }

  int recv(uint8_t* buf, size_t capacity, int timeout_ms) override {
    // One deadline covers the whole loop, so a stream of refused datagrams cannot keep starting
    // the wait afresh.
    const util::Deadline deadline = deadline_after(timeout_ms);
    for (;;) {
      Endpoint from;
      const long n = socket.recv_from(buf, capacity, from, deadline.poll_ms());
      if (n <= 0) return static_cast<int>(n);
      if (!listening) return static_cast<int>(n);
      if (settled) {
        if (from.same_as(peer)) return static_cast<int>(n);
      } else if (Tentative* known = find(from)) {
        known->heard = ++clock_;
        last_ = known->id;
        return static_cast<int>(n);
      } else if (filter == nullptr || filter(buf, static_cast<size_t>(n))) {
        // Only a sender not yet in the table meets the filter. A refused datagram leaves no entry
        // and the loop reads on.
        last_ = add(from);
        return static_cast<int>(n);
      }
      if (deadline.passed()) return 0;
    }
  }

  uint32_t source() const override { return listening && !settled ? last_ : 0; }

  bool send_to(uint32_t source, const uint8_t* data, size_t length) override {
    if (!listening || settled) return send(data, length);
    const Endpoint* to = tentative(source);
    if (to == nullptr || length < 1 || length > kMaxPacket) return false;
    return socket.send_to(*to, data, length) == static_cast<long>(length);
  }

  void settle(uint32_t source) override {
    if (!listening || settled) return;
    // An id whose slot has since gone to another sender finds nothing, and the transport stays
    // unsettled.
    if (const Endpoint* to = tentative(source)) {
      peer = *to;
      settled = true;
    }
  }

  bool reliable() const override { return false; }
  std::string_view name() const override { return "udp"; }

  bool network_started = false;
  UdpSocket socket;
  Endpoint peer;
  bool listening = false;
  PacketFilter filter = nullptr;

 private:
  struct Tentative {
    Endpoint from;
    uint32_t id = 0;     // 0: an empty slot
    uint64_t heard = 0;  // when a packet last came, in packets
  };
  const Endpoint* tentative(uint32_t id) const {
    for (const auto& t : sources_)
      if (t.id != 0 && t.id == id) return &t.from;
    return nullptr;
  }
  Tentative* find(const Endpoint& from) {
    for (auto& t : sources_)
      if (t.id != 0 && t.from.same_as(from)) return &t;
    return nullptr;
  }
  uint32_t add(const Endpoint& from) {
    Tentative* slot = &sources_[0];
    // A used slot has heard of at least 1, because clock_ is raised before it is stored, so empty
    // slots at 0 win. In a full table whose lowest values are 4, 7 and 9, the slot with 4 is
    // replaced.
    for (auto& t : sources_)
      if (t.heard < slot->heard) slot = &t;  // an empty slot, else the one heard longest ago
    slot->from = from;
    slot->id = ++next_id_;
    slot->heard = ++clock_;
    return slot->id;
  }

  bool settled = false;
  Tentative sources_[kMaxTentativeSources];
  uint32_t next_id_ = 0;
  uint64_t clock_ = 0;
  uint32_t last_ = 0;
};

class TcpTransport final : public Transport {
 public:
  ~TcpTransport() override {
    socket.close();
    if (network_started) shutdown();
  }

  bool send(const uint8_t* data, size_t length) override {
    if (length < 1 || length > kMaxPacket) return false;
    // Prefix and body leave in one call: 1400 bytes make a 1402-byte frame that starts with 0x05
    // 0x78.
    uint8_t frame[2 + kMaxPacket];
    util::store_u16be(frame, static_cast<uint16_t>(length));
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
    // The prefix is already consumed, so giving up now would lose the packet boundary. A caller
    // with 20 ms left therefore waits up to 500 ms for the body, and a body that does not come
    // whole is a failure (-1), not a time-out (0).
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
  // Set only after startup succeeded, so that the destructor calls shutdown() just for a start
  // that was made.
  t->network_started = true;
  t->listening = listen;
  t->filter = filter;
  if (!t->socket.open(listen ? port : local_port, err)) return nullptr;
  if (network != 0) {
    // A refusal writes its text to scratch, so err does not report a problem when the factory
    // succeeds.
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
    // The result is 0 for a time-out and negative for a failure; the listener is closed before
    // either is looked at.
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
