/*
 * Tests peer discovery and LAN links between two hosts on the two sides of a VethPair, through the
 * beacon and mDNS together and through the beacon alone. The tests drive presence by hand: pass()
 * runs one round on a host's own side, and passes_until alternates both hosts until a condition
 * holds. Callbacks record texts, events and deliveries in Host under its mutex, and the tests
 * compare those records with the peer lists. Link timing follows a shared FakeClock, while the
 * waiting deadlines use the real steady clock.
 */
#include "quindrel/nearby/nearby.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "quindrel/lan/code.h"
#include "quindrel/lan_txt/lan_txt.h"
#include "tests/fixtures/avahi_daemon.h"
#include "tests/fixtures/veth_pair.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace quindrel::nearby {
namespace {

using namespace std::chrono_literals;
using nq::identity::Fingerprint;
using nq::testing::AvahiDaemon;
using nq::testing::VethPair;

// One installation on one side of the pair: identity, road table, LAN link, presence.
struct Host {
  // The hooks and lookups capture this, so a Host has to stay where it was built; its mutex member
  // already rules out copying and moving.
  Host(VethPair& pair, int side, std::string bus, const nq::util::Clock& clock)
      : pair(pair), side(side) {
    auto made = nq::identity::Identity::generate();
    if (!made) throw std::runtime_error("no identity");
    // Read before the identity is moved into the shared one on the next line.
    fp = made->fingerprint();
    auto id = std::make_shared<quindrel::session::SharedIdentity>(std::move(*made));
    roads = lan::Roads::make(clock);
    lan::Hooks hooks;
    hooks.accept = [](const Fingerprint&) { return true; };
    hooks.texts = [this](const Fingerprint&, std::vector<std::string> t) {
      std::lock_guard lock(mu);
      for (auto& s : t) texts.push_back(std::move(s));
    };
    hooks.linked = [](const Fingerprint&) {};
    hooks.listening_changed = [](bool) {};
    link = lan::LanLink::on_port(id, roads, hooks, lan::kDataPort, clock);
    Lookups lookups;
    // Locks mu, which is not recursive: a test that changes the contact fields has to release mu
    // before it calls pass().
    lookups.name_of = [this](const std::string& key) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      if (key == contact_key) return contact_name;
      return std::nullopt;
    };
    lookups.is_blocked = [](const std::string&) { return false; };
    nearby = Nearby::make(
        [this](const std::vector<NearbyView>& v) {
          std::lock_guard lock(mu);
          events.push_back(v);
        },
        link, lookups, true,
        [this](const Fingerprint& f) {
          std::lock_guard lock(mu);
          delivered.push_back(f);
        },
        Options{std::move(bus)});
  }
  // Goes invisible and runs one more pass so that the change takes effect on this host's side. It
  // then waits for open links to end, because mu and texts are declared after link and so are
  // destroyed before it, while the texts hook still uses them.
  ~Host() {
    pair.in(side, [&] {
      nearby->set_visible(false);
      nearby->pass();
    });
    nq::testing::eventually([&] { return link->link_count() == 0; });
  }
  void pass() {
    pair.in(side, [&] { nearby->pass(); });
  }
  // Takes a reference and returns by value, so the copy is made while mu is held. A by-value
  // parameter would be copied before the lock.
  template <class T>
  T locked(const T& v) {
    std::lock_guard lock(mu);
    return v;
  }
  bool got(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& t : texts)
      if (t == text) return true;
    return false;
  }

  // Only a reference: the pair must outlive the host, whose destructor still uses it.
  VethPair& pair;
  int side;
  Fingerprint fp;
  std::shared_ptr<lan::Roads> roads;
  std::shared_ptr<lan::LanLink> link;
  std::shared_ptr<Nearby> nearby;
  // Guards texts, events, delivered and the two contact fields below.
  std::mutex mu;
  std::vector<std::string> texts;
  // One entry per callback, each a whole list, so the size counts notifications and not peers.
  std::vector<std::vector<NearbyView>> events;
  std::vector<Fingerprint> delivered;
  std::string contact_key;
  std::optional<std::string> contact_name;
};

