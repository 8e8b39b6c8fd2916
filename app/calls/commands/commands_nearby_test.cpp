// "call_nearby" end to end: two call services on the two ends of a veth pair, each side with
// its own mDNS daemon, LAN link and nearby presence; A's command finds B's host in the
// nearby list and the call goes to the fixed call port, no server taking part.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/calls/commands/commands.h"
#include "app/handle/recording_handle.h"
#include "quindrel/calls/service/phones.h"
#include "quindrel/lan/lan_link.h"
#include "quindrel/nearby/nearby.h"
#include "tests/fixtures/avahi_daemon.h"
#include "tests/fixtures/veth_pair.h"

namespace quindrel_desktop::calls {
namespace {

using namespace std::chrono_literals;
using nq::testing::AvahiDaemon;
using nq::testing::VethPair;
using quindrel::calls::service::testing::eventually;
using quindrel::calls::service::testing::Phone;
namespace command = quindrel_desktop::commands;
namespace service = quindrel::calls::service;
namespace nearby = quindrel::nearby;
namespace lan = quindrel::lan;

// An engine that has already started: both requests succeed at once. The test must set both fields
// before a command runs, because the bodies dereference them unchecked.
class RealEngine final : public Engine {
 public:
  std::shared_ptr<service::Calls> service;
  std::shared_ptr<NearbyPeers> peers;
  asio::awaitable<std::expected<std::shared_ptr<service::Calls>, ChatFailure>> calls() override {
    co_return service;
  }
  asio::awaitable<std::expected<std::shared_ptr<NearbyPeers>, ChatFailure>> nearby() override {
    co_return peers;
  }
};

// One side's presence: its LAN link on the data port under the phone's identity, and
// nearby passes made by the test inside the side's namespace.
struct Presence {
  Presence(VethPair& net, int side, Phone& phone) : net(net), side(side) {
    // A socket belongs to the network namespace it is opened in, so the link and the presence are
    // built inside the side's own; built outside, they would not use the veth pair.
    net.in(side, [&] {
      lan::Hooks hooks;
      hooks.accept = [](const lan::Fingerprint&) { return true; };
      hooks.texts = [](const lan::Fingerprint&, std::vector<std::string>) {};
      hooks.linked = [](const lan::Fingerprint&) {};
      hooks.listening_changed = [](bool) {};
      link = lan::LanLink::on_port(phone.identity, lan::Roads::make(), hooks, lan::kDataPort);
      // No names and no blocked keys: the lookups leave the peers found on the wire as they are.
      nearby::Lookups lookups;
      lookups.name_of = [](const std::string&) -> std::optional<std::string> {
        return std::nullopt;
      };
      lookups.is_blocked = [](const std::string&) { return false; };
      presence =
          nearby::Nearby::make([](const std::vector<nearby::NearbyView>&) {}, link, lookups, true,
                               [](const lan::Fingerprint&) {}, nearby::Options{AvahiDaemon::kBus});
    });
  }
  // Passes happen only when the test makes them, so turning visibility off is followed by one more
  // pass. The link closes last because the presence was built on it.
  ~Presence() {
    net.in(side, [&] {
      presence->set_visible(false);
      presence->pass();
    });
    link->close_all();
  }
  void pass() {
    net.in(side, [&] { presence->pass(); });
  }

