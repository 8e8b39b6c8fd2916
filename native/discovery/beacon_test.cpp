#include "native/discovery/beacon.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/fixtures/veth_pair.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sanitizer_build.h"

namespace nq::discovery {
namespace {

using namespace std::chrono_literals;
using nq::testing::FakeClock;
using nq::testing::VethPair;

id::Fingerprint fp_of(uint8_t first, uint8_t rest = 0) {
  id::Fingerprint f;
  f.bytes.fill(rest);
  f.bytes[0] = first;
  return f;
}

std::vector<uint8_t> datagram(BeaconKind kind, uint16_t port, const id::Fingerprint& fp) {
  auto b = encode_beacon({kind, port, fp});
  return {b.begin(), b.end()};
}

std::vector<id::Fingerprint> listed(const Beacon& b) {
  std::vector<id::Fingerprint> out;
  for (const auto& p : b.peers()) out.push_back(p.fingerprint);
  return out;
}

// Datagrams cross the link asynchronously: polls until cond holds, for at most two real
// seconds (more in a slower build; the injected clock does not move meanwhile).
bool poll_until(std::initializer_list<Beacon*> beacons, const std::function<bool()>& cond) {
  const auto give_up = std::chrono::steady_clock::now() + nq::testing::patient(2s);
  while (std::chrono::steady_clock::now() < give_up) {
    for (Beacon* b : beacons) b->poll();
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

bool lists(const Beacon& b, const id::Fingerprint& fp) {
  BeaconPeer p;
  return b.find(fp, p);
}

// A plain socket on the discovery port that sends raw datagrams and records the
// destination address of every datagram it hears.
class Probe {
 public:
  explicit Probe(bool join_group) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(kDiscoveryPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0)
      throw std::runtime_error("probe bind failed");
    if (join_group) {
      ip_mreq m{};
      std::memcpy(&m.imr_multiaddr, kMulticastGroup.data(), 4);
      if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0)
        throw std::runtime_error("probe join failed");
    }
  }
  ~Probe() { ::close(fd_); }

  void send(const std::vector<uint8_t>& bytes, const std::array<uint8_t, 4>& to) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(kDiscoveryPort);
    std::memcpy(&sin.sin_addr, to.data(), 4);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin),
                       sizeof(sin)),
              static_cast<ssize_t>(bytes.size()));
  }

  struct Heard {
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 4> to{};
  };
  // The next datagram within two seconds.
  std::optional<Heard> next() {
    const auto give_up = std::chrono::steady_clock::now() + nq::testing::patient(2s);
    std::vector<uint8_t> buf(65536);
    while (std::chrono::steady_clock::now() < give_up) {
      char control[256];
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      Heard h{{buf.begin(), buf.begin() + n}, {}};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          std::memcpy(h.to.data(), &reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr, 4);
      return h;
    }
    return std::nullopt;
  }
  // The next datagram from fp, skipping others.
  std::optional<Heard> next_from(const id::Fingerprint& fp) {
    while (auto h = next()) {
      auto d = read_beacon(h->bytes);
      if (d && d->fingerprint == fp) return h;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

TEST(BeaconWire, LayoutAndRoundTrip) {
  id::Fingerprint fp;
  for (size_t i = 0; i < 32; ++i) fp.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  const auto bytes = encode_beacon({BeaconKind::PortUpdate, 0x1E61, fp});
  const uint8_t head[] = {'N', 'Q', 'D', '1', 1, 3, 0x1E, 0x61};
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), bytes.begin()));
  EXPECT_TRUE(std::equal(fp.bytes.begin(), fp.bytes.end(), bytes.begin() + 8));
  for (BeaconKind kind : {BeaconKind::Announce, BeaconKind::Goodbye, BeaconKind::PortUpdate}) {
    auto d = read_beacon(encode_beacon({kind, 7, fp}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, kind);
    EXPECT_EQ(d->port, 7);
    EXPECT_TRUE(d->fingerprint == fp);
  }
}

