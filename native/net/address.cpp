/*
 * Turns host names, numeric literals and raw address bytes into socket endpoints, and endpoints
 * back into bytes or text. Lookups pass through AddrInfo, which owns the system's result list; its
 * entries are filtered by usable() and copied out by copy_in(), so no endpoint points into a freed
 * list. The timed lookup runs the blocking one on a detached thread and shares the result through
 * a counted block, with a global counter limiting how many run at once. Functions that fill an
 * endpoint or a list clear it first, so a failure does not leave an earlier answer behind.
 */
#include "native/net/address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace nq::net {

namespace {

// Lookups left running after their caller gave up; bounded so that a silent name service
// cannot pile up threads.
constexpr int kMaxStrayLookups = 16;
// Counts every timed lookup still running, whether its caller is waiting or has given up.
std::atomic<int> g_lookups{0};

// Read and changed only under g_wsa_mutex.
int g_wsa_refs = 0;
std::mutex g_wsa_mutex;
// Set once by ensure_network() and not cleared by shutdown(), so the reference it took is not
// taken again.
std::atomic<bool> g_started{false};

// IPv4 or IPv6 of a length the platform form needs.
bool usable(const addrinfo* ai) {
  // The upper bound is what keeps the memcpy in copy_in() inside the endpoint's storage.
  if (ai->ai_addr == nullptr || ai->ai_addrlen < 1 || ai->ai_addrlen > sizeof(sockaddr_storage))
    return false;
  return ai->ai_family == AF_INET || ai->ai_family == AF_INET6;
}

// Call only with an entry that usable() has accepted.
void copy_in(const addrinfo* ai, Endpoint& out) {
  out.clear();
  std::memcpy(&out.storage, ai->ai_addr, ai->ai_addrlen);
  out.len = static_cast<uint32_t>(ai->ai_addrlen);
}

// Owns the list and frees it once; a copy of this object would free it a second time, so it must
// stay in one place.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
  // True when the lookup succeeded with a non-empty list.
  bool lookup(const std::string& host, const std::string& service, int flags) {
    // resolve() may call lookup() twice on one object, so the earlier list is released first.
    if (list) {
      freeaddrinfo(list);
      list = nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps the system from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
      // After a failure the pointer is not to be relied on, and the destructor would free whatever
      // it held.
      list = nullptr;
      return false;
    }
    return list != nullptr;
  }
};

std::string cannot_resolve(const std::string& host, uint16_t port) {
  return "cannot resolve '" + host + ":" + std::to_string(port) + "'";
}

// An IPv4 address carried in IPv6 form: ten zero bytes, two of 0xFF, then the four IPv4 bytes.
bool is_v4_mapped(const in6_addr& a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, prefix, sizeof(prefix)) == 0;
}

}  // namespace

std::atomic<uint64_t> g_lan_network{0};

bool startup(std::string& /*err*/) {
  std::lock_guard<std::mutex> lock(g_wsa_mutex);
  // POSIX sockets need no start-up call, so it cannot fail; only the count is kept.
  ++g_wsa_refs;
  return true;
}

void shutdown() {
  std::lock_guard<std::mutex> lock(g_wsa_mutex);
  // Extra calls stop at zero, so they cannot cancel a later startup().
  if (g_wsa_refs > 0) --g_wsa_refs;
}

int startup_count() {
  std::lock_guard<std::mutex> lock(g_wsa_mutex);
  return g_wsa_refs;
}

bool ensure_network() {
  // The acquire load pairs with the release store below, so later calls skip the lock. The second
  // check under the lock lets only one of several first callers run startup() and add to its
  // count.
  if (g_started.load(std::memory_order_acquire)) return true;
  static std::mutex starting;
  std::lock_guard<std::mutex> lock(starting);
  if (!g_started.load(std::memory_order_relaxed)) {
    std::string scratch;
    if (startup(scratch)) g_started.store(true, std::memory_order_release);
  }
  return g_started.load(std::memory_order_relaxed);
}

