/*
 * Finds the machine's outgoing IPv4 address by connecting a UDP socket and reading back the source
 * address the system chose for it.
 */
#include "quindrel/network/network.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quindrel::network {

std::optional<IpAddress> default_route() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<IpAddress> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  sockaddr_storage local{};
  socklen_t n = sizeof(local);
  // The order matters: connect picks the route and fills in the local address that getsockname
  // then reads. A failure at any step skips the block, leaves out empty and still reaches close.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) == 0) {
    IpAddress a;
    // Stays true for an address family handled by neither branch, so that case also returns none.
    bool unspecified = true;
    if (local.ss_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&local);
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
      unspecified = sin->sin_addr.s_addr == htonl(INADDR_ANY);
    } else if (local.ss_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&local);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      unspecified = IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr);
    }
    if (!unspecified) out = a;
  }
  ::close(fd);
  return out;
}

}  // namespace quindrel::network
