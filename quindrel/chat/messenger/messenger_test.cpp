#include "quindrel/chat/messenger/messenger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/envelope/envelope.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::messenger {
namespace {

using line::Status;
using nq::identity::Identity;
using std::chrono::milliseconds;
namespace env = envelope;

// A live road that takes `accepts` texts, then refuses.
class FakeSession : public Session {
 public:
  explicit FakeSession(size_t accepts) : accepts_(accepts) {}
  int state() const override { return closed ? 0 : roads::kActive; }
  bool send_text(std::string_view t) override {
    if (texts.size() >= accepts_) return false;
    texts.emplace_back(t);
    return true;
  }
  void close() override { closed = true; }
  std::vector<std::string> texts;
  bool closed = false;

 private:
  size_t accepts_;
};

// One side: its identity, database, server list pointing at the test server.
struct Side {
  Side(const Identity& id, const char* file, nq::testing::RendezvousServer& server) {
    fleet::Endpoint e(server.url());
    e.pin = server.pin();
    endpoints = endpoints::Endpoints::open_with(dir.path(), endpoints::SystemClock::make(),
                                                {server.fleet_key(), {e}});
    auto locked = std::make_shared<LockedIdentity>(testing::load_identity(file));
    messenger =
        std::make_shared<Messenger>(locked, endpoints, clients::Clients::make(std::nullopt),
                                    history::History::open(dir.path() / "quindrel.db").value(),
                                    Roads::make(), [this](milliseconds d) { pauses.push_back(d); });
    client = rendezvous::Rendezvous::make(server.url(), server.pin()).value();
    EXPECT_TRUE(client->register_identity(id));
    self = id.fingerprint();
  }
  static bool off_screen(const std::string&) { return false; }
  // Collects and applies every waiting relay item.
  size_t take(const Identity& id) {
    size_t applied = 0;
    const auto offers = client->collect(id).value();
    for (const auto& e : offers) {
      const auto text = id.open_sealed(e.payload);
      if (!text) continue;
      const auto m = signal::SignalMessage::decode(*text);
      if (!m) continue;
      if (auto a = messenger->arrived(*m, off_screen, true); a && *a) ++applied;
    }
    return applied;
  }
  nq::testing::TempDir dir;
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<Messenger> messenger;
  std::shared_ptr<rendezvous::Rendezvous> client;
  nq::identity::Fingerprint self;
  std::vector<milliseconds> pauses;
};

class MessengerTest : public ::testing::Test {
 protected:
  nq::testing::RendezvousServer server;
  Side a{testing::alice(), "identity_a.nqid", server};
  Side b{testing::bob(), "identity_b.nqid", server};
  Status status_at_a(const std::string& id) {
    return a.messenger->history()->line_in(b.self.hex(), id).value()->status;
  }
};

TEST_F(MessengerTest, TextsCrossAndReceiptsMoveStatusesToDelivered) {
  const std::string long_text(2000, 'x');
  auto sent = a.messenger->send_text_as(b.self, long_text, false).value();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->problem);
  ASSERT_EQ(sent->lines.size(), 3u);
  for (const auto& l : sent->lines) EXPECT_EQ(l.status, Status::SENT);
  EXPECT_EQ(b.take(testing::bob()), 3u);
  const auto page = b.messenger->history()->page(a.self.hex()).value();
  ASSERT_EQ(page.size(), 3u);
  std::string joined;
  for (auto it = page.rbegin(); it != page.rend(); ++it) joined += it->text;
  EXPECT_EQ(joined, long_text);
  // A copy applied again is stored once.
  EXPECT_EQ(b.messenger
                ->apply(a.self.hex(),
                        env::ChatEnvelope(env::Text{sent->lines[0].id, {}, false, "x"}).encode(),
                        false, true)
                ->lines.size(),
            0u);
  ASSERT_TRUE(b.messenger->send_delivery_acks(a.self));
  EXPECT_TRUE(b.messenger->history()->store().unacknowledged_theirs(a.self.hex())->empty());
  EXPECT_EQ(a.take(testing::alice()), 1u);
  for (const auto& l : sent->lines) EXPECT_EQ(status_at_a(l.id), Status::DELIVERED);
  // Blank text: nothing at all.
  EXPECT_FALSE(*a.messenger->send_text_as(b.self, " \n\t", false));
}

