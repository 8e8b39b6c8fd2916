/*
 * Opens, connects and drives POSIX sockets behind three owning wrappers for datagrams, TCP streams
 * and TCP listeners. Each wrapper keeps one descriptor in handle_, with -1 for none, and drops the
 * old one before it takes another. Calls with a time-out turn it into a deadline and let
 * wait_ready poll until then; the read and accept loops go round again when the system call finds
 * nothing to do. bind_any serves UDP and listening sockets alike and prefers dual-stack ones,
 * which is why send_to converts addresses between families.
 */
#include "native/net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "native/net/clock.h"
#include "native/net/error_text.h"

namespace nq::net {

namespace {

using detail::err_str;

enum class Wait { Read = 0, Write = 1 };

// 1 ready, 0 timed out, -1 failed. poll, not select: descriptors may lie above 1024.
int wait_ready(int fd, Wait kind, const util::Deadline& deadline) {
  for (;;) {
    pollfd p{};
    p.fd = fd;
    p.events = kind == Wait::Read ? POLLIN : POLLOUT;  // POLLERR/POLLHUP come unasked
    const int n = ::poll(&p, 1, deadline.poll_ms());
    if (n > 0) {
      // poll counts a descriptor that is not open as an event rather than an error, so errno is
      // set by hand for callers that turn it into text.
      if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      // POLLERR and POLLHUP count as ready too: the caller's next system call then meets the real
      // error.
      return 1;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (deadline.passed()) return 0;
  }
}

void close_fd(int fd) {
  const int saved = errno;  // keep the failure's errno for its text
  ::close(fd);
  errno = saved;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void set_nodelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Dual-stack socket bound to the wildcard, IPv4 when IPv6 cannot be had.
int bind_any(int type, int protocol, uint16_t port, std::string& err) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, protocol);
  if (fd >= 0) {
    const int off = 0;
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_any;
    sin6.sin6_port = htons(port);
    // IPV6_V6ONLY must be cleared before bind, and its default depends on the system. If either
    // step fails the IPv4 attempt follows, so err describes that one: a port already in use fails
    // twice and reads as the IPv4 bind error.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0 &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&sin6), sizeof(sin6)) == 0)
      return fd;
    ::close(fd);
  }
  fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    err = err_str("socket");
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
    err = err_str("bind");
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  if (fd < 0) return 0;
  sockaddr_storage ss{};
  socklen_t n = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return 0;
  if (ss.ss_family == AF_INET && n >= sizeof(sockaddr_in))
    return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6 && n >= sizeof(sockaddr_in6))
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// Asked of the system because adopt can bring in a descriptor of either family. The 0 for failure
// equals neither AF_INET nor AF_INET6, so send_to then gives up.
int bound_family(int fd) {
  sockaddr_storage ss{};
  socklen_t n = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return 0;
  return ss.ss_family;
}

}  // namespace

// ---- UdpSocket ----

bool UdpSocket::open(uint16_t port, std::string& err) {
  close();
  handle_ = bind_any(SOCK_DGRAM, IPPROTO_UDP, port, err);
  return handle_ >= 0;
}

void UdpSocket::adopt(int handle) {
  // Adopting the handle already held must do nothing, or close would shut the descriptor about to
  // be kept.
  if (handle == handle_) return;
  close();
  handle_ = handle;
}

void UdpSocket::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

long UdpSocket::send_to(const Endpoint& to, const uint8_t* data, size_t length) {
  if (handle_ < 0 || !to.is_set()) return -1;
  const int own = bound_family(handle_);
  sockaddr_storage dest{};
  socklen_t dest_len = 0;
  if (to.storage.ss_family == AF_INET && to.len >= sizeof(sockaddr_in)) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&to.storage);
    if (own == AF_INET) {
      std::memcpy(&dest, sin, sizeof(*sin));
      dest_len = sizeof(*sin);
    } else if (own == AF_INET6) {
      sockaddr_in6 m{};
      m.sin6_family = AF_INET6;
      m.sin6_port = sin->sin_port;
      m.sin6_addr.s6_addr[10] = 0xFF;
      m.sin6_addr.s6_addr[11] = 0xFF;
      std::memcpy(m.sin6_addr.s6_addr + 12, &sin->sin_addr, 4);
      std::memcpy(&dest, &m, sizeof(m));
      dest_len = sizeof(m);
    } else {
      return -1;
    }
  } else if (to.storage.ss_family == AF_INET6 && to.len >= sizeof(sockaddr_in6)) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&to.storage);
    if (own == AF_INET6) {
      std::memcpy(&dest, sin6, sizeof(*sin6));
      dest_len = sizeof(*sin6);
    } else if (own == AF_INET) {
      static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      if (std::memcmp(sin6->sin6_addr.s6_addr, prefix, 12) != 0) return -1;
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = sin6->sin6_port;
      std::memcpy(&v4.sin_addr, sin6->sin6_addr.s6_addr + 12, 4);
      std::memcpy(&dest, &v4, sizeof(v4));
      dest_len = sizeof(v4);
    } else {
      return -1;
    }
  } else {
    return -1;
  }
  for (;;) {
    const ssize_t n = ::sendto(handle_, data, length, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&dest), dest_len);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