bool Endpoint::resolve(const std::string& host, uint16_t port, Endpoint& out, std::string& err) {
  out.clear();
  const std::string service = std::to_string(port);
  AddrInfo ai;
  // The first try asks only for address families this machine has configured. That can fail where
  // only loopback is up, so a second try drops the condition.
  if (!ai.lookup(host, service, AI_ADDRCONFIG) && !ai.lookup(host, service, 0)) {
    err = cannot_resolve(host, port);
    return false;
  }
  for (const addrinfo* p = ai.list; p != nullptr; p = p->ai_next) {
    if (usable(p)) {
      copy_in(p, out);
      return true;
    }
  }
  err = "no usable address for '" + host + "'";
  return false;
}

bool Endpoint::resolve_all(const std::string& host, uint16_t port, std::vector<Endpoint>& out,
                           std::string& err) {
  out.clear();
  AddrInfo ai;
  if (!ai.lookup(host, std::to_string(port), 0)) {
    err = cannot_resolve(host, port);
    return false;
  }
  for (const addrinfo* p = ai.list; p != nullptr; p = p->ai_next) {
    if (!usable(p)) continue;
    Endpoint e;
    copy_in(p, e);
    bool seen = false;
    // Keeps the system's order and drops repeats; the scan is linear over the addresses kept so
    // far.
    for (const Endpoint& have : out) seen = seen || have.same_as(e);
    if (!seen) out.push_back(e);
  }
  if (out.empty()) {
    err = "no usable address for '" + host + "'";
    return false;
  }
  return true;
}

bool Endpoint::resolve_all_within(const std::string& host, uint16_t port, int timeout_ms,
                                  std::vector<Endpoint>& out, std::string& err) {
  out.clear();
  Endpoint literal;
  // A numeric address needs no name service, so it costs neither a thread nor a place in the
  // count.
  if (from_literal(host, port, literal)) {
    out.push_back(literal);
    return true;
  }
  // Held by both the caller and the thread, so it lives until the later of the two is done, even
  // when the caller has timed out.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::vector<Endpoint> found;
    std::string err;
  };
  // Adds first and checks the old value, so two callers cannot both take the last place: with 16
  // running the next one reads 16, takes its own count back and is refused.
  if (g_lookups.fetch_add(1) >= kMaxStrayLookups) {
    g_lookups.fetch_sub(1);
    err = cannot_resolve(host, port) + ": too many lookups pending";
    return false;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // Host and port are captured by value, because the thread may outlive this call and its
    // arguments.
    std::thread([lookup, host, port] {
      std::vector<Endpoint> found;
      std::string why;
      // The slow part runs without the lock; only handing over the result needs it.
      const bool ok = resolve_all(host, port, found, why);
      {
        std::lock_guard lock(lookup->mu);
        lookup->ok = ok;
        lookup->found = std::move(found);
        lookup->err = std::move(why);
        lookup->done = true;
      }
      lookup->cv.notify_all();
      g_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // The thread never started, so its own decrement will not happen and the place is given back
    // here.
    g_lookups.fetch_sub(1);
    err = cannot_resolve(host, port);
    return false;
  }
  std::unique_lock lock(lookup->mu);
  // A negative timeout counts as zero. The condition is checked before waiting, so an answer
  // already in place is taken even then, and a spurious wake-up does not end the wait.
  if (!lookup->cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                           [&] { return lookup->done; })) {
    // The thread goes on and keeps its place in the count until the system call returns; its late
    // result is dropped with the shared block.
    err = cannot_resolve(host, port) + ": no answer in time";
    return false;
  }
  if (!lookup->ok) {
    err = lookup->err;
    return false;
  }
  out = std::move(lookup->found);
  return true;
}

bool Endpoint::from_literal(const std::string& host, uint16_t port, Endpoint& out) {
  out.clear();
  if (host.empty()) return false;
  AddrInfo ai;
  // The numeric flags forbid any name query, so a host name fails here at once instead of
  // blocking.
  if (!ai.lookup(host, std::to_string(port), AI_NUMERICHOST | AI_NUMERICSERV)) return false;
  for (const addrinfo* p = ai.list; p != nullptr; p = p->ai_next) {
    if (usable(p)) {
      copy_in(p, out);
      return true;
    }
  }
  return false;
}

