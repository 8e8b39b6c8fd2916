/*
 * Opens TCP connections within a time-out and moves exact byte counts before a deadline.
 * connect_tcp resolves the host and hands each address to connect_one, which connects in
 * non-blocking mode and gives back a blocking Socket. send_all and recv_exact then alternate
 * between wait_for and one non-blocking transfer, so the deadline holds although the socket itself
 * blocks.
 */
#include "quindrel/relay_tls/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace quindrel::relay_tls {

namespace {

std::unexpected<Error> from_errno(int e) {
  if (e == ECONNREFUSED) return fail(Failure::Refused, std::strerror(e));
  // A blocking call that runs into its socket time-out reports EAGAIN, so it counts as a time-out
  // and gets the same text as ETIMEDOUT.
  if (e == ETIMEDOUT || e == EAGAIN || e == EWOULDBLOCK)
    return fail(Failure::TimedOut, std::strerror(ETIMEDOUT));
  return fail(Failure::Io, std::strerror(e));
}

bool set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Waits for the socket to be ready; false (and ETIMEDOUT) when the deadline passes first.
Result<void> wait_for(int fd, short events, const nq::util::Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is asked for again on each pass, so an interrupting signal does not
    // restart the wait. A positive result may also mean an error or hang-up, which the caller's
    // next socket call reports.
    const int n = ::poll(&p, 1, deadline.poll_ms());
    if (n > 0) return {};
    if (n == 0) return fail(Failure::TimedOut, "timed out");
    if (errno != EINTR) return from_errno(errno);
  }
}

Result<Socket> connect_one(const addrinfo& a, std::chrono::milliseconds timeout) {
  Socket s(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
  if (s.fd() < 0) return from_errno(errno);
  if (::connect(s.fd(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return from_errno(errno);
    auto ready = wait_for(s.fd(), POLLOUT, nq::util::Deadline::in(timeout));
    if (!ready) return std::unexpected(ready.error());
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return from_errno(errno);
    if (err != 0) return from_errno(err);
  }
  // Back to blocking mode, because SO_RCVTIMEO and SO_SNDTIMEO have no effect on a non-blocking
  // socket.
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return from_errno(errno);
  return s;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

bool Socket::set_read_timeout(std::chrono::milliseconds t) {
  return set_timeout(fd_, SO_RCVTIMEO, t);
}
bool Socket::set_write_timeout(std::chrono::milliseconds t) {
  return set_timeout(fd_, SO_SNDTIMEO, t);
}

Result<void> Socket::send_all(std::span<const uint8_t> bytes, const nq::util::Deadline& deadline) {
  while (!bytes.empty()) {
    if (auto ready = wait_for(fd_, POLLOUT, deadline); !ready) return ready;
    // The socket is blocking, so MSG_DONTWAIT keeps a large send from waiting past the deadline;
    // it takes what fits and the loop sends the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return from_errno(n < 0 ? errno : EPIPE);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> Socket::recv_exact(std::span<uint8_t> buf, const nq::util::Deadline& deadline) {
  // An empty buffer succeeds without waiting. On failure, the bytes already received stay at the
  // front of the caller's buffer.
  while (!buf.empty()) {
    if (auto ready = wait_for(fd_, POLLIN, deadline); !ready) return ready;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return from_errno(errno);
    if (n == 0) return fail(Failure::Io, "the connection closed");
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<Socket> connect_tcp(const std::string& host, uint16_t port,
                           std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return fail(Failure::Resolve, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::optional<Error> last;
  // Each address gets the full time-out: two silent addresses at 3000 ms can take 6 s, besides the
  // time spent resolving.
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    auto s = connect_one(*a, timeout);
    if (s) return s;
    last = s.error();
  }
  if (last) return std::unexpected(*last);
  return fail(Failure::Io, "no address");
}

}  // namespace quindrel::relay_tls