long UdpSocket::recv_from(uint8_t* buf, size_t capacity, Endpoint& sender, int timeout_ms) {
  if (handle_ < 0) return -1;
  const util::Deadline deadline = deadline_after(timeout_ms);
  for (;;) {
    const int ready = wait_ready(handle_, Wait::Read, deadline);
    if (ready <= 0) return ready;
    Endpoint from;
    // Descriptors from open are blocking, so MSG_DONTWAIT below keeps the call from hanging when
    // poll's report no longer holds, for instance after the kernel drops a datagram with a bad
    // checksum.
    socklen_t n = sizeof(from.storage);
    // MSG_TRUNC reports the real size, so an oversized datagram fails instead of being cut.
    const ssize_t got = ::recvfrom(handle_, buf, capacity, MSG_TRUNC | MSG_DONTWAIT, from.addr(), &n);
    if (got >= 0) {
      // A 10-byte datagram read into 4 bytes gives got = 10 and fails here. It has been taken off
      // the queue, and sender keeps its old value.
      if (static_cast<size_t>(got) > capacity) return -1;
      from.len = n <= sizeof(from.storage) ? n : 0;
      sender = from;
      return static_cast<long>(got);
    }
    // ECONNREFUSED is the port-unreachable report of an earlier datagram.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ||
        errno == ECONNRESET || errno == ENETRESET) {
      // Needed because poll can still report ready with no time left, so a run of such errors
      // could otherwise outlast the deadline.
      if (deadline.passed()) return 0;
      continue;
    }
    return -1;
  }
}

uint16_t UdpSocket::local_port() const { return bound_port(handle_); }

bool UdpSocket::use_network(uint64_t network, std::string& err) {
  if (handle_ < 0) {
    err = "udp: no socket to put on a network";
    return false;
  }
  if (network == 0) return true;
  err = "udp: this platform has no network handles";
  return false;
}

// ---- TcpSocket ----

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(other.handle_), send_timeout_ms_(other.send_timeout_ms_) {
  other.handle_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    send_timeout_ms_ = other.send_timeout_ms_;
    other.handle_ = -1;
  }
  return *this;
}

void TcpSocket::adopt(int handle) {
  if (handle == handle_) return;
  close();
  handle_ = handle;
}

void TcpSocket::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

