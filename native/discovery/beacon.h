// Presence on the local network without any server: each running beacon announces its
// owner's fingerprint every two seconds and lists the peers it hears.
//
// A beacon is a claim, not a proof: anyone on the network can send one with any
// fingerprint and any port. Callers use a listed peer only as a place to try, and always
// prove the peer's identity against the fingerprint they expect. So that a stranger cannot
// remove or move a listed peer, its goodbye and port updates count only from the source on
// record, and an announce from another source only once the entry has expired.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native/discovery/beacon_wire.h"
#include "native/id/fingerprint.h"
#include "native/net/address.h"
#include "native/net/socket.h"
#include "util/clock.h"

namespace nq::discovery {

inline constexpr std::chrono::milliseconds kAnnounceEvery{2000};
// A peer (or its data port) not heard for longer than this is dropped.
inline constexpr std::chrono::milliseconds kPeerExpiry{8000};
// Datagrams read per poll, accepted or not, so a flood cannot hold the caller.
inline constexpr unsigned kReadsPerPoll = 64;
inline constexpr size_t kReadBuffer = 1024;
// Peers listed at most: announces of further fingerprints are passed over until one goes.
inline constexpr size_t kMaxPeers = 256;

struct BeaconPeer {
  id::Fingerprint fingerprint;
  net::Endpoint address;  // source of its last announce
  uint16_t port = 0;      // the port it announced
  uint64_t last_seen_ms = 0;
  uint16_t data_port = 0;  // 0 = none or expired
  uint64_t data_seen_ms = 0;
};

// Thread model: not thread-safe; one thread at a time drives a beacon. poll never blocks.
// Times are milliseconds of the injected steady clock (the library clock by default).
class Beacon {
 public:
  explicit Beacon(const util::Clock& clock = util::steady_clock()) : clock_(&clock) {}
  ~Beacon() { stop(); }
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;

  // Opens the socket on the discovery port and joins the group, or falls back to
  // broadcast. A running beacon says goodbye and starts over. The first poll announces.
  bool start(const id::Fingerprint& own, uint16_t announced_port, uint16_t discovery_port,
             std::string& err);
  // Announces when due, reads waiting datagrams, expires silent peers; the number accepted.
  uint32_t poll();
  // Goodbye, then closed with an empty list.
  void stop();
  // Goodbye, but keeps running.
  void say_goodbye();
  // A new value is announced at the next poll.
  void set_data_port(uint16_t port);

  bool find(const id::Fingerprint& fingerprint, BeaconPeer& out) const;
  // The one peer whose display code or link starts with text (blanks and '-' ignored, any
  // case); false for none, several, or an empty text.
  bool find_by_prefix(std::string_view text, BeaconPeer& out) const;
  std::vector<BeaconPeer> peers() const { return peers_; }

  bool running() const { return running_; }
  uint16_t discovery_port() const { return discovery_port_; }

 private:
  uint64_t now_ms() const;
  void send(BeaconKind kind, uint16_t port);
  bool accept(const BeaconDatagram& d, const net::Endpoint& from, uint64_t now);
  void expire(uint64_t now);

  const util::Clock* clock_;
  net::UdpSocket socket_;
  id::Fingerprint own_;
  uint16_t announced_port_ = 0;
  uint16_t data_port_ = 0;
  uint16_t discovery_port_ = kDiscoveryPort;
  uint64_t next_announce_ms_ = 0;  // 0 = at the next poll
  bool running_ = false;
  std::vector<BeaconPeer> peers_;  // in the order first heard
};

}  // namespace nq::discovery
