// Two messengers whose road tables are fed by real LAN links between two namespaces, and
// the rendezvous test server as their relay.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/lan/hooks.h"
#include "quindrel/lan/test_side.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace quindrel::lan {
namespace {

using namespace std::chrono_literals;
using chat::line::Status;
using chat::messenger::SharedIdentity;
using chat::messenger::Messenger;
using nq::testing::VethPair;
using quindrel::roads::Road;
using testing::eventually;

// One installation: its LAN side and a messenger over the same road table.
struct ChatSide {
  ChatSide(VethPair& net, int side, const nq::util::Clock& clock, const char* file,
           const nq::identity::Identity& id, nq::testing::RendezvousServer& server)
      : lan(net, side, clock, chat::testing::load_identity(file)) {
    fleet::Endpoint e(server.url());
    e.pin = server.pin();
    endpoints = endpoints::Endpoints::open_with(dir.path(), endpoints::SystemClock::make(),
                                                {server.fleet_key(), {e}});
    messenger = std::make_shared<Messenger>(
        std::make_shared<SharedIdentity>(chat::testing::load_identity(file)), endpoints,
        clients::Clients::make(std::nullopt),
        chat::history::History::open(dir.path() / "quindrel.db").value(), lan.roads,
        [](std::chrono::milliseconds) {});
    // The messenger talks to the relay from here; the links dial from the side's namespace.
    lan.roads->set_opener([this, inner = road_opener(lan.lan, lan.roads)](const std::string& key) {
      return lan.in([&] { return inner(key); });
    });
    client = rendezvous::Rendezvous::make(server.url(), server.pin()).value();
    EXPECT_TRUE(client->register_identity(id));
  }
  // What came over the link, applied as the chat service's session-text feed does.
  size_t apply_link_texts(const Fingerprint& from) {
    size_t stored = 0;
    while (auto read = lan.texts_rx.try_receive()) {
      EXPECT_EQ(read->peer, from);
      for (const auto& t : read->texts)
        if (auto applied = messenger->arrived_on_session(from, t, false, true))
          stored += applied->lines.size();
    }
    return stored;
  }
  // What waits on the relay, proven and applied.
  size_t take(const nq::identity::Identity& id) {
    size_t applied = 0;
    const auto offers = client->collect(id).value();
    for (const auto& e : offers) {
      const auto text = id.open_sealed(e.payload);
      if (!text) continue;
      const auto m = signal::SignalMessage::decode(*text);
      if (!m) continue;
      if (auto a = messenger->arrived(
              *m, [](const std::string&) { return false; }, true);
          a && *a)
        ++applied;
    }
    return applied;
  }
  size_t stored_from(const Fingerprint& peer) {
    return messenger->history()->page(peer.hex()).value().size();
  }

  testing::Side lan;
  nq::testing::TempDir dir;
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<Messenger> messenger;
  std::shared_ptr<rendezvous::Rendezvous> client;
};

TEST(LanMessenger, LinesGoOverTheLinkWhileItLivesThenThroughTheRelay) {
  nq::testing::RendezvousServer server;
  VethPair net;
  nq::testing::FakeClock clock;
  ChatSide a(net, 0, clock, "identity_a.nqid", chat::testing::alice(), server);
  ChatSide b(net, 1, clock, "identity_b.nqid", chat::testing::bob(), server);
  const Fingerprint af = a.lan.fp, bf = b.lan.fp;
  b.lan.listen();
  a.lan.lan->set_nearby({b.lan.as_peer()});

  // The first send opens the link; a long text's three parts follow over it.
  auto first = a.messenger->send_text_as(bf, "first", false).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(a.messenger->roads().to(bf.hex()).road, Road::Link);
  auto long_one = a.messenger->send_text_as(bf, std::string(2000, 'x'), false).value();
  ASSERT_TRUE(long_one);
  for (const auto& l : first->lines) EXPECT_EQ(l.status, Status::SENT);
  for (const auto& l : long_one->lines) EXPECT_EQ(l.status, Status::SENT);
  size_t got = 0;
  ASSERT_TRUE(eventually([&] { return (got += b.apply_link_texts(af)) == 4; })) << got;
  EXPECT_EQ(server.queued(bf.uri()), 0u);

  // The link told b's delivery task about a: the receipts go back over the same link.
  ASSERT_TRUE(eventually([&] { return b.lan.linked_rx.try_receive() == af; }));
  ASSERT_TRUE(b.messenger->send_delivery_acks(af));
  ASSERT_TRUE(eventually([&] {
    a.apply_link_texts(bf);
    return a.messenger->history()->line_in(bf.hex(), first->lines[0].id).value()->status ==
           Status::DELIVERED;
  }));
  EXPECT_EQ(server.queued(af.uri()), 0u);

  // b leaves the network: its links close and a no longer sees it nearby.
  b.lan.lan->close_all();
  a.lan.lan->set_nearby({});
  ASSERT_TRUE(eventually([&] { return a.messenger->roads().to(bf.hex()).road == Road::Relay; }));
  auto later = a.messenger->send_text_as(bf, "through the relay", false).value();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->lines.at(0).status, Status::SENT);
  EXPECT_EQ(server.queued(bf.uri()), 1u);
  EXPECT_EQ(b.take(chat::testing::bob()), 1u);
  EXPECT_EQ(b.stored_from(af), 5u);
}

}  // namespace
}  // namespace quindrel::lan