TEST_F(MessengerTest, LiveRoadFirstThenTheRelay) {
  auto session = std::make_shared<FakeSession>(2);
  a.messenger->roads().set_link(b.self.hex(), session);
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i)
    lines.push_back(
        env::ChatEnvelope(env::Text{env::new_id(), {}, false, "l" + std::to_string(i)}).encode());
  EXPECT_EQ(a.messenger->send(b.self, lines, true), 5u);
  EXPECT_EQ(session->texts, (std::vector<std::string>{lines[0], lines[1]}));
  EXPECT_EQ(server.queued(b.self.uri()), 3u);
  // Only the first relayed item may wake the peer.
  int loud = 0;
  for (const auto& r : server.requests())
    if (r.op == "offer" && r.body.find("\"quiet\":false") != std::string::npos) ++loud;
  EXPECT_EQ(loud, 1);
}

TEST_F(MessengerTest, RelayFailuresGiveTheirOutcomes) {
  using send::Failure;
  const std::vector<std::string> one{env::ChatEnvelope(env::Delete{"x"}).encode()};
  server.fault("lookup", {404, {}, {}});
  EXPECT_EQ(a.messenger->send(b.self, one, false).error().kind, Failure::NotRegistered);
  server.fault("lookup", {500, {}, {}});
  EXPECT_EQ(a.messenger->send(b.self, one, false).error().kind, Failure::Unreachable);
  server.clear_faults();
  server.fault("offer", {500, {}, {}});
  EXPECT_EQ(a.messenger->send(b.self, one, false).error().kind, Failure::Unreachable);
  EXPECT_EQ(a.pauses, (std::vector<milliseconds>{milliseconds(300), milliseconds(600)}));
  server.clear_faults();
  // The directory holds another identity under the peer's fingerprint.
  server.fault("lookup", {0, {}, "{\"identity_key\":\"" + testing::alice().public_key() + "\"}"});
  EXPECT_EQ(a.messenger->send(b.self, one, false).error().kind, Failure::WrongKey);
}

TEST_F(MessengerTest, FailedLinesAreSentAgainWhenTheClockSaysSo) {
  server.fault("offer", {500, {}, {}});
  auto sent = a.messenger->send_text_as(b.self, "later", false).value();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->lines.at(0).status, Status::FAILED);
  const int64_t t = 1'000'000;
  EXPECT_EQ(a.messenger->resend(t, false), 0u);  // still refused; the clock starts
  server.clear_faults();
  EXPECT_EQ(a.messenger->resend(t + 29'999, false), 0u);  // not due yet: nothing posted
  EXPECT_EQ(server.queued(b.self.uri()), 0u);
  EXPECT_EQ(a.messenger->resend(t + 30'000, false), 1u);
  EXPECT_EQ(status_at_a(sent->lines[0].id), Status::SENT);
  EXPECT_EQ(b.take(testing::bob()), 1u);
  EXPECT_EQ(a.messenger->resend(t + 100'000, false), 0u);
}

TEST_F(MessengerTest, BlockedPeerIsNeverStoredAndLosesItsLink) {
  auto session = std::make_shared<FakeSession>(10);
  b.messenger->roads().set_link(a.self.hex(), session);
  b.messenger->set_blocked([&](const std::string& k) { return k == a.self.hex(); });
  b.messenger->blocked_now(a.self.hex());
  EXPECT_TRUE(session->closed);
  EXPECT_EQ(b.messenger->roads().to(a.self.hex()).road, roads::Road::Relay);
  const auto applied = b.messenger->apply(
      a.self.hex(), env::ChatEnvelope(env::Text{"id1", {}, false, "hi"}).encode(), false, true);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->lines.empty());
  EXPECT_FALSE(b.messenger->history()->line_in(a.self.hex(), "id1").value());
}

}  // namespace
}  // namespace quindrel::chat::messenger
