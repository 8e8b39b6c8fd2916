/*
 * Bridges the library's C-style TLS callbacks to the application's connector and streams.
 * set_tls_provider passes the connector as the callbacks' user pointer; open makes a Tunnel from
 * it, whose address is the handle that send, recv and close get back. Exceptions thrown in open,
 * send and recv are caught and become failure values, since they must not unwind into the library.
 * send and recv hold the tunnel's lock during the stream call, so a waiting recv delays a send on
 * the same connection.
 */
#include "nq/tls.h"

#include <string_view>

#include "native/api/nq.h"
#include "nq/text.h"

namespace nq::tls {

namespace {

// A null or malformed text from the library reads as empty.
std::string utf8_or_empty(const char* text) {
  // Building a string_view from a null pointer would be undefined.
  if (text == nullptr) return {};
  std::string_view s(text);
  return nq::text::is_valid_utf8(s) ? std::string(s) : std::string();
}

// Zero and negative timeouts both become 1 ms, so a stream never has to give them a meaning.
std::chrono::milliseconds at_least_1ms(int32_t ms) {
  return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

// Every connector ever installed stays reachable from here for the life of the process:
// a replaced provider may still be serving a connection on another thread.
struct Kept {
  TlsConnector* connector;
  Kept* next;
};
// Guarded by g_kept_mutex; nodes are only ever added at the front.
Kept* g_kept = nullptr;
std::mutex g_kept_mutex;

}  // namespace

nq::error::Result<void> set_tls_provider(std::unique_ptr<TlsConnector> connector) {
  // Taken first, because release() below empties the unique_ptr.
  TlsConnector* kept = connector.get();
  {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    // Stored before the library learns of the connector, so no callback can meet one that is not
    // kept.
    g_kept = new Kept{connector.release(), g_kept};
  }
  nq_tls_provider record{};
  record.user = kept;
  record.connect = &nq::tls::open;
  record.send = &nq::tls::send;
  record.recv = &nq::tls::recv;
  record.close = &nq::tls::close;
  return nq::error::check(nq_set_tls_provider(&record));
}

bool tls_available() { return nq_tls_available() != 0; }

void* open(void* user, const char* host, uint16_t port, int32_t timeout_ms, int32_t proxy_kind,
           const char* proxy_host, uint16_t proxy_port, const char* proxy_user,
           const char* proxy_password) {
  try {
    if (user == nullptr) return nullptr;
    std::optional<Proxy> proxy;
    const std::string phost = utf8_or_empty(proxy_host);
    // All three conditions must hold, otherwise the connector is told of no proxy: kind 2 with
    // port 0 gives nullopt. A missing user or password merely reads as empty.
    if (proxy_port != 0 && (proxy_kind == 1 || proxy_kind == 2) && !phost.empty()) {
      Proxy p;
      p.kind = proxy_kind == 1 ? ProxyKind::HttpConnect : ProxyKind::Socks5;
      p.host = phost;
      p.port = proxy_port;
      p.user = utf8_or_empty(proxy_user);
      p.password = utf8_or_empty(proxy_password);
      proxy = std::move(p);
    }
    auto* connector = static_cast<TlsConnector*>(user);
    std::unique_ptr<TlsStream> stream =
        connector->open(utf8_or_empty(host), port, at_least_1ms(timeout_ms), proxy);
    if (!stream) return nullptr;
    // Should this allocation throw, the unique_ptr closes the stream and the handler below returns
    // null.
    auto* tunnel = new Tunnel();
    tunnel->stream = std::move(stream);
    return tunnel;
  } catch (...) {
    return nullptr;
  }
}

int32_t send(void*, void* handle, const uint8_t* bytes, int32_t length) {
  // Checked before the lock, so a refused call never waits. A length of zero is let through to the
  // stream.
  if (handle == nullptr || bytes == nullptr || length < 0) return 0;
  try {
    auto* tunnel = static_cast<Tunnel*>(handle);
    std::lock_guard<std::mutex> lock(tunnel->mutex);
    if (!tunnel->stream) return 0;
    return tunnel->stream->send_all(std::span<const uint8_t>(bytes, static_cast<size_t>(length)))
               ? 1
               : 0;
  } catch (...) {
    return 0;
  }
}

int32_t recv(void*, void* handle, uint8_t* buf, int32_t length, int32_t timeout_ms) {
  if (handle == nullptr || buf == nullptr || length < 0) return -1;
  try {
    auto* tunnel = static_cast<Tunnel*>(handle);
    std::lock_guard<std::mutex> lock(tunnel->mutex);
    if (!tunnel->stream) return -1;
    // Unlike in send, 0 means a timeout here and -1 a failure.
    switch (tunnel->stream->recv_exact(std::span<uint8_t>(buf, static_cast<size_t>(length)),
                                       at_least_1ms(timeout_ms))) {
      case RecvOutcome::Filled:
        return 1;
      case RecvOutcome::TimedOut:
        return 0;
      case RecvOutcome::Failed:
        return -1;
    }
    return -1;
  } catch (...) {
    return -1;
  }
}

void close(void*, void* handle) {
  if (handle == nullptr) return;
  // Destroys the stream and with it the connection. No lock is taken, so no other call may be
  // using the handle, now or later.
  delete static_cast<Tunnel*>(handle);
}

}  // namespace nq::tls
