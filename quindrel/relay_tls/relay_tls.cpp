/*
 * Opens TLS connections to a relay, directly or through a proxy, and carries bytes over them. A
 * connector holds one OpenSSL context whose trusted roots are set while it is built. Connecting
 * checks the host, dials, runs the proxy's handshake if there is one, then the TLS handshake, and
 * returns a stream that owns both the SSL object and the socket. One hard failure in either
 * direction ends the stream for both. OpenSSL's error queue belongs to the thread, so it is
 * emptied after failed reads, writes and handshakes.
 */
#include "quindrel/relay_tls/relay_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "quindrel/relay_tls/proxy.h"
#include "quindrel/relay_tls/socket_bio.h"
#include "quindrel/tls/tls.h"

namespace quindrel::relay_tls {

namespace {

using nq::tls::RecvOutcome;

std::string tls_error_text() {
  // The earliest queued error is the one reported; the rest are dropped so that a later
  // SSL_get_error on this thread does not misread them.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "the TLS library failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool is_address(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Letters, digits, "-" and "_" in labels of 1 to 63 bytes, at most 253 bytes in all.
bool is_dns_name(std::string_view host) {
  // One trailing dot is allowed: "relay.test." passes, "a.." fails on its empty last label, and
  // "." is left empty.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

Result<std::unique_ptr<RelayTls>> make(const std::function<bool(SSL_CTX*)>& trust) {
  tls::install_provider();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // `trust` runs last, once the context exists and refuses versions below TLS 1.2.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 || !trust(ctx.get()))
    return fail(Failure::Tls, tls_error_text());
  // For a client this makes a failed certificate check fail the handshake; without it the
  // handshake would go on.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return std::make_unique<RelayTls>(std::move(ctx));
}

}  // namespace

// The body runs before the members are destroyed, so the SSL object goes while its socket is still
// open.
RelayStream::~RelayStream() { SSL_free(ssl_); }

bool RelayStream::send_all(std::span<const uint8_t> bytes) {
  if (broken_) return false;
  while (!bytes.empty()) {
    size_t n = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1) {
      bytes = bytes.subspan(n);
      continue;
    }
    // A record may be half written: the stream cannot be trusted with another.
    ERR_clear_error();
    broken_ = true;
    return false;
  }
  return true;
}

RecvOutcome RelayStream::recv_exact(std::span<uint8_t> buf, std::chrono::milliseconds timeout) {
  if (broken_) return RecvOutcome::Failed;
  // Kept bytes come first. If they do not fill the buffer they are all used up, so `pending_` is
  // empty whenever the loop below runs, and `keep` puts back everything gathered, in order.
  size_t done = std::min(pending_.size(), buf.size());
  std::copy_n(pending_.begin(), done, buf.begin());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  const auto keep = [&] {
    pending_.insert(pending_.begin(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done));
    return RecvOutcome::TimedOut;
  };
  const auto deadline = nq::util::Deadline::in(timeout);
  while (done < buf.size()) {
    // Bytes already decrypted need no wait, so the deadline matters only when the next read may go
    // to the socket.
    if (SSL_pending(ssl_) == 0) {
      if (deadline.passed()) return keep();
      // At least 1 ms, since a socket time-out of zero means no limit.
      const auto left = std::max(deadline.remaining(), std::chrono::milliseconds(1));
      if (!socket_.set_read_timeout(left)) {
        broken_ = true;
        return RecvOutcome::Failed;
      }
    }
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf.data() + done, buf.size() - done, &n) == 1) {
      done += n;
      continue;
    }
    const int e = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    // A timed-out socket read shows up as WANT_READ, after which the TLS state is still usable, so
    // the stream is not marked broken.
    if (e == SSL_ERROR_WANT_READ) return keep();
    broken_ = true;
    return RecvOutcome::Failed;
  }
  return RecvOutcome::Filled;
}

Result<std::unique_ptr<RelayTls>> RelayTls::platform() {
  return make([](SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; });
}

Result<std::unique_ptr<RelayTls>> RelayTls::trusting(
    const std::vector<std::vector<uint8_t>>& authorities) {
  return make([&](SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& der : authorities) {
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;
      // The store takes its own reference, so ours is released next.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    // Errors from skipped entries would otherwise be seen by a later call. An empty list also
    // succeeds and gives a connector that trusts no authority.
    ERR_clear_error();
    return true;
  });
}

Result<void> RelayTls::install() {
  auto connector = platform();
  if (!connector) return std::unexpected(connector.error());
  if (auto r = nq::tls::set_tls_provider(std::move(*connector)); !r)
    return fail(Failure::Io, r.error().display());
  return {};
}

Result<std::unique_ptr<RelayStream>> RelayTls::connect(
    const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
    const std::optional<nq::tls::Proxy>& proxy) const {
  // Checked before anything is sent: the name also goes into the proxy's request.
  const bool address = is_address(host);
  if (!address && !is_dns_name(host)) return fail(Failure::InvalidInput, "not a host name");

  auto socket =
      proxy ? connect_tcp(proxy->host, proxy->port, timeout) : connect_tcp(host, port, timeout);
  if (!socket) return std::unexpected(socket.error());
  if (!socket->set_read_timeout(timeout) || !socket->set_write_timeout(timeout))
    return fail(Failure::Io, std::strerror(errno));
  if (proxy) {
    // The tunnel gets the full time-out again, not what dialling left of it.
    if (auto t = tunnel(*socket, *proxy, host, port, nq::util::Deadline::in(timeout)); !t)
      return std::unexpected(t.error());
  }

  SSL* ssl = SSL_new(ctx_.get());
  BIO* bio = ssl ? socket_bio(socket->fd()) : nullptr;
  if (bio == nullptr) {
    // SSL_free accepts null, so this covers a failed SSL_new as well.
    SSL_free(ssl);
    return fail(Failure::Tls, tls_error_text());
  }
  SSL_set_bio(ssl, bio, bio);
  // From here each early return frees the SSL object and the socket through the stream.
  auto stream = std::make_unique<RelayStream>(ssl, std::move(*socket));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is checked against the certificate's IP entries and sent as no SNI.
  const bool named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                             : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                   SSL_set1_host(ssl, host.c_str()) == 1;
  if (!named) return fail(Failure::InvalidInput, "not a host name");
  if (SSL_connect(ssl) != 1) {
    const long verify = SSL_get_verify_result(ssl);
    // Read before tls_error_text empties the queue that SSL_get_error consults; errno is saved
    // before another call can change it.
    const int e = SSL_get_error(ssl, 0);
    const int saved = errno;
    std::string detail =
        verify != X509_V_OK ? X509_verify_cert_error_string(verify) : tls_error_text();
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
      return fail(Failure::TimedOut, "the TLS handshake timed out");
    if (e == SSL_ERROR_SYSCALL && saved != 0) detail = std::strerror(saved);
    return fail(Failure::Tls, detail);
  }
  // The handshake's time-out does not bound later writes; this one does.
  if (!stream->set_write_bound(kSendBound)) return fail(Failure::Io, std::strerror(errno));
  return stream;
}

std::unique_ptr<nq::tls::TlsStream> RelayTls::open(const std::string& host, uint16_t port,
                                                   std::chrono::milliseconds timeout,
                                                   const std::optional<nq::tls::Proxy>& proxy) {
  auto stream = connect(host, port, timeout, proxy);
  if (!stream) return nullptr;
  return std::move(*stream);
}

}  // namespace quindrel::relay_tls
