/*
 * Turns a TCP or TLS byte stream into whole TURN messages. Both links read a 4-byte header, get
 * the message size from turn_framed_size, and then read the rest, or drop it if the caller's
 * buffer is too small. When recv fails after a header has begun, the position in the stream is no
 * longer known, so the next message cannot be found. TLS streams come from a connector in one
 * process-wide slot, guarded by a mutex, which must be filled before a TLS link is opened.
 */
#include "native/ice/turn_link.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "native/net/address.h"
#include "native/net/clock.h"
#include "util/byte_reader.h"

namespace nq::ice {

namespace {

// Use with connector_mutex held. A function-local static is built on first use, so a connector can
// be installed even during static initialisation.
TlsConnectorFunction& connector_slot() {
  static TlsConnectorFunction connector;
  return connector;
}

std::mutex& connector_mutex() {
  static std::mutex mutex;
  return mutex;
}

size_t round4(size_t n) { return (n + 3) & ~size_t{3}; }

// STUN messages begin with two zero bits, so their first byte is below 0x40. The caller must
// supply at least one byte.
bool is_channel_data(const uint8_t* data) { return data[0] >= 0x40; }

// Reads and drops count bytes, all within kTurnStreamCompleteMs of the start.
template <class ReadExact>
bool skip_bytes(uint64_t count, ReadExact read_exact) {
  // One deadline covers all chunks, so a peer that trickles bytes cannot stretch the wait. 3000
  // bytes take five reads of 512 and one of 440.
  const util::Deadline deadline = nq::net::deadline_after(kTurnStreamCompleteMs);
  uint8_t sink[kTurnSkipChunk];
  while (count > 0) {
    if (deadline.passed()) return false;
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, sizeof sink));
    if (read_exact(sink, chunk, std::max(deadline.poll_ms(), 1)) <= 0) return false;
    count -= chunk;
  }
  return true;
}

class TurnTcpLink final : public nq::net::Transport {
 public:
  TurnTcpLink() = default;
  ~TurnTcpLink() override;

  bool send(const uint8_t* data, size_t length) override;
  int recv(uint8_t* buf, size_t capacity, int timeout_ms) override;
  bool reliable() const override { return true; }
  std::string_view name() const override { return "turn/tcp"; }

  // Takes a start-up reference for the link's life, then connects directly or through
  // the proxy.
  bool open(const std::string& host, uint16_t port, int timeout_ms,
            const nq::net::ProxyConfig& proxy, std::string& err);

 private:
  bool skip(uint64_t count);

  nq::net::TcpSocket socket_;
  bool network_started_ = false;
};

}  // namespace

void set_tls_connector(TlsConnectorFunction connector) {
  TlsConnectorFunction previous;
  {
    std::lock_guard<std::mutex> lock(connector_mutex());
    // After the swap the old connector moves to previous, which is destroyed once the lock is
    // released. Destructors of its captured state can then call back into these functions without
    // a deadlock.
    std::swap(connector_slot(), connector);
    previous = std::move(connector);
  }
}

bool tls_available() {
  std::lock_guard<std::mutex> lock(connector_mutex());
  return static_cast<bool>(connector_slot());
}

// Bytes 2 and 3 hold the length. Header 40 00 00 05 gives 4 + 8 = 12, and 01 01 00 0C gives 20 +
// 12 = 32. A STUN length that is not a multiple of 4 gives 0.
uint64_t turn_framed_size(const uint8_t header[4]) {
  util::ByteReader r(header, 4);
  uint16_t n = 0;
  if (!r.skip(2) || !r.u16be(n)) return 0;
  if (is_channel_data(header)) return 4 + round4(n);
  if (n % 4 != 0) return 0;
  return 20 + uint64_t{n};
}

// ---- TCP ----

TurnTcpLink::~TurnTcpLink() {
  // The socket has to close before the network shutdown; the member's own destructor would run
  // only after it.
  socket_.close();
  if (network_started_) nq::net::shutdown();
}

bool TurnTcpLink::send(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 4 || length > nq::net::kMaxPacket) return false;
  if (!is_channel_data(data) || length % 4 == 0) return socket_.send_all(data, length);
  // The zeroed buffer supplies the padding: 9 bytes go out as 12. The length field in the header
  // still says 5, which tells the receiver where the payload ends.
  uint8_t padded[nq::net::kMaxPacket] = {};
  std::memcpy(padded, data, length);
  return socket_.send_all(padded, round4(length));
}

bool TurnTcpLink::skip(uint64_t count) {
  return skip_bytes(count,
                    [this](uint8_t* b, size_t n, int t) { return socket_.recv_exact(b, n, t); });
}

