// For the carrier's link tests and benchmark: one installation on one side of a veth pair,
// its LAN side and a messenger over the same road table, with the real incoming-transfer
// store and a registration at the rendezvous test server.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/messenger/carrier/carrier.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/lan/hooks.h"
#include "quindrel/lan/test_side.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::messenger::carrier::testing {

using chat::testing::alice;
using chat::testing::bob;
using chat::testing::load_identity;

// One installation: its LAN side, a messenger over the same road table, a store.
struct LinkSide {
  LinkSide(nq::testing::VethPair& net, int side, const nq::util::Clock& clock, const char* file,
           const nq::identity::Identity& id, nq::testing::RendezvousServer& server)
      : lan(net, side, clock, load_identity(file)) {
    fleet::Endpoint e(server.url());
    e.pin = server.pin();
    endpoints = endpoints::Endpoints::open_with(dir.path(), endpoints::SystemClock::make(),
                                                {server.fleet_key(), {e}});
    messenger =
        std::make_shared<Messenger>(std::make_shared<SharedIdentity>(load_identity(file)),
                                    endpoints, clients::Clients::make(std::nullopt),
                                    history::History::open(dir.path() / "quindrel.db").value(),
                                    lan.roads, [](std::chrono::milliseconds) {});
    lan.roads->set_opener(
        [this, inner = lan::road_opener(lan.lan, lan.roads)](const std::string& key) {
          return lan.in([&] { return inner(key); });
        });
    store = transfer_in::store::Store::open(
        dir.path(), protect::Protect::with_key(std::vector<uint8_t>(32, 0x11)));
    messenger->set_transfer_in(store);
    client = rendezvous::Rendezvous::make(server.url(), server.pin()).value();
    if (!client->register_identity(id)) throw std::runtime_error("not registered");
  }
  // What came over the link, applied as the chat service's session-text feed does; the
  // frame numbers seen are kept in order, an announcement as -1; frames `lose` picks are
  // dropped unseen. The answers among them go to the messenger.
  void apply_link_texts(const nq::identity::Fingerprint& from) {
    while (auto r = lan.texts_rx.try_receive())
      for (const auto& t : r->texts) {
        if (const auto e = envelope::ChatEnvelope::decode(t)) {
          std::lock_guard l(seen_mu);
          if (const auto* f = std::get_if<envelope::FileFrame>(&e->item)) {
            if (lose && lose(f->q)) continue;
            seen.push_back(static_cast<int64_t>(f->q));
          } else if (std::holds_alternative<envelope::FileMeta>(e->item)) {
            seen.push_back(-1);
          }
        }
        const auto applied = messenger->arrived_on_session(from, t, false, true);
        if (applied && !applied->wants.empty()) messenger->answer(from, applied->wants);
      }
  }
  size_t frames_seen() {
    std::lock_guard l(seen_mu);
    return static_cast<size_t>(
        std::count_if(seen.begin(), seen.end(), [](int64_t q) { return q >= 0; }));
  }

  lan::testing::Side lan;
  nq::testing::TempDir dir;
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<Messenger> messenger;
  std::shared_ptr<rendezvous::Rendezvous> client;
  std::shared_ptr<transfer_in::store::Store> store;
  std::function<bool(uint32_t)> lose;
  std::mutex seen_mu;
  std::vector<int64_t> seen;
};

}  // namespace quindrel::chat::messenger::carrier::testing
