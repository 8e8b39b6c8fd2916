// Proxy handshakes against hostile answers: the first byte picks SOCKS5 or HTTP CONNECT
// and whether a user is configured; the rest is everything the proxy says.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "quindrel/relay_tls/proxy.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  quindrel::relay_tls::Socket ours(fds[0]);
  // The whole answer is queued, then the proxy hangs up.
  const bool queued =
      ::send(fds[1], data + 1, size - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(size - 1);
  ::shutdown(fds[1], SHUT_WR);
  if (queued) {
    nq::tls::Proxy proxy;
    proxy.kind = (data[0] & 1) ? nq::tls::ProxyKind::Socks5 : nq::tls::ProxyKind::HttpConnect;
    if (data[0] & 2) {
      proxy.user = "user";
      proxy.password = "pass";
    }
    auto r = quindrel::relay_tls::tunnel(ours, proxy, "relay.test", 5349,
                                         nq::util::Deadline::in(std::chrono::milliseconds(50)));
    NQ_FUZZ_CHECK(r || r.error().kind == quindrel::relay_tls::Failure::Refused);
  }
  ::close(fds[1]);
  return 0;
}