TEST(BeaconWire, RefusesEverythingElse) {
  const auto good = datagram(BeaconKind::Announce, 5000, fp_of(1));
  auto with = [&](size_t at, uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  auto longer = good;
  longer.push_back(0);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } table[] = {
      {"empty", {}},
      {"39 bytes", {good.begin(), good.end() - 1}},
      {"41 bytes", longer},
      {"version 2", with(4, 2)},
      {"fourth magic byte", with(3, '2')},
      {"lower-case magic", with(0, 'n')},
      {"kind 0", with(5, 0)},
      {"kind 4", with(5, 4)},
  };
  for (const auto& row : table) EXPECT_FALSE(read_beacon(row.bytes)) << row.what;
}

TEST(Beacon, RefusesPortZeroAndStaysClosed) {
  Beacon b;
  std::string err;
  EXPECT_FALSE(b.start(fp_of(1), 5000, 0, err));
  EXPECT_EQ(err, "discovery port must not be 0");
  EXPECT_FALSE(b.running());
  EXPECT_EQ(b.poll(), 0u);
}

TEST(Beacon, PeersFindEachOtherAcrossTheLinkButNeverThemselves) {
  VethPair pair;
  FakeClock clock;
  Beacon a(clock), b(clock);
  std::string err;
  ASSERT_TRUE(pair.in(0, [&] { return a.start(fp_of(1), 5000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(pair.in(1, [&] { return b.start(fp_of(2), 6000, kDiscoveryPort, err); })) << err;
  // A datagram can still be lost on a loaded machine: time moves on, so the next announces
  // are sent.
  ASSERT_TRUE(poll_until({&a, &b}, [&] {
    if (lists(a, fp_of(2)) && lists(b, fp_of(1))) return true;
    clock.advance(10ms);
    return false;
  }));

  BeaconPeer p;
  ASSERT_TRUE(a.find(fp_of(2), p));
  EXPECT_EQ(p.address.to_string(), "192.0.2.2:7788");
  EXPECT_EQ(p.port, 6000);
  EXPECT_EQ(p.data_port, 0);
  ASSERT_TRUE(b.find(fp_of(1), p));
  EXPECT_EQ(p.address.to_string(), "192.0.2.1:7788");
  EXPECT_EQ(p.port, 5000);
  EXPECT_EQ(listed(a), std::vector{fp_of(2)});
  EXPECT_EQ(listed(b), std::vector{fp_of(1)});
}

TEST(Beacon, TwoBeaconsOnOneComputerShareThePort) {
  VethPair pair;
  FakeClock clock;
  Beacon a(clock), b(clock);
  std::string err;
  ASSERT_TRUE(pair.in(0, [&] { return a.start(fp_of(1), 5000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(pair.in(0, [&] { return b.start(fp_of(2), 6000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(poll_until({&a, &b}, [&] { return lists(a, fp_of(2)) && lists(b, fp_of(1)); }));
  EXPECT_EQ(listed(a), std::vector{fp_of(2)});
  EXPECT_EQ(listed(b), std::vector{fp_of(1)});
}

TEST(Beacon, GoodbyeDropsAPeerAtOnceAndSilenceAfterEightSeconds) {
  VethPair pair;
  FakeClock clock;
  Beacon a(clock), b(clock), c(clock);
  std::string err;
  ASSERT_TRUE(pair.in(0, [&] { return a.start(fp_of(1), 5000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(pair.in(1, [&] { return b.start(fp_of(2), 6000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(pair.in(1, [&] { return c.start(fp_of(3), 7000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(poll_until({&a, &b, &c}, [&] { return a.peers().size() == 2; }));

  b.stop();
  ASSERT_TRUE(poll_until({&a}, [&] { return !lists(a, fp_of(2)); }));
  EXPECT_EQ(listed(a), std::vector{fp_of(3)});

  // c falls silent: it is kept at exactly eight seconds and gone one millisecond later.
  clock.advance(8000ms);
  a.poll();
  EXPECT_TRUE(lists(a, fp_of(3)));
  clock.advance(1ms);
  a.poll();
  EXPECT_TRUE(a.peers().empty());
}

TEST(Beacon, DataPortIsAnnouncedAtOnceAndExpiresOnItsOwn) {
  VethPair pair;
  FakeClock clock;
  Beacon a(clock), b(clock);
  std::string err;
  ASSERT_TRUE(pair.in(0, [&] { return a.start(fp_of(1), 5000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(pair.in(1, [&] { return b.start(fp_of(2), 6000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(poll_until({&a, &b}, [&] { return lists(a, fp_of(2)); }));
  auto data_port = [&] {
    BeaconPeer p;
    return a.find(fp_of(2), p) ? p.data_port : -1;
  };

  // 100 ms after the last announce: the same value sends nothing, a new one goes at once.
  // Anything sent for the unchanged value would reach a first and be counted.
  clock.advance(100ms);
  b.set_data_port(0);
  b.poll();
  b.set_data_port(5001);
  uint32_t accepted = 0;
  ASSERT_TRUE(poll_until({&b}, [&] {
    accepted += a.poll();
    return data_port() == 5001;
  }));
  EXPECT_EQ(accepted, 2u);  // one announce, one port update

  // b keeps announcing but stops its port updates: the entry stays, the data port goes.
  b.set_data_port(0);
  b.poll();
  clock.advance(4000ms);
  const uint64_t at_4s = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
          .count());
  ASSERT_TRUE(poll_until({&b, &a}, [&] {
    BeaconPeer p;
    return a.find(fp_of(2), p) && p.last_seen_ms == at_4s;
  }));
  EXPECT_EQ(data_port(), 5001);
  clock.advance(4001ms);
  a.poll();
  EXPECT_EQ(data_port(), 0);  // -1 would mean the whole entry went
}

TEST(Beacon, SkipsMalformedOversizedAndForeignDatagramsInOnePoll) {
  VethPair pair;
  FakeClock clock;
  Beacon a(clock);
  std::string err;
  ASSERT_TRUE(pair.in(0, [&] { return a.start(fp_of(1), 5000, kDiscoveryPort, err); })) << err;
  auto witness = pair.in(0, [] { return std::make_unique<Probe>(true); });
  auto sender = pair.in(1, [] { return std::make_unique<Probe>(false); });

  auto good = datagram(BeaconKind::Announce, 6000, fp_of(9));
  auto bad_version = good;
  bad_version[4] = 2;
  auto unknown_kind = good;
  unknown_kind[5] = 7;
  const std::vector<std::vector<uint8_t>> batch = {
      {},                               // empty
      {good.begin(), good.end() - 1},   // short
      std::vector<uint8_t>(1025, 'N'),  // larger than the read buffer
      std::vector<uint8_t>(1400, 0),    // foreign
      bad_version,
      unknown_kind,
      datagram(BeaconKind::Announce, 6000, fp_of(1)),    // our own fingerprint
      datagram(BeaconKind::PortUpdate, 6001, fp_of(8)),  // from nobody listed: ignored
      datagram(BeaconKind::Goodbye, 6000, fp_of(7)),     // from nobody listed: accepted
      good,
  };
  for (const auto& d : batch) sender->send(d, kMulticastGroup);
  // The witness shares a's namespace, so once it has the last datagram a has them all.
  for (size_t i = 0; i < batch.size(); ++i) ASSERT_TRUE(witness->next()) << i;

  EXPECT_EQ(a.poll(), 2u);
  EXPECT_EQ(listed(a), std::vector{fp_of(9)});
}

// A stranger on the link knows b's fingerprint: its goodbye, port update and announce,
// from an address other than b's, neither remove b nor move it; a flood of made-up
// fingerprints leaves a bounded list with b still on it.
TEST(Beacon, StrangersCannotRemoveMoveOrCrowdOutAListedPeer) {
  VethPair pair;
  FakeClock clock;
  Beacon a(clock), b(clock);
  std::string err;
  ASSERT_TRUE(pair.in(0, [&] { return a.start(fp_of(1), 5000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(pair.in(1, [&] { return b.start(fp_of(2), 6000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(poll_until({&a, &b}, [&] { return lists(a, fp_of(2)); }));
  BeaconPeer before;
  ASSERT_TRUE(a.find(fp_of(2), before));
  // The stranger sits beside a, so its datagrams come from another address than b's.
  auto stranger = pair.in(0, [] { return std::make_unique<Probe>(true); });
  const std::vector<std::vector<uint8_t>> forged = {
      datagram(BeaconKind::Goodbye, 6000, fp_of(2)),
      datagram(BeaconKind::PortUpdate, 9999, fp_of(2)),
      datagram(BeaconKind::Announce, 9999, fp_of(2)),
      datagram(BeaconKind::Announce, 4000, fp_of(9)),  // a witness the others came before
  };
  for (const auto& d : forged) stranger->send(d, kMulticastGroup);
  ASSERT_TRUE(poll_until({&a}, [&] { return lists(a, fp_of(9)); }));
  BeaconPeer after;
  ASSERT_TRUE(a.find(fp_of(2), after));
  EXPECT_TRUE(after.address.same_as(before.address));
  EXPECT_EQ(after.port, 6000);
  EXPECT_EQ(after.data_port, 0);

  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 50; ++i)
      stranger->send(datagram(BeaconKind::Announce, 4000,
                              fp_of(uint8_t(100 + burst), uint8_t(i + 1))),
                     kMulticastGroup);
    for (int k = 0; k < 4; ++k) a.poll();
  }
  poll_until({&a}, [] { return false; });
  EXPECT_EQ(a.peers().size(), kMaxPeers);
  EXPECT_TRUE(lists(a, fp_of(2)));

  // b's own goodbye still counts.
  b.stop();
  ASSERT_TRUE(poll_until({&a}, [&] { return !lists(a, fp_of(2)); }));
}

// A listed peer announcing from another address (here another port of its host) moves
// there once its entry at the old address has expired; before that, the announce from
// elsewhere may be a stranger's and is passed over.
TEST(Beacon, AnAnnounceFromANewAddressMovesTheListedPeerOnceItsEntryExpired) {
  VethPair pair;
  FakeClock clock;
  Beacon a(clock);
  std::string err;
  ASSERT_TRUE(pair.in(0, [&] { return a.start(fp_of(1), 5000, kDiscoveryPort, err); })) << err;
  auto sender = pair.in(1, [] { return std::make_unique<Probe>(false); });
  sender->send(datagram(BeaconKind::Announce, 6000, fp_of(9)), kMulticastGroup);
  BeaconPeer p;
  ASSERT_TRUE(poll_until({&a}, [&] { return a.find(fp_of(9), p); }));
  EXPECT_EQ(p.address.to_string(),
            std::string(VethPair::address(1)) + ":" + std::to_string(kDiscoveryPort));

  const int fd = pair.in(1, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(40000);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  std::memcpy(&to.sin_addr, kMulticastGroup.data(), 4);
  auto send_moved = [&](uint16_t port) {
    const auto moved = datagram(BeaconKind::Announce, port, fp_of(9));
    ASSERT_EQ(::sendto(fd, moved.data(), moved.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)),
              static_cast<ssize_t>(moved.size()));
  };
  send_moved(6001);
  sender->send(datagram(BeaconKind::Announce, 7000, fp_of(8)), kMulticastGroup);  // a witness
  ASSERT_TRUE(poll_until({&a}, [&] { return lists(a, fp_of(8)); }));
  ASSERT_TRUE(a.find(fp_of(9), p));
  EXPECT_EQ(p.port, 6000) << "moved while the old entry was fresh";

  clock.advance(kPeerExpiry + 1ms);
  a.poll();
  ASSERT_FALSE(a.find(fp_of(9), p));
  send_moved(6002);
  ::close(fd);
  EXPECT_TRUE(poll_until({&a}, [&] { return a.find(fp_of(9), p) && p.port == 6002; }));
  EXPECT_EQ(p.address.to_string(), std::string(VethPair::address(1)) + ":40000");
}

TEST(Beacon, FallsBackToBroadcastWhereMulticastIsMissing) {
  VethPair pair(VethPair::Multicast::Missing);
  FakeClock clock;
  Beacon a(clock), b(clock);
  std::string err;
  ASSERT_TRUE(pair.in(0, [&] { return a.start(fp_of(1), 5000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(pair.in(1, [&] { return b.start(fp_of(2), 6000, kDiscoveryPort, err); })) << err;
  auto probe = pair.in(1, [] { return std::make_unique<Probe>(false); });
  // A first announce may go before the new link carries broadcasts: time moves on, so the
  // next announces are sent.
  ASSERT_TRUE(poll_until({&a, &b}, [&] {
    if (lists(a, fp_of(2)) && lists(b, fp_of(1))) return true;
    clock.advance(10ms);
    return false;
  }));
  auto heard = probe->next_from(fp_of(1));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->to, kBroadcast);
}

TEST(Beacon, ARefusedGroupSendSwitchesToBroadcastForGood) {
  VethPair pair;
  FakeClock clock;
  Beacon a(clock), b(clock);
  std::string err;
  ASSERT_TRUE(pair.in(0, [&] { return a.start(fp_of(1), 5000, kDiscoveryPort, err); })) << err;
  ASSERT_TRUE(pair.in(1, [&] { return b.start(fp_of(2), 6000, kDiscoveryPort, err); })) << err;
  auto probe = pair.in(1, [] { return std::make_unique<Probe>(true); });

  b.poll();
  auto heard = probe->next_from(fp_of(2));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->to, kMulticastGroup);

  // a joined the group, but its network now refuses datagrams to it.
  pair.ip(0, {"route", "add", "prohibit", "239.255.77.66/32"});
  a.poll();
  heard = probe->next_from(fp_of(1));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->to, kBroadcast);
  ASSERT_TRUE(poll_until({&b}, [&] { return lists(b, fp_of(1)); }));

  // The group is reachable again, but the socket stays on broadcast.
  pair.ip(0, {"route", "del", "prohibit", "239.255.77.66/32"});
  clock.advance(kAnnounceEvery);
  a.poll();
  heard = probe->next_from(fp_of(1));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->to, kBroadcast);
}

TEST(Beacon, FindsOnePeerByTypedPrefix) {
  VethPair pair;
  FakeClock clock;
  Beacon a(clock);
  std::string err;
  ASSERT_TRUE(pair.in(0, [&] { return a.start(fp_of(1), 5000, kDiscoveryPort, err); })) << err;
  auto sender = pair.in(1, [] { return std::make_unique<Probe>(false); });
  // Two peers share their first display group, a third stands apart.
  id::Fingerprint twin1 = fp_of(0xAB, 0x11), twin2 = fp_of(0xAB, 0x22);
  for (auto* t : {&twin1, &twin2}) t->bytes[1] = 0xCD, t->bytes[2] = 0xEF;
  const id::Fingerprint lone = fp_of(0x40);
  for (const auto& fp : {twin1, twin2, lone})
    sender->send(datagram(BeaconKind::Announce, 6000, fp), kMulticastGroup);
  ASSERT_TRUE(poll_until({&a}, [&] { return a.peers().size() == 3; }));

  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string shared = twin1.to_display().substr(0, 4);
  ASSERT_EQ(shared, twin2.to_display().substr(0, 4));
  const struct {
    std::string text;
    const id::Fingerprint* match;  // null: no single match
  } table[] = {
      {lower(shared) + "-", nullptr},  // two peers
      {twin1.to_display(), &twin1},    // the whole display code
      {" " + lower(twin2.to_display().substr(0, 9)), &twin2},
      {lower(lone.to_uri().substr(0, 12)), &lone},  // a link typed in lower case
      {"   ", nullptr},
      {"", nullptr},
      {"nq://", nullptr},  // every link
  };
  for (const auto& row : table) {
    BeaconPeer p;
    const bool found = a.find_by_prefix(row.text, p);
    if (row.match == nullptr) {
      EXPECT_FALSE(found) << row.text;
    } else {
      EXPECT_TRUE(found && p.fingerprint == *row.match) << row.text;
    }
  }
}

}  // namespace
}  // namespace nq::discovery