// Ports are in host order in AddressBytes and in network order in the socket structure. A family
// other than 4 or 6 is refused with `out` cleared.
bool Endpoint::from_address(const AddressBytes& address, Endpoint& out) {
  out.clear();
  if (address.family == 4) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(address.port);
    std::memcpy(&sin.sin_addr, address.bytes.data(), 4);
    std::memcpy(&out.storage, &sin, sizeof(sin));
    out.len = sizeof(sin);
    return true;
  }
  if (address.family == 6) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(address.port);
    std::memcpy(&sin6.sin6_addr, address.bytes.data(), 16);
    std::memcpy(&out.storage, &sin6, sizeof(sin6));
    out.len = sizeof(sin6);
    return true;
  }
  return false;
}

bool Endpoint::to_address(AddressBytes& out) const {
  out = AddressBytes{};
  if (!is_set()) return false;
  if (storage.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    out.family = 4;
    out.port = ntohs(sin->sin_port);
    std::memcpy(out.bytes.data(), &sin->sin_addr, 4);
    return true;
  }
  if (storage.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    out.port = ntohs(sin6->sin6_port);
    // Reported as plain IPv4, so a peer seen through a dual-stack socket compares equal to the
    // same peer seen over IPv4. Converting back therefore gives an IPv4 endpoint, not the mapped
    // one.
    if (is_v4_mapped(sin6->sin6_addr)) {
      out.family = 4;
      std::memcpy(out.bytes.data(), sin6->sin6_addr.s6_addr + 12, 4);
    } else {
      out.family = 6;
      std::memcpy(out.bytes.data(), sin6->sin6_addr.s6_addr, 16);
    }
    return true;
  }
  out.port = 0;
  return false;
}

std::string Endpoint::to_string() const {
  if (!is_set()) return "<unset>";
  char hostbuf[1025];
  char servbuf[32];
  if (getnameinfo(addr(), len, hostbuf, sizeof(hostbuf), servbuf, sizeof(servbuf),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "<unprintable>";
  // Appended piece by piece: GCC 12 at -O3 warns falsely on literal + string here.
  std::string out;
  const bool v6 = storage.ss_family == AF_INET6;
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (v6) out += '[';
  out += hostbuf;
  if (v6) out += ']';
  out += ':';
  out += servbuf;
  return out;
}

bool Endpoint::same_as(const Endpoint& other) const {
  // An unset endpoint equals nothing, not even another unset one.
  if (!is_set() || !other.is_set()) return false;
  if (storage.ss_family != other.storage.ss_family) return false;
  if (storage.ss_family == AF_INET) {
    if (len < sizeof(sockaddr_in) || other.len < sizeof(sockaddr_in)) return false;
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (storage.ss_family == AF_INET6) {
    if (len < sizeof(sockaddr_in6) || other.len < sizeof(sockaddr_in6)) return false;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    // Only port and address count; scope and flow label are ignored. An IPv4 address and its
    // mapped IPv6 form differ here, though to_address() makes them the same.
    return a->sin6_port == b->sin6_port &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

bool AddressBytes::operator==(const AddressBytes& other) const {
  if (family != other.family || port != other.port) return false;
  // Bytes past the family's length are not compared, so leftovers behind an IPv4 address do not
  // matter.
  const size_t n = family == 6 ? 16 : 4;
  return std::memcmp(bytes.data(), other.bytes.data(), n) == 0;
}

std::string AddressBytes::to_string() const {
  Endpoint e;
  if (!Endpoint::from_address(*this, e)) return "<unset>";
  return e.to_string();
}

// Asks the system which local address it would use to reach the target. The port in `out` belonged
// to the temporary socket and is released when that closes, so only the address is of lasting use.
bool local_address_toward(const Endpoint& target, Endpoint& out) {
  out.clear();
  if (!target.is_set()) return false;
  const int fd = ::socket(target.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  bool ok = false;
  // A datagram connect only picks a route and a source address; nothing is sent.
  if (::connect(fd, target.addr(), target.len) == 0) {
    // Goes in as the room available and comes back as the address's real length, which can exceed
    // the room if it was cut short; hence the upper check.
    socklen_t n = sizeof(out.storage);
    if (::getsockname(fd, out.addr(), &n) == 0 && n >= 1 && n <= sizeof(out.storage)) {
      out.len = n;
      ok = true;
    }
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

}  // namespace nq::net