// Passes on both hosts, 50 ms apart, until done() holds or 20 s passed.
template <class Done>
bool passes_until(Host& a, Host& b, Done done) {
  // Real time, because the FakeClock stands still unless a test advances it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // done() is asked before the first pass, so a condition that already holds costs none. It runs
  // without mu, so it must lock for itself, as got() does.
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    a.pass();
    b.pass();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Exactly one entry is required in each list, so a host that also listed itself or a leftover peer
// would fail. A data port of zero does not count as found yet.
bool lists_peer_by_both(Host& h, const Fingerprint& peer) {
  const auto merged = h.nearby->peers();
  const auto mdns = h.nearby->mdns_peers();
  return merged.size() == 1 && merged[0].fingerprint == peer && merged[0].data_port != 0 &&
         mdns.size() == 1 && mdns[0].fingerprint == peer;
}

// The phases build on each other: the event and delivery counts checked later include those of the
// earlier phases.
TEST(Nearby, TwoHostsFindEachOtherLinkAndWithdraw) {
  VethPair pair;
  auto da = pair.in(0, [] { return std::make_unique<AvahiDaemon>("host-a"); });
  auto db = pair.in(1, [] { return std::make_unique<AvahiDaemon>("host-b"); });
  nq::testing::FakeClock clock;
  // Declared after the pair, the daemons and the clock, so the hosts are destroyed first and can
  // still withdraw through them.
  Host a(pair, 0, da->bus(), clock), b(pair, 1, db->bus(), clock);

  ASSERT_TRUE(passes_until(
      a, b, [&] { return lists_peer_by_both(a, b.fp) && lists_peer_by_both(b, a.fp); }))
      << da->log() << db->log();
  // The beacon's record wins the merge; mDNS gave the same data port.
  const auto merged = a.nearby->peers()[0];
  // The suffix shows which source won: the merged entry ends in :7788, the mDNS entry below in
  // :7001, while both give kCallPort as the call port.
  EXPECT_EQ(merged.address, std::string(VethPair::address(1)) + ":7788");
  EXPECT_EQ(merged.port, kCallPort);
  EXPECT_EQ(merged.data_port, lan::kDataPort);
  const auto mdns = a.nearby->mdns_peers()[0];
  EXPECT_EQ(mdns.address, std::string(VethPair::address(1)) + ":7001");
  EXPECT_EQ(mdns.port, kCallPort);
  EXPECT_EQ(a.nearby->host_of(b.fp.hex()), VethPair::address(1));
  EXPECT_EQ(a.nearby->host_of(a.fp.hex()), std::nullopt);

  // One event for the peer's arrival, one delivery; quiet passes send nothing more.
  for (int i = 0; i < 3; ++i) a.pass();
  auto events = a.locked(a.events);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 1u);
  EXPECT_EQ(events[0][0].key, b.fp.hex());
  EXPECT_EQ(events[0][0].display, b.fp.display());
  EXPECT_EQ(to_json(events[0]), "[{\"key\":\"" + b.fp.hex() + "\",\"display\":\"" + b.fp.display() +
                                    "\",\"name\":null,\"blocked\":false}]");
  EXPECT_EQ(a.locked(a.delivered), std::vector<Fingerprint>{b.fp});
  // A contact's name changes the view and sends the list again.
  {
    // The inner block releases mu before the pass below, whose name lookup takes it again.
    std::lock_guard lock(a.mu);
    a.contact_key = b.fp.hex();
    a.contact_name = "Bea";
  }
  a.pass();
  // locked() returned a snapshot, so the list has to be fetched again after each pass.
  events = a.locked(a.events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1][0].name, "Bea");

  // A link from either side carries texts, and ends when idle.
  for (int from = 0; from < 2; ++from) {
    Host& dialer = from == 0 ? a : b;
    Host& other = from == 0 ? b : a;
    auto call = pair.in(from, [&] { return dialer.link->open(other.fp, false); });
    ASSERT_NE(call, nullptr) << "from side " << from;
    // A text sent while the answering side still finishes its handshake waits for a resend.
    ASSERT_TRUE(passes_until(a, b, [&] { return other.link->link_count() == 1; }));
    const std::string text = "over the LAN from " + std::to_string(from);
    ASSERT_TRUE(call->send_text(text));
    ASSERT_TRUE(passes_until(a, b, [&] { return other.got(text); }));
    // The answering side does not dial: its road table must already hold the incoming link under
    // the dialer's key.
    auto back = other.roads->to(dialer.fp.hex());
    ASSERT_EQ(back.road, quindrel::roads::Road::Link);
    ASSERT_TRUE(back.call->send_text("reply " + text));
    ASSERT_TRUE(passes_until(a, b, [&] { return dialer.got("reply " + text); }));
    // Fake time moves only here and below, so slow passes cannot make a link idle too early.
    clock.advance(9s);
    ASSERT_TRUE(
        passes_until(a, b, [&] { return a.link->link_count() == 0 && b.link->link_count() == 0; }));
    // The early-end memory must not block the next dial from the other side.
    clock.advance(11s);
  }

  // Invisible: an empty list once, the instance withdrawn, the listener closed.
  a.nearby->set_visible(false);
  a.pass();
  events = a.locked(a.events);
  EXPECT_TRUE(events.back().empty());
  EXPECT_FALSE(a.link->listening());
  ASSERT_TRUE(passes_until(
      a, b, [&] { return b.nearby->peers().empty() && b.nearby->mdns_peers().empty(); }));
  const size_t count = a.locked(a.events).size();
  a.pass();
  EXPECT_EQ(a.locked(a.events).size(), count);

  // Gone and back: b is told of a once more, and only once.
  EXPECT_EQ(b.locked(b.delivered), std::vector<Fingerprint>{a.fp});
  a.nearby->set_visible(true);
  ASSERT_TRUE(passes_until(a, b, [&] { return lists_peer_by_both(b, a.fp); }));
  for (int i = 0; i < 3; ++i) b.pass();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(b.locked(b.delivered), (std::vector<Fingerprint>{a.fp, a.fp}));
}