bool TcpSocket::connect(const Endpoint& to, int timeout_ms, std::string& err) {
  close();
  if (!to.is_set()) {
    err = "connect: endpoint is unset";
    return false;
  }
  // handle_ is set only at the end, so each failure closes the local fd and leaves the object
  // closed.
  const int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    err = err_str("socket");
    return false;
  }
  // Has to come before connect, which would otherwise block for as long as the system likes and
  // ignore timeout_ms.
  if (!set_nonblocking(fd)) {
    err = err_str("connect");
    close_fd(fd);
    return false;
  }
  if (::connect(fd, to.addr(), to.len) != 0) {
    // EINPROGRESS is the normal answer here. After EINTR the attempt carries on in the background,
    // so it is waited for like the others and not started again.
    if (errno != EINPROGRESS && errno != EWOULDBLOCK && errno != EINTR) {
      err = err_str("connect");
      close_fd(fd);
      return false;
    }
    const int ready = wait_ready(fd, Wait::Write, deadline_after(timeout_ms));
    if (ready == 0) {
      err = "connect to " + to.to_string() + " timed out";
      close_fd(fd);
      return false;
    }
    if (ready < 0) {
      err = err_str("poll");
      close_fd(fd);
      return false;
    }
    // Writable means finished, not connected: SO_ERROR holds the outcome, 0 for success or, for a
    // refused port on Linux, 111.
    int pending = 0;
    socklen_t n = sizeof(pending);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &n) != 0 || pending != 0) {
      err = "connect to " + to.to_string() + " refused (error " + std::to_string(pending) + ")";
      close_fd(fd);
      return false;
    }
  }
  set_nodelay(fd);
  handle_ = fd;
  return true;
}

bool TcpSocket::send_all(const uint8_t* data, size_t length) {
  if (handle_ < 0) return false;
  if (length == 0) return true;
  // One deadline covers the whole message. It can only be kept on a non-blocking descriptor, which
  // connect and accept provide but adopt does not set up.
  const util::Deadline deadline = deadline_after(send_timeout_ms_);
  size_t sent = 0;
  while (sent < length) {
    // send may take only part, so the rest goes next time round. MSG_NOSIGNAL turns SIGPIPE from a
    // closed peer into an EPIPE error.
    const ssize_t n = ::send(handle_, data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (deadline.passed() || wait_ready(handle_, Wait::Write, deadline) != 1) {
        close();  // a stalled peer: the stream cannot be resumed mid-message
        return false;
      }
      continue;
    }
    // Unlike the stall above, other errors leave handle_ open for the caller to close.
    return false;
  }
  return true;
}

int TcpSocket::recv_exact(uint8_t* buf, size_t length, int timeout_ms) {
  if (handle_ < 0) return -1;
  if (length == 0) return 1;
  util::Deadline deadline = deadline_after(timeout_ms);
  size_t got = 0;
  while (got < length) {
    const int ready = wait_ready(handle_, Wait::Read, deadline);
    if (ready < 0) return -1;
    if (ready == 0) return got == 0 ? 0 : -1;
    const ssize_t n = ::recv(handle_, buf + got, length - got, MSG_DONTWAIT);
    if (n > 0) {
      // Only the first bytes can move the deadline, and only later. With a 50 ms time-out and
      // bytes at 10 ms it goes from 50 to 2010 ms; with 5000 ms it stays, as 2010 is earlier.
      if (got == 0) {
        const util::Deadline finish_by = deadline_after(kRecvCompleteMs);
        if (deadline.at() < finish_by.at()) deadline = finish_by;
      }
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return -1;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return -1;
  }
  return 1;
}

// ---- TcpListener ----

bool TcpListener::listen(uint16_t port, std::string& err) {
  close();
  const int fd = bind_any(SOCK_STREAM, IPPROTO_TCP, port, err);
  if (fd < 0) return false;
  if (::listen(fd, SOMAXCONN) != 0) {
    err = err_str("listen");
    close_fd(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

int TcpListener::accept(TcpSocket& out, Endpoint& peer, int timeout_ms) {
  if (handle_ < 0) return -1;
  const util::Deadline deadline = deadline_after(timeout_ms);
  for (;;) {
    const int ready = wait_ready(handle_, Wait::Read, deadline);
    if (ready <= 0) return ready;
    Endpoint from;
    socklen_t n = sizeof(from.storage);
    const int fd = ::accept4(handle_, from.addr(), &n, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      set_nodelay(fd);
      from.len = n <= sizeof(from.storage) ? n : 0;
      // out and peer change only on success; out keeps its own send time-out.
      peer = from;
      out.adopt(fd);
      return 1;
    }
    // A connection that vanished before accept counts like nothing pending.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
      if (deadline.passed()) return 0;
      continue;
    }
    return -1;
  }
}

uint16_t TcpListener::local_port() const { return bound_port(handle_); }

void TcpListener::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

}  // namespace nq::net