  // Held by reference and used in the destructor, so the pair must outlive the presence.
  VethPair& net;
  int side;
  // Declared before the presence, so the presence's own pointer is released first.
  std::shared_ptr<lan::LanLink> link;
  std::shared_ptr<nearby::Nearby> presence;
};

// Finds B through real discovery, runs the command as the page would, then follows the call
// through to its end on both sides.
TEST(CallNearby, ACallToANearbyContactGoesHostToHostThroughItsListedHost) {
  VethPair net;
  auto da = net.in(0, [] { return std::make_unique<AvahiDaemon>("host-a"); });
  auto db = net.in(1, [] { return std::make_unique<AvahiDaemon>("host-b"); });
  nq::testing::RendezvousServer server;
  // One clock drives both runtimes, so a single advance moves the two ends together.
  auto manual = std::make_shared<quindrel::runtime::ManualTimers>();
  std::unique_ptr<quindrel::runtime::Runtime> rts[2];
  for (int side = 0; side < 2; ++side)
    net.in(side, [&] {
      // Built inside the namespace because a new thread inherits the one of the thread that starts
      // it.
      rts[side] =
          std::make_unique<quindrel::runtime::Runtime>(quindrel::runtime::Options{2, 2, manual});
    });
  quindrel::runtime::Runtime inbox_rt{{1, 1, nullptr}};
  auto a = std::make_unique<Phone>("identity_a.nqid", server, *rts[0], inbox_rt);
  auto b = std::make_unique<Phone>("identity_b.nqid", server, *rts[1], inbox_rt);
  // Contacts are made in both directions, as dialling someone who is no contact is refused.
  a->inst.befriend(b->inst, "Bea");
  b->inst.befriend(a->inst, "Al");
  {
    Presence pa(net, 0, *a), pb(net, 1, *b);
    // Discovery depends on real daemons, which the manual clock does not move, so this limit is in
    // real time.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // Both sides need passes, B to be found and A to find it, but only A's view matters here since
    // A dials.
    while (!pa.presence->host_of(b->inst.key())) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << da->log() << db->log();
      pa.pass();
      pb.pass();
      std::this_thread::sleep_for(50ms);
    }
    // The host must be B's end of the pair, so the call that follows uses that link.
    EXPECT_EQ(pa.presence->host_of(b->inst.key()), VethPair::address(1));

    auto engine = std::make_shared<RealEngine>();
    engine->service = a->calls;
    engine->peers = peers_of(pa.presence);
    quindrel_desktop::handle::RecordingHandle handle(*rts[0]);
    std::map<std::string, command::Row> rows;
    // The key is built before the row is moved into the map, so the name is still whole when it is
    // copied.
    for (auto& row : calls::rows(engine)) rows.emplace(row.name, std::move(row));

    // B must be waiting before A dials.
    ASSERT_TRUE(b->calls->wait_for_call());
    command::Incoming in;
    in.name = "call_nearby";
    in.body = command::Json{{"key", b->inst.key()}};
    auto r = command::prepare(rows.at("call_nearby"), std::move(in)).value();
    auto& call_nearby = std::get<command::AsyncEntry>(rows.at("call_nearby").entry.run);
    // Returns once the dial is accepted. The handshake goes on afterwards, which is why the phases
    // are polled below.
    const auto answer = rts[0]->block_on(call_nearby(r, handle));
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ(answer->dump(), "null");

    // Time moves on in handshake polls; then, with the clock held, the threads get the real
    // time a busy machine may need to get there.
    auto polling = [&](const std::function<bool()>& done) {
      // A thousand turns at 2 ms give at least 2 s of real time while the manual clock moves a
      // thousand handshake polls.
      for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        manual->advance(service::kHandshakePoll);
        std::this_thread::sleep_for(2ms);
      }
      return eventually(done);
    };
    ASSERT_TRUE(polling([&] { return a->phase() == "active" && b->phase() == "active"; }))
        << a->calls->view().json() << " / " << b->calls->view().json();
    // Both ends must report the direct route, not just the caller.
    for (Phone* p : {a.get(), b.get()})
      EXPECT_EQ(p->calls->view().get<service::CallView::Active>()->route, "host -> host");
    // A alone hangs up; B has to notice and end as well.
    a->calls->hangup();
    EXPECT_TRUE(polling([&] { return a->phase() == "ended" && b->phase() == "ended"; }));
    // The entries share the engine, and through it A's call service and presence, so they are let
    // go before the phones stop.
    rows.clear();
  }
  // The inboxes stop while the runtimes still exist.
  a->stop_inbox();
  b->stop_inbox();
  for (auto& rt : rts) rt.reset();
}

}  // namespace
}  // namespace quindrel_desktop::calls
