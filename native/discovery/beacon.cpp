/*
 * Announces this computer's fingerprint over UDP and keeps a list of the peers heard. start opens
 * the socket and resets the list; after that the caller must keep calling poll, which sends what
 * is due, reads waiting datagrams through read_one and accept, then expires silent entries.
 * Sending prefers the multicast group and falls back to broadcast, with the choice held in the
 * socket's own SO_BROADCAST option. Without further polls nothing is announced, learnt or dropped.
 */
#include "native/discovery/beacon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "native/net/error_text.h"

namespace nq::discovery {

namespace {

using net::detail::err_str;

// The bytes are already in network order, so they are copied without a swap.
in_addr ipv4(const std::array<uint8_t, 4>& bytes) {
  in_addr a{};
  std::memcpy(&a, bytes.data(), bytes.size());
  return a;
}

net::Endpoint endpoint_of(const std::array<uint8_t, 4>& address, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = ipv4(address);
  sin.sin_port = htons(port);
  net::Endpoint e;
  std::memcpy(&e.storage, &sin, sizeof(sin));
  e.len = sizeof(sin);
  return e;
}

bool broadcast_on(int fd) {
  int on = 0;
  socklen_t n = sizeof(on);
  return ::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &n) == 0 && on != 0;
}

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// One waiting datagram: its full size (which may exceed the buffer: only the front is
// kept), or -1 when nothing is waiting or the socket fails. Unlike a plain receive, an
// empty or oversized datagram is told apart from an empty queue, so neither can end a
// poll's reading early.
long read_one(int fd, uint8_t* buf, size_t capacity, net::Endpoint& from) {
  for (;;) {
    from.clear();
    socklen_t n = sizeof(from.storage);
    // MSG_TRUNC makes the result the datagram's real length, which lets poll recognise one that
    // did not fit.
    const ssize_t got = ::recvfrom(fd, buf, capacity, MSG_DONTWAIT | MSG_TRUNC, from.addr(), &n);
    if (got >= 0) {
      from.len = n <= sizeof(from.storage) ? n : 0;
      return static_cast<long>(got);
    }
    if (errno != EINTR) return -1;
  }
}

// Blanks and '-' dropped, ASCII letters upper-cased, every other byte kept.
std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t' || c == ' ' || c == '-') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace

uint64_t Beacon::now_ms() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch());
  // A negative count would turn into a huge unsigned time, so it becomes 0.
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

bool Beacon::start(const id::Fingerprint& own, uint16_t announced_port, uint16_t discovery_port,
                   std::string& err) {
  // The goodbye must go out before the socket closes and before own_ changes, as it carries the
  // old fingerprint. A start that fails later therefore still leaves a running beacon stopped.
  // data_port_ is kept and goes out with the first announce.
  if (running_) {
    send(BeaconKind::Goodbye, announced_port_);
    running_ = false;
  }
  socket_.close();
  peers_.clear();
  next_announce_ms_ = 0;

  if (discovery_port == 0) {
    err = "discovery port must not be 0";
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    err = err_str("socket");
    return false;
  }
  // The message is built before the lambda runs, so close cannot disturb the errno it reports.
  auto fail = [&](std::string text) {
    ::close(fd);
    err = std::move(text);
    return false;
  };
  // Several installations (or test beacons) on one computer share the port.
  if (!set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return fail(err_str("SO_REUSEADDR"));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(discovery_port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0)
    return fail(err_str("bind"));
  // Best effort: one hop only, and our own datagrams come back (another local beacon
  // on this computer hears us through the same loop).
  set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1);
  set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  ip_mreq join{};
  join.imr_multiaddr = ipv4(kMulticastGroup);
  join.imr_interface.s_addr = htonl(INADDR_ANY);
  // Broadcast is switched on here just when the join fails; send then reads the option and skips
  // the group.
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0 &&
      !set_int(fd, SOL_SOCKET, SO_BROADCAST, 1))
    return fail("neither multicast nor broadcast is available (" + std::to_string(errno) + ")");

  // Members are set after the last step that can fail, so a failed start leaves the earlier
  // fingerprint and ports in place.
  socket_.adopt(fd);
  own_ = own;
  announced_port_ = announced_port;
  discovery_port_ = discovery_port;
  peers_.clear();
  next_announce_ms_ = 0;
  running_ = true;
  return true;
}

void Beacon::send(BeaconKind kind, uint16_t port) {
  const int fd = socket_.handle();
  if (fd < 0) return;
  const auto bytes = encode_beacon({kind, port, own_});
  // Once a send to the group has failed the socket stays on broadcast.
  if (!broadcast_on(fd)) {
    // A failed group send falls through, so the same datagram still goes out by broadcast. A new
    // socket from start tries the group again.
    if (socket_.send_to(endpoint_of(kMulticastGroup, discovery_port_), bytes.data(),
                        bytes.size()) >= 0)
      return;
    if (!set_int(fd, SOL_SOCKET, SO_BROADCAST, 1)) return;
  }
  socket_.send_to(endpoint_of(kBroadcast, discovery_port_), bytes.data(), bytes.size());
}

