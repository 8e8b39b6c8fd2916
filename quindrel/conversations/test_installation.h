// One installation for the facade's tests: a data folder with a real identity session (the
// committed test identity sealed into its vault), the chat database file, a messenger that
// reaches the rendezvous test server, and the facade over them. Wall time is a number the
// test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quindrel/conversations/conversations.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/temp_dir.h"

namespace quindrel::conversations::testing {

inline std::vector<uint8_t> identity_bytes(const char* name) {
  std::ifstream f(std::string(NQ_SOURCE_DIR) + "/quindrel/chat/auth/testdata/" + name,
                  std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct Installation {
  // `identity_file`: "identity_a.nqid" or "identity_b.nqid".
  Installation(const char* identity_file, nq::testing::RendezvousServer& server) {
    const auto bytes = identity_bytes(identity_file);
    if (!session::Session::replace_identity(dir.path(), sealer, bytes))
      throw std::runtime_error("vault not written");
    auto s = session::Session::open(dir.path(), sealer);
    if (!s) throw std::runtime_error(s.error());
    session = *s;
    self = session->fingerprint();
    fleet::Endpoint e(server.url());
    e.pin = server.pin();
    endpoints = endpoints::Endpoints::open_with(dir.path(), endpoints::SystemClock::make(),
                                                {server.fleet_key(), {e}});
    auto history = chat::history::History::open(dir.path() / chat::store::kFileName,
                                                [w = wall] { return w->load(); });
    if (!history) throw std::runtime_error(history.error().detail);
    messenger = std::make_shared<chat::messenger::Messenger>(
        session->identity(), endpoints, clients, std::move(*history),
        chat::messenger::Roads::make(), [](std::chrono::milliseconds) {});
    conversations = std::make_shared<Conversations>(session, messenger, true);
    client = rendezvous::Rendezvous::make(server.url(), server.pin()).value();
    identity =
        std::make_unique<nq::identity::Identity>(nq::identity::Identity::from_bytes(bytes).value());
    if (!client->register_identity(*identity)) throw std::runtime_error("not registered");
  }

  // The chat signals waiting for this installation on the server, opened and decoded.
  std::vector<signal::SignalMessage> collect() {
    std::vector<signal::SignalMessage> out;
    auto offers = client->collect(*identity);
    EXPECT_TRUE(offers);
    if (!offers) return out;
    for (const auto& e : *offers) {
      const auto text = identity->open_sealed(e.payload);
      if (!text) continue;
      if (auto m = signal::SignalMessage::decode(*text)) out.push_back(std::move(*m));
    }
    return out;
  }
  // The envelope kinds of the waiting items ("txt", "dlv", "read", ...), in order.
  std::vector<std::string> collect_kinds() {
    std::vector<std::string> out;
    for (const auto& m : collect()) {
      const auto e = chat::envelope::ChatEnvelope::decode(m.body.value_or(""));
      out.push_back(e ? std::string(e->kind()) : "?");
    }
    return out;
  }
  // Every waiting item through the facade, as the inbox consumer hands them on.
  std::vector<Change> take() {
    std::vector<Change> out;
    for (const auto& m : collect()) {
      auto c = conversations->arrived(m);
      EXPECT_TRUE(c) << (c ? "" : c.error().debug());
      if (c && *c) out.push_back(std::move(**c));
    }
    return out;
  }

  void befriend(const Installation& other, const char* name = "friend") {
    ASSERT_TRUE(session->add_contact(other.self.uri(), name));
  }
  std::string key() const { return self.hex(); }
  chat::history::SharedHistory::Guard history() { return messenger->history(); }

  nq::testing::TempDir dir;
  std::shared_ptr<credentials::MemoryStore> keys = std::make_shared<credentials::MemoryStore>();
  keystore::KeystoreSealer sealer{keys, "identity-vault"};
  std::shared_ptr<std::atomic<int64_t>> wall =
      std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  std::shared_ptr<session::Session> session;
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<clients::Clients> clients = clients::Clients::make(std::nullopt);
  std::shared_ptr<chat::messenger::Messenger> messenger;
  std::shared_ptr<Conversations> conversations;
  std::shared_ptr<rendezvous::Rendezvous> client;
  std::unique_ptr<nq::identity::Identity> identity;
  nq::identity::Fingerprint self;
};

}  // namespace quindrel::conversations::testing