// The listener is up before presence starts: the beacon's very first pass already offers
// the data port, so a peer that hears only that pass can link.
TEST(Nearby, ABeaconStartedAfterTheListenerOffersItsPortInItsFirstPass) {
  VethPair pair;
  nq::testing::FakeClock clock;
  Host a(pair, 0, AvahiDaemon::kBus, clock);
  pair.in(0, [&] { a.link->arm(); });
  // One deadline for both loops: waiting for the listener and hearing the beacon share these 10
  // seconds.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!a.link->listening() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(a.link->listening());
  std::array<uint8_t, 32> other{};
  other.fill(0x42);
  // A bare beacon listener with an invented fingerprint is enough here, since only what it hears
  // from a is checked.
  auto b = pair.in(1, [&] { return nq::discovery::Discovery::start(Fingerprint(other), 7000,
                                                                     kDiscoveryPort); });
  ASSERT_TRUE(b);
  a.pass();  // one pass only
  std::optional<nq::discovery::Peer> first;
  while (!first && std::chrono::steady_clock::now() < give_up) {
    pair.in(1, [&] { (void)b->poll(); });
    for (const auto& p : b->peers())
      if (p.fingerprint == a.fp) first = p;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data_port, lan::kDataPort);
}

TEST(Nearby, WithoutADaemonTheBeaconCarriesOnAndMdnsIsRetried) {
  VethPair pair;
  auto db = pair.in(1, [] { return std::make_unique<AvahiDaemon>("host-b"); });
  nq::testing::FakeClock clock;
  Host a(pair, 0, AvahiDaemon::kBus, clock), b(pair, 1, db->bus(), clock);

  ASSERT_TRUE(passes_until(a, b, [&] {
    const auto peers = a.nearby->peers();
    return peers.size() == 1 && peers[0].data_port == lan::kDataPort;
  }));
  EXPECT_FALSE(a.nearby->mdns_running());
  EXPECT_TRUE(a.nearby->mdns_peers().empty());

  // Host a is not rebuilt, so only its own repeated passes can pick up the daemon started now.
  auto da = pair.in(0, [] { return std::make_unique<AvahiDaemon>("host-a"); });
  ASSERT_TRUE(passes_until(a, b, [&] {
    return lists_peer_by_both(a, b.fp) && lists_peer_by_both(b, a.fp);
  })) << da->log();
}

// A neighbour announces hundreds of made-up fingerprints: the list stays bounded and a
// contact keeps its place at the front.
TEST(Nearby, AFloodOfMadeUpPeersLeavesABoundedListWithContactsFirst) {
  VethPair pair;
  nq::testing::FakeClock clock;
  Host a(pair, 0, AvahiDaemon::kBus, clock), b(pair, 1, AvahiDaemon::kBus, clock);
  // Opened on b's side so the datagrams leave from there, although announce() is called outside
  // pair.in.
  auto flooder = pair.in(1, [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no socket");
    return fd;
  });
  auto announce = [&](uint16_t n) {
    // The beacon's 40 bytes: magic, version 1, announce, call port, fingerprint.
    std::array<uint8_t, 40> d{'N', 'Q', 'D', '1', 1, 1, kCallPort >> 8, kCallPort & 0xFF};
    // The fingerprint starts at byte 8, and n goes into its second and third bytes: n = 399 is
    // 0x018F and gives EE 01 8F. Each n is therefore a different peer.
    d[8] = 0xEE;
    d[9] = uint8_t(n >> 8);
    d[10] = uint8_t(n);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    to.sin_addr.s_addr = htonl(0xEFFF4D42);  // the beacon's group
    ::sendto(flooder, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };
  // The real peer is listed before the flood starts, and is then named as a contact.
  ASSERT_TRUE(passes_until(a, b, [&] { return a.nearby->peers().size() == 1; }));
  {
    std::lock_guard lock(a.mu);
    a.contact_key = b.fp.hex();
    a.contact_name = "Bea";
  }
  for (uint16_t n = 0; n < 400; ++n) {
    announce(n);
    // Passes after n = 39, 79 and so on up to 399, ten in all, so a reads along the way and not
    // 400 datagrams at once.
    if (n % 40 == 39) a.pass();
  }
  size_t before = 0;
  ASSERT_TRUE(passes_until(a, b, [&] {
    const size_t now = a.nearby->peers().size();
    // Settled means the same size at two checks in a row. The test for more than one entry keeps
    // the state before the flood, b alone, from counting.
    const bool settled = now == before && now > 1;
    before = now;
    return settled;
  }));
  const auto peers = a.nearby->peers();
  EXPECT_EQ(peers.size(), kMaxNearby);
  EXPECT_EQ(peers[0].fingerprint, b.fp);
  EXPECT_LE(a.nearby->list().size(), kMaxNearby);
  ::close(flooder);
}

}  // namespace
}  // namespace quindrel::nearby
