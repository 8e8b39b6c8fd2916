// Legs over a real LAN link between two namespaces joined by a veth pair, the rendezvous
// test server as the relay; the receiver has the real incoming-transfer store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/messenger/carrier/carrier.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/lan/hooks.h"
#include "quindrel/lan/test_side.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::messenger::carrier {
namespace {

using namespace std::chrono_literals;
using lan::testing::eventually;
using line::Status;
using Bytes = std::vector<uint8_t>;

Bytes content_of(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
Bytes read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// One installation: its LAN side, a messenger over the same road table, a store.
struct LinkSide {
  LinkSide(nq::testing::VethPair& net, int side, const nq::util::Clock& clock, const char* file,
           const nq::identity::Identity& id, nq::testing::RendezvousServer& server)
      : lan(net, side, clock, testing::load_identity(file)) {
    fleet::Endpoint e(server.url());
    e.pin = server.pin();
    endpoints = endpoints::Endpoints::open_with(dir.path(), endpoints::SystemClock::make(),
                                                {server.fleet_key(), {e}});
    messenger =
        std::make_shared<Messenger>(std::make_shared<SharedIdentity>(testing::load_identity(file)),
                                    endpoints, clients::Clients::make(std::nullopt),
                                    history::History::open(dir.path() / "quindrel.db").value(),
                                    lan.roads, [](std::chrono::milliseconds) {});
    lan.roads->set_opener(
        [this, inner = lan::road_opener(lan.lan, lan.roads)](const std::string& key) {
          return lan.in([&] { return inner(key); });
        });
    messenger->set_transfer_in(
        transfer_in::store::Store::open(dir.path(), protect::Protect::with_key(Bytes(32, 0x11))));
    client = rendezvous::Rendezvous::make(server.url(), server.pin()).value();
    EXPECT_TRUE(client->register_identity(id));
  }
  // What came over the link, applied as the chat service's session-text feed does.
  void apply_link_texts(const nq::identity::Fingerprint& from) {
    while (auto r = lan.texts_rx.try_receive())
      for (const auto& t : r->texts) (void)messenger->arrived_on_session(from, t, false, true);
  }

  lan::testing::Side lan;
  nq::testing::TempDir dir;
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<Messenger> messenger;
  std::shared_ptr<rendezvous::Rendezvous> client;
};

TEST(CarrierLink, AFileCrossesALinkInLegsWithNoRelayPost) {
  nq::testing::RendezvousServer server;
  nq::testing::VethPair net;
  nq::testing::FakeClock clock;
  LinkSide a(net, 0, clock, "identity_a.nqid", testing::alice(), server);
  LinkSide b(net, 1, clock, "identity_b.nqid", testing::bob(), server);
  b.lan.listen();
  a.lan.lan->set_nearby({b.lan.as_peer()});
  runtime::Runtime rt;
  auto carrier = Carrier::install(a.messenger, rt);

  // 200 frames at the fixed pace of 100 a second.
  const Bytes file = content_of(200 * 640, 8);
  const auto line = a.messenger->send_transfer(b.lan.fp, file, "over.bin", true, false).value();
  ASSERT_TRUE(eventually(
      [&] {
        b.apply_link_texts(a.lan.fp);
        return carrier->carrying().empty();
      },
      30s));
  b.apply_link_texts(a.lan.fp);
  EXPECT_EQ(a.messenger->history()->line_in(b.lan.fp.hex(), line.id).value()->status, Status::SENT);
  EXPECT_EQ(server.requests_of("offer"), 0u);
  ASSERT_TRUE(eventually([&] {
    b.apply_link_texts(a.lan.fp);
    const auto placed = b.messenger->history()->line_in(a.lan.fp.hex(), line.id).value();
    return placed && placed->progress == 1.0f;
  }));
  const auto placed = b.messenger->history()->line_in(a.lan.fp.hex(), line.id).value();
  EXPECT_EQ(read(*placed->image), file);
  carrier.reset();
}

}  // namespace
}  // namespace quindrel::chat::messenger::carrier