uint32_t Beacon::poll() {
  if (!running_) return 0;
  const uint64_t now = now_ms();
  if (now >= next_announce_ms_) {
    send(BeaconKind::Announce, announced_port_);
    // Sent after the announce because a receiver ignores port updates from peers it has not
    // listed.
    if (data_port_ != 0) send(BeaconKind::PortUpdate, data_port_);
    // Counted from now, not from the missed time: due at 2000 but polled at 5000, the next is at
    // 7000, with no burst to catch up.
    next_announce_ms_ = now + static_cast<uint64_t>(kAnnounceEvery.count());
  }
  uint32_t accepted = 0;
  uint8_t buf[kReadBuffer];
  for (unsigned i = 0; i < kReadsPerPoll; ++i) {
    net::Endpoint from;
    const long got = read_one(socket_.handle(), buf, sizeof(buf), from);
    if (got < 0) break;
    if (static_cast<size_t>(got) > sizeof(buf)) continue;
    auto d = read_beacon({buf, static_cast<size_t>(got)});
    // Our own datagrams come back through the loop.
    if (!d || d->fingerprint == own_) continue;
    if (accept(*d, from, now)) ++accepted;
  }
  // Runs after reading, so an announce already waiting refreshes an entry that would otherwise
  // expire in this poll.
  expire(now);
  return accepted;
}

bool Beacon::accept(const BeaconDatagram& d, const net::Endpoint& from, uint64_t now) {
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [&](const BeaconPeer& p) { return p.fingerprint == d.fingerprint; });
  // Stands before the switch so that it covers all kinds alike. An unlisted fingerprint passes, so
  // the cases must test it against end() before using it.
  if (it != peers_.end() && !from.same_as(it->address)) return false;
  switch (d.kind) {
    case BeaconKind::Goodbye:
      if (it != peers_.end()) peers_.erase(it);
      return true;
    case BeaconKind::PortUpdate:
      if (it == peers_.end()) return false;
      it->data_port = d.port;
      // Leaves last_seen_ms alone: port updates by themselves do not keep a peer listed.
      it->data_seen_ms = now;
      return true;
    case BeaconKind::Announce:
      if (it == peers_.end()) {
        // Peers already listed take the other branch, so a full list still refreshes them.
        if (peers_.size() >= kMaxPeers) return false;
        peers_.push_back(BeaconPeer{d.fingerprint, from, d.port, now, 0, 0});
      } else {
        it->port = d.port;
        it->last_seen_ms = now;
      }
      return true;
  }
  return false;
}

void Beacon::expire(uint64_t now) {
  const auto limit = static_cast<uint64_t>(kPeerExpiry.count());
  // The first test keeps the unsigned subtraction from wrapping. The limit itself is still fresh:
  // seen at 1000, an entry stays at 9000 and goes at 9001.
  auto stale = [&](uint64_t seen) { return now > seen && now - seen > limit; };
  // Walks backwards so that an erase shifts just the entries already visited.
  for (size_t i = peers_.size(); i-- > 0;) {
    BeaconPeer& p = peers_[i];
    if (stale(p.last_seen_ms)) {
      peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (p.data_port != 0 && stale(p.data_seen_ms)) {
      p.data_port = 0;
    }
  }
}

void Beacon::stop() {
  if (running_) {
    send(BeaconKind::Goodbye, announced_port_);
    running_ = false;
  }
  socket_.close();
  peers_.clear();
  next_announce_ms_ = 0;
}

void Beacon::say_goodbye() {
  if (running_) send(BeaconKind::Goodbye, announced_port_);
}

void Beacon::set_data_port(uint16_t port) {
  if (port == data_port_) return;
  data_port_ = port;
  // Makes the next poll announce at once. A port of 0 sends no update; listeners drop the old one
  // when it expires.
  next_announce_ms_ = 0;
}

bool Beacon::find(const id::Fingerprint& fingerprint, BeaconPeer& out) const {
  for (const BeaconPeer& p : peers_) {
    if (p.fingerprint == fingerprint) {
      out = p;
      return true;
    }
  }
  return false;
}

bool Beacon::find_by_prefix(std::string_view text, BeaconPeer& out) const {
  const std::string t = normalise(text);
  // An empty prefix would match any peer, and with one peer listed it would be returned.
  if (t.empty()) return false;
  const BeaconPeer* match = nullptr;
  for (const BeaconPeer& p : peers_) {
    if (!normalise(p.fingerprint.to_display()).starts_with(t) &&
        !normalise(p.fingerprint.to_uri()).starts_with(t))
      continue;
    if (match != nullptr) return false;  // ambiguous
    match = &p;
  }
  if (match == nullptr) return false;
  out = *match;
  return true;
}

}  // namespace nq::discovery