int TurnTcpLink::recv(uint8_t* buf, size_t capacity, int timeout_ms) {
  if (buf == nullptr || capacity < 4) return -1;
  uint8_t header[4];
  // The socket never reports a time-out once part of the header has arrived: it either
  // completes within its own grace period or fails, so no bytes go missing here.
  const int r = socket_.recv_exact(header, 4, timeout_ms);
  if (r <= 0) return r < 0 ? -1 : 0;
  const uint64_t size = turn_framed_size(header);
  if (size < 4) return -1;
  // The header is already consumed, so size - 4 bytes remain. A message dropped whole returns 0,
  // the same as a time-out, and the next recv starts at a fresh header.
  if (size > capacity) return skip(size - 4) ? 0 : -1;
  std::memcpy(buf, header, 4);
  if (size == 4) return 4;
  // A time-out here is a failure too: the header is gone from the stream, so a later call would
  // take body bytes for a header.
  if (socket_.recv_exact(buf + 4, static_cast<size_t>(size - 4), kTurnStreamCompleteMs) != 1)
    return -1;
  return static_cast<int>(size);
}

bool TurnTcpLink::open(const std::string& host, uint16_t port, int timeout_ms,
                       const nq::net::ProxyConfig& proxy, std::string& err) {
  if (!nq::net::startup(err)) return false;
  // Set before connecting, so that the destructor balances the start-up even when the connection
  // fails.
  network_started_ = true;
  if (proxy.kind != nq::net::ProxyKind::None && !proxy.host.empty())
    return nq::net::proxy_connect(proxy, host, port, timeout_ms, socket_, err);
  nq::net::Endpoint to;
  return nq::net::Endpoint::resolve(host, port, to, err) && socket_.connect(to, timeout_ms, err);
}

std::unique_ptr<nq::net::Transport> make_turn_tcp_link(const std::string& host, uint16_t port,
                                                       int timeout_ms, std::string& err,
                                                       const nq::net::ProxyConfig& proxy) {
  std::unique_ptr<TurnTcpLink> link(new (std::nothrow) TurnTcpLink());
  if (!link) {
    err = "out of memory";
    return nullptr;
  }
  if (!link->open(host, port, timeout_ms, proxy, err)) return nullptr;
  return link;
}

// ---- TLS ----

TurnTlsLink::~TurnTlsLink() {
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
}

bool TurnTlsLink::send(const uint8_t* data, size_t length) {
  if (!stream_ || data == nullptr || length < 4 || length > nq::net::kMaxPacket) return false;
  if (!is_channel_data(data) || length % 4 == 0) return stream_->send_all(data, length);
  uint8_t padded[nq::net::kMaxPacket] = {};
  std::memcpy(padded, data, length);
  return stream_->send_all(padded, round4(length));
}

bool TurnTlsLink::skip(uint64_t count) {
  if (!stream_) return false;
  return skip_bytes(count,
                    [this](uint8_t* b, size_t n, int t) { return stream_->recv_exact(b, n, t); });
}

int TurnTlsLink::recv(uint8_t* buf, size_t capacity, int timeout_ms) {
  if (buf == nullptr || capacity <= 3 || !stream_) return -1;
  uint8_t header[4];
  // A connector's exact read may drop what it had read when it times out. Only a read of
  // one byte is safe to let time out, so the caller's time-out covers the first byte and
  // the rest of the message gets the grace period; a time-out after that is a failure.
  const int first = stream_->recv_exact(header, 1, timeout_ms);
  if (first <= 0) return first < 0 ? -1 : 0;
  // A 0 from recv_exact counts as a failure here, since the first byte is already taken.
  if (stream_->recv_exact(header + 1, 3, kTurnStreamCompleteMs) <= 0) return -1;
  const uint64_t size = turn_framed_size(header);
  if (size < 4) return -1;
  const auto body = static_cast<size_t>(size - 4);
  if (size > capacity) return skip(body) ? 0 : -1;
  std::memcpy(buf, header, 4);
  if (body == 0) return 4;
  if (stream_->recv_exact(buf + 4, body, kTurnStreamCompleteMs) <= 0) return -1;
  return static_cast<int>(size);
}

std::unique_ptr<TlsStream> open_tls_stream(const std::string& host, uint16_t port, int timeout_ms,
                                           const nq::net::ProxyConfig& proxy, std::string& err) {
  TlsConnectorFunction connector;
  {
    std::lock_guard<std::mutex> lock(connector_mutex());
    // Copied so that the call below runs without the lock. A slow handshake then does not block
    // set_tls_connector, and replacing the connector meanwhile leaves this copy intact.
    connector = connector_slot();
  }
  if (!connector) {
    err = "no TLS provider is installed on this platform";
    return nullptr;
  }
  // Collected apart from err, so that a connector that fails silently still yields a sentence and
  // not stale text from the caller.
  std::string said;
  std::unique_ptr<TlsStream> stream = connector(host, port, timeout_ms, proxy, said);
  if (!stream) err = said.empty() ? "the TLS connection could not be established" : said;
  return stream;
}

std::unique_ptr<nq::net::Transport> make_turn_tls_link(const std::string& host, uint16_t port,
                                                       int timeout_ms, std::string& err,
                                                       const nq::net::ProxyConfig& proxy) {
  std::unique_ptr<TlsStream> stream = open_tls_stream(host, port, timeout_ms, proxy, err);
  if (!stream) return nullptr;
  std::unique_ptr<TurnTlsLink> link(new (std::nothrow) TurnTlsLink(std::move(stream)));
  if (!link) {
    err = "out of memory";
    return nullptr;
  }
  return link;
}

}  // namespace nq::ice
