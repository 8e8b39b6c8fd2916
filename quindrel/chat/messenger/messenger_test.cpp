/*
 * Exercises a Messenger end to end between two installations, each with its own database, that
 * talk through one rendezvous test server or a fake live session. A test typically sends from one
 * side, lets the other collect and apply its relay items with take(), then reads the stored
 * history to see what changed. Relay trouble is staged with faults and scripted answers, and time
 * is moved by hand, so the tests need no real waiting. Both sides must be registered at the server
 * before either can look the other up, which the Side constructor takes care of. The later tests
 * cover how statuses are matched to lines and the limits on peers who are not contacts.
 */
#include "quindrel/chat/messenger/messenger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/messenger/tasks.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::messenger {
namespace {

// A timer pass at wall-clock `now_ms`; the number of lines that went out.
template <class S>
size_t resend_at(S& side, int64_t now_ms) {
  // The clock has to move before the pass, because the pass decides by it what is due. It reaches
  // the messenger through the lambda its history was opened with.
  side.wall->store(now_ms);
  size_t out = 0;
  const auto resent = side.messenger->resend_unsent(std::nullopt, resume::ResendCause::Tick);
  EXPECT_TRUE(resent);
  // Lines that were tried and refused come back as FAILED and are not counted, so 0 can mean
  // "nothing due" as well as "tried, still refused". A test that must tell them apart also looks
  // at the server's queue.
  if (resent)
    for (const auto& [peer, sent] : *resent)
      for (const auto& l : sent.lines) out += l.status != line::Status::FAILED;
  return out;
}

using line::Status;
using nq::identity::Identity;
using std::chrono::milliseconds;
namespace env = envelope;

// A live road that takes `accepts` texts, then refuses; or refuses the texts `refuse` picks
// (by the number of the attempt, from 0).
class FakeSession : public Session {
 public:
  explicit FakeSession(size_t accepts) : accepts_(accepts) {}
  explicit FakeSession(std::function<bool(size_t)> refuse) : refuse_(std::move(refuse)) {}
  // A closed session no longer reports itself active, so a road that was closed stops being
  // chosen.
  int state() const override { return closed ? 0 : roads::kActive; }
  std::optional<uint64_t> send(std::string_view t) override {
    const size_t attempt = attempts++;
    // The attempt number rises on refusals too, so it drifts from the number of stored texts: with
    // attempt 1 refused, attempts 0 and 2 are stored as texts[0] and texts[1]. With the counting
    // constructor refuse_ is empty and the limit applies instead.
    if (refuse_ ? refuse_(attempt) : texts.size() >= accepts_) return std::nullopt;
    texts.emplace_back(t);
    return attempt;
  }
  bool delivered(uint64_t) const override { return false; }
  std::optional<uint64_t> next_failed() override { return std::nullopt; }
  std::optional<std::string> next_text() override { return std::nullopt; }
  void close() override { closed = true; }
  std::vector<std::string> texts;
  size_t attempts = 0;
  bool closed = false;

 private:
  size_t accepts_ = 0;
  std::function<bool(size_t)> refuse_;
};

// Records what the messenger hands to the outgoing-transfer side.
class RecordingTransferOut : public transfer_out::TransferOut {
 public:
  void answer(const nq::identity::Fingerprint&, const std::vector<incoming::Want>& w) override {
    wants.insert(wants.end(), w.begin(), w.end());
  }
  std::expected<line::ChatLine, transfer_out::Refusal> send_transfer(
      const nq::identity::Fingerprint&, std::vector<uint8_t>, std::optional<std::string> name, bool,
      bool) override {
    // The name "huge" is the switch for a refusal. A transfer without a name compares unequal to
    // it and is accepted, and the fixed id "carried" lets a test recognise this side's line when
    // it comes back through the messenger.
    if (name == "huge")
      return std::unexpected(transfer_out::Refusal{transfer_out::Failure::TooLarge, "big"});
    return line::ChatLine("carried", true, name.value_or(""), 0);
  }
  std::optional<resume::Shown> shown_mine(const std::string&, const std::string& id,
                                          bool) override {
    shown_ids.push_back(id);
    return resume::Shown::Moving;
  }
  std::vector<incoming::Want> wants;
  std::vector<std::string> shown_ids;
};

// Answers every announcement as waiting and notes it.
class NotingTransferIn : public transfer_in::TransferIn {
 public:
  transfer_in::Received announce(std::string_view, std::string_view id,
                                 const transfer_in::Announced&, int64_t) override {
    announced.emplace_back(id);
    return transfer_in::Progress{0, 0};
  }
  transfer_in::Received piece(std::string_view, std::string_view, const transfer_in::Frame&,
                              int64_t) override {
    return transfer_in::Ignored{};
  }
  std::optional<ranges::Ranges> missing(std::string_view, std::string_view, size_t) override {
    return std::nullopt;
  }
  bool stop(std::string_view, std::string_view) override { return false; }
  bool declined(std::string_view) override { return false; }
  void decline(std::string_view) override {}
  std::optional<std::filesystem::path> keep_own(std::string_view, std::string_view,
                                                transfer_in::TransferKind,
                                                const std::optional<std::string>&,
                                                std::span<const uint8_t>) override {
    return std::nullopt;
  }
  bool in_progress(std::string_view, std::string_view) override { return false; }
  std::vector<transfer_in::Need> sweep(int64_t now_ms) override {
    swept_at.push_back(now_ms);
    // The list is returned without being emptied, so each further sweep would report the same
    // needs again.
    return needs;
  }
  const quindrel::chat::transfer_out::SentKeys* sent_keys() const override { return nullptr; }
  std::vector<std::string> announced;
  std::vector<transfer_in::Need> needs;
  std::vector<int64_t> swept_at;
};

// One side: its identity, database, server list pointing at the test server.
struct Side {
  // `id` and the identity in `file` must be the same one: the messenger works with the loaded
  // file, while registration, `self` and the opening of relay items use `id`.
  Side(const Identity& id, const char* file, nq::testing::RendezvousServer& server) {
    fleet::Endpoint e(server.url());
    e.pin = server.pin();
    endpoints = endpoints::Endpoints::open_with(dir.path(), endpoints::SystemClock::make(),
                                                {server.fleet_key(), {e}});
    auto locked = std::make_shared<SharedIdentity>(testing::load_identity(file));
    // The history's clock holds its own reference to `wall`, so storing a new time there is enough
    // to move it. The last argument replaces sleeping: pauses between retries are noted and take
    // no time. It captures `this`, so a Side must not be copied or moved once built.
    messenger =
        std::make_shared<Messenger>(locked, endpoints, clients::Clients::make(std::nullopt),
                                    history::History::open(dir.path() / "quindrel.db", [w = wall] { return w->load(); })
                                        .value(),
                                    Roads::make(), [this](milliseconds d) { pauses.push_back(d); });
    // This client is separate from the messenger's own and stands for the installation's
    // connection to the relay: it registers the identity and collects what is queued for it.
    // Without the registration the other side's lookup would find nobody.
    client = rendezvous::Rendezvous::make(server.url(), server.pin()).value();
    EXPECT_TRUE(client->register_identity(id));
    self = id.fingerprint();
  }
  static bool off_screen(const std::string&) { return false; }
  // Collects and applies every waiting relay item.
  size_t take(const Identity& id) {
    // Counts messages the messenger handled, not changes they made. A timer change and a deletion
    // that each arrive twice give 4, although the second copies alter nothing. Items that do not
    // open or decode are skipped and left out of the count.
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
  // Declared first and therefore destroyed last, so the directory outlives the messenger and
  // endpoints that keep their files in it.
  nq::testing::TempDir dir;
  std::shared_ptr<std::atomic<int64_t>> wall =
      std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<Messenger> messenger;
  std::shared_ptr<rendezvous::Rendezvous> client;
  nq::identity::Fingerprint self;
  std::vector<milliseconds> pauses;
};

class MessengerTest : public ::testing::Test {
 protected:
  // Must stay above the two sides: members are built in order of declaration, and each Side asks
  // the server for its address and pin and registers there while it is being constructed.
  nq::testing::RendezvousServer server;
  Side a{testing::alice(), "identity_a.nqid", server};
  Side b{testing::bob(), "identity_b.nqid", server};
  // The line must exist in A's history, since the optional is dereferenced unchecked. For a line
  // that may be absent use the style of at_b, which hands the optional back.
  Status status_at_a(const std::string& id) {
    return a.messenger->history()->line_in(b.self.hex(), id).value()->status;
  }
  std::optional<line::ChatLine> at_b(const std::string& id) {
    return b.messenger->history()->line_in(a.self.hex(), id).value();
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
  // A page lists the newest line first, so it is walked backwards to put the pieces in the order
  // they were sent.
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
  // One receipt names all three lines, so A applies a single item and yet three statuses change.
  EXPECT_EQ(a.take(testing::alice()), 1u);
  for (const auto& l : sent->lines) EXPECT_EQ(status_at_a(l.id), Status::DELIVERED);
  // Blank text, of ASCII or other Unicode white space: nothing at all.
  for (const char* blank : {" \n\t", "\u3000", "\u00a0 \u2003\u3000", "\u2028"})
    EXPECT_FALSE(*a.messenger->send_text_as(b.self, blank, false)) << blank;
  // Only text that is blank throughout is dropped; a leading wide space before a real character
  // does not stop the line.
  EXPECT_TRUE(*a.messenger->send_text_as(b.self, "\u3000x", false));
}

TEST_F(MessengerTest, LiveRoadFirstThenTheRelay) {
  auto session = std::make_shared<FakeSession>(2);
  a.messenger->roads().set_link(b.self.hex(), session);
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i)
    lines.push_back(
        env::ChatEnvelope(env::Text{env::new_id(), {}, false, "l" + std::to_string(i)}).encode());
  EXPECT_FALSE(a.messenger->roads().last_sent(b.self.hex()));
  // The count covers both ways out: two lines over the session and three through the relay. After
  // the session's first refusal the rest go to the relay, so the peer's lines are split at one
  // point and not interleaved.
  EXPECT_EQ(a.messenger->send(b.self, lines, true), 5u);
  EXPECT_EQ(session->texts, (std::vector<std::string>{lines[0], lines[1]}));
  EXPECT_TRUE(a.messenger->roads().last_sent(b.self.hex())) << "the direct send keeps the road";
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
  // The fault stays in force, so the second look that follows an unknown peer fails as well and
  // the outcome is final.
  EXPECT_EQ(a.messenger->send(b.self, one, false).error().kind, Failure::NotRegistered);
  server.fault("lookup", {500, {}, {}});
  EXPECT_EQ(a.messenger->send(b.self, one, false).error().kind, Failure::Unreachable);
  server.clear_faults();
  server.fault("offer", {500, {}, {}});
  EXPECT_EQ(a.messenger->send(b.self, one, false).error().kind, Failure::Unreachable);
  // Three posts with two waits between them, 300 ms and then 600 ms. The list is exact, so the
  // failed lookups above added no pause of their own: only the posting of an item is retried after
  // a wait.
  EXPECT_EQ(a.pauses, (std::vector<milliseconds>{milliseconds(300), milliseconds(600)}));
  server.clear_faults();
  // The directory holds another identity under the peer's fingerprint.
  server.fault("lookup", {0, {}, "{\"identity_key\":\"" + testing::alice().public_key() + "\"}"});
  EXPECT_EQ(a.messenger->send(b.self, one, false).error().kind, Failure::WrongKey);
}

// A relay restarted with its memory gone: the first lookup it cannot answer registers us
// on it again at once, so the peer's lines reach us as soon as the peer is back, and a
// peer that is back by the second look is sent to at once.
TEST_F(MessengerTest, ARelayThatForgotUsIsJoinedAgainAtTheFirstUnknownPeer) {
  // Both registrations are gone. A's send looks B up in vain, registers A again, looks once more
  // and still finds nobody, so the line fails; but A can be reached from then on.
  server.forget();
  auto lost = a.messenger->send_text_as(b.self, "while b is away", false).value();
  ASSERT_TRUE(lost && lost->problem);
  EXPECT_EQ(lost->problem->kind, send::Failure::NotRegistered);
  EXPECT_EQ(lost->lines.at(0).status, Status::FAILED);
  EXPECT_TRUE(server.registered(a.self.uri())) << "joined again without waiting for a pass";
  ASSERT_TRUE(b.client->register_identity(testing::bob()));
  auto back = b.messenger->send_text_as(a.self, "b is back", false).value();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->problem);
  EXPECT_EQ(a.take(testing::alice()), 1u);
  // The failed line goes at the resend loop's next pass.
  const int64_t t = 2'000'000;
  // The sum leaves open which of the two passes sends the line and only requires that it goes out
  // once in total.
  EXPECT_EQ(resend_at(a, t) + resend_at(a, t + 30'000), 1u);
  EXPECT_EQ(status_at_a(lost->lines[0].id), Status::SENT);

  const size_t registers = server.requests_of("register");
  // Just one lookup is answered with 404, unlike a fault, which lasts until cleared. A registers
  // again, the second look finds B, and the send succeeds within the same call at the price of
  // exactly one more registration.
  server.script("lookup", {404});
  auto sent = a.messenger->send_text_as(b.self, "on the second look", false).value();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->problem);
  EXPECT_EQ(sent->lines.at(0).status, Status::SENT);
  EXPECT_EQ(server.requests_of("register"), registers + 1);
  // The line that failed while B was away and the one sent on the second look.
  EXPECT_EQ(b.take(testing::bob()), 2u);
}

TEST_F(MessengerTest, FailedLinesAreSentAgainWhenTheClockSaysSo) {
  server.fault("offer", {500, {}, {}});
  auto sent = a.messenger->send_text_as(b.self, "later", false).value();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->lines.at(0).status, Status::FAILED);
  // This lies far before the wall-clock time at which the line was written. The 30 s are counted
  // from the attempt made in the first pass, not from the line's own time, so the line is not yet
  // due at t + 29'999 and is due at t + 30'000.
  const int64_t t = 1'000'000;
  EXPECT_EQ(resend_at(a, t), 0u);  // still refused; the clock starts
  server.clear_faults();
  EXPECT_EQ(resend_at(a, t + 29'999), 0u);  // not due yet: nothing posted
  // A pass that tried and failed would also have returned 0; the empty queue shows that nothing
  // reached the relay.
  EXPECT_EQ(server.queued(b.self.uri()), 0u);
  EXPECT_EQ(resend_at(a, t + 30'000), 1u);
  EXPECT_EQ(status_at_a(sent->lines[0].id), Status::SENT);
  EXPECT_EQ(b.take(testing::bob()), 1u);
  // The line is SENT by now and has left the unsent ones, so a pass long after the wait finds
  // nothing to do.
  EXPECT_EQ(resend_at(a, t + 100'000), 0u);
}

TEST_F(MessengerTest, BlockedPeerIsNeverStoredAndLosesItsLink) {
  auto session = std::make_shared<FakeSession>(10);
  b.messenger->roads().set_link(a.self.hex(), session);
  b.messenger->set_blocked([&](const std::string& k) { return k == a.self.hex(); });
  // Two steps are involved: the predicate makes apply() discard what the peer sends, and this call
  // ends the link that is already open. The route to the peer then falls back to the relay.
  b.messenger->blocked_now(a.self.hex());
  EXPECT_TRUE(session->closed);
  EXPECT_EQ(b.messenger->roads().to(a.self.hex()).road, roads::Road::Relay);
  const auto applied = b.messenger->apply(
      a.self.hex(), env::ChatEnvelope(env::Text{"id1", {}, false, "hi"}).encode(), false, true);
  // Dropping a blocked peer's line is a success with no lines, not an error, so a caller must look
  // at the lines to know whether something was stored.
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->lines.empty());
  EXPECT_FALSE(b.messenger->history()->line_in(a.self.hex(), "id1").value());
}

TEST_F(MessengerTest, LocationsDeletesAndTimersCrossAndApplyOnce) {
  // The sender's timer travels on the line and is adopted on the other side.
  ASSERT_TRUE(a.messenger->history()->set_timer(b.self.hex(), {300, 2}));
  // 90 and -180 are the outermost values still accepted; the limits themselves belong to the
  // range.
  auto place = a.messenger->send_location(b.self, 90, -180, false).value();
  ASSERT_TRUE(place);
  ASSERT_EQ(place->lines.size(), 1u);
  const line::ChatLine& sent = place->lines[0];
  EXPECT_EQ(sent.kind, line::Kind::LOCATION);
  EXPECT_EQ(sent.status, Status::SENT);
  EXPECT_EQ(sent.ttl, 300);
  // The timer is kept in seconds and line times in milliseconds, so 300 becomes 300'000. The
  // expiry is fixed from the line's own time when it is sent.
  EXPECT_EQ(sent.expire_at, sent.at_ms + 300'000);
  // 90.000001 would print as 90.00000 with the five decimals used in the text, so the range has to
  // be checked on the number itself before it is rounded. NaN is refused as well, although it
  // compares false with every limit.
  for (auto [lat, lon] : {std::pair{90.000001, 0.0}, {0.0, std::nan("")}, {0.0, -180.5}})
    EXPECT_FALSE(*a.messenger->send_location(b.self, lat, lon, false));
  EXPECT_EQ(b.take(testing::bob()), 1u);
  ASSERT_TRUE(at_b(sent.id));
  EXPECT_EQ(at_b(sent.id)->text, "90.00000,-180.00000");
  EXPECT_EQ(at_b(sent.id)->ttl, 300);
  EXPECT_EQ(b.messenger->history()->timer_of(a.self.hex()).value(), (disappearing::Timer{300, 2}));

  // A timer change and a deletion, each sent twice: applied once.
  const std::string timer_id = env::new_id();
  // The change carries an id of its own, which becomes the id of the timer line at the receiver.
  // That is how the second copy is recognised and adds no further line.
  const std::vector<std::string> changes{env::ChatEnvelope(env::TimerSet{timer_id, 60, 3}).encode(),
                                         env::ChatEnvelope(env::Delete{sent.id}).encode()};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(a.messenger->send(b.self, changes, false), 2u);
  EXPECT_EQ(b.take(testing::bob()), 4u);
  EXPECT_EQ(b.messenger->history()->timer_of(a.self.hex()).value(), (disappearing::Timer{60, 3}));
  EXPECT_FALSE(at_b(sent.id));
  size_t timers = 0;
  const auto page = b.messenger->history()->page(a.self.hex()).value();
  for (const auto& l : page) timers += l.kind == line::Kind::TIMER;
  EXPECT_EQ(timers, 2u);  // the one taken from the location's stamp, and this change
  EXPECT_EQ(at_b(timer_id)->duration, 60);
}

TEST_F(MessengerTest, ReceiptsGoInChunksAndOnePassAtATime) {
  // Chunk 2 of 3 cannot go: not over the road, and the relay is down.
  auto session = std::make_shared<FakeSession>([](size_t attempt) { return attempt == 1; });
  b.messenger->roads().set_link(a.self.hex(), session);
  // With lookups failing, a chunk the session refuses has no other way out. If the relay worked,
  // the second chunk would simply go there and be marked too.
  server.fault("lookup", {500, {}, {}});
  std::vector<std::string> ids;
  for (int i = 0; i < 85; ++i) ids.push_back(std::to_string(1000 + i));
  std::vector<size_t> marked;
  size_t nested = 0;
  auto build = [&](std::span<const std::string> chunk) {
    // A pass of the same kind for the same peer while this one runs returns at once.
    if (nested++ == 0) {
      // The inner pass reports success without calling its builder: no text "never" appears among
      // the session's texts. The counter lets this happen only at the first call, so later builds
      // run plainly.
      EXPECT_TRUE(b.messenger->receipts(
          a.self, "read", {"x"}, [](auto) { return std::string("never"); },
          [](auto) -> store::Result<void> { return {}; }));
    }
    return env::ChatEnvelope(env::Read{{chunk.begin(), chunk.end()}}).encode();
  };
  auto mark = [&](std::span<const std::string> chunk) -> store::Result<void> {
    // Marking follows a successful send, so ids in a chunk that did not go stay unmarked and can
    // be offered again by a later pass.
    marked.push_back(chunk.size());
    return {};
  };
  // 85 ids make chunks of 40, 40 and 5. Attempt 0 carries 1000 to 1039, attempt 1 is refused,
  // attempt 2 carries 1080 to 1084, which leaves 40 and 5 marked. A refused chunk neither stops
  // the later ones nor turns the result into an error.
  ASSERT_TRUE(b.messenger->receipts(a.self, "read", ids, build, mark));
  EXPECT_EQ(marked, (std::vector<size_t>{40, 5}));
  ASSERT_EQ(session->texts.size(), 2u);
  EXPECT_EQ(std::get<env::Read>(env::ChatEnvelope::decode(session->texts[0])->item).ids.front(),
            "1000");
  EXPECT_EQ(std::get<env::Read>(env::ChatEnvelope::decode(session->texts[1])->item).ids.front(),
            "1080");
  // The pass is over: the next one sends again. No ids: nothing at all.
  EXPECT_TRUE(b.messenger->receipts(a.self, "read", {"1040"}, build, mark));
  EXPECT_EQ(session->texts.size(), 3u);
  EXPECT_TRUE(b.messenger->receipts(a.self, "read", {}, build, mark));
  // Three attempts from the first pass, one of them refused, and one from the pass for 1040; the
  // empty list made none.
  EXPECT_EQ(session->attempts, 4u);
}

TEST_F(MessengerTest, ReadReceiptsCrossWhenTheSettingShowsThem) {
  auto sent = a.messenger->send_text_as(b.self, "hello", false).value();
  ASSERT_TRUE(sent);
  const std::string id = sent->lines.at(0).id;
  EXPECT_EQ(b.take(testing::bob()), 1u);
  auto read = [&] {
    return b.messenger->receipts(
        a.self, "read", {id},
        [](std::span<const std::string> c) {
          return env::ChatEnvelope(env::Read{{c.begin(), c.end()}}).encode();
        },
        [&](std::span<const std::string> c) -> store::Result<void> {
          // The history returns more than success or failure here, while the callback must yield
          // an empty result, so only the error is passed on.
          auto m = b.messenger->history()->mark_receipt_sent(a.self.hex(), c);
          if (!m) return std::unexpected(m.error());
          return {};
        });
  };
  ASSERT_TRUE(read());
  EXPECT_EQ(at_b(id)->status, Status::READ);
  // With the setting off at the sender's side the receipt is not shown.
  const auto offers = a.client->collect(testing::alice()).value();
  for (const auto& e : offers) {
    const auto m = signal::SignalMessage::decode(*testing::alice().open_sealed(e.payload));
    // The last argument is A's setting for read receipts. The receipt still counts as handled, but
    // the status stays SENT.
    ASSERT_TRUE(a.messenger->arrived(*m, Side::off_screen, false).value());
  }
  EXPECT_EQ(status_at_a(id), Status::SENT);
  // The ids given are sent as they are, even though this one was marked before. Leaving out
  // receipts already sent is up to the caller.
  ASSERT_TRUE(read());
  EXPECT_EQ(a.take(testing::alice()), 1u);
  EXPECT_EQ(status_at_a(id), Status::READ);
}

TEST_F(MessengerTest, ALineForTheConversationOnScreenIsNotUnread) {
  ASSERT_TRUE(a.messenger->send_text_as(b.self, "one", false).value());
  ASSERT_TRUE(a.messenger->send_text_as(b.self, "two", false).value());
  const std::string shown = a.self.hex();
  size_t n = 0;
  const auto offers = b.client->collect(testing::bob()).value();
  for (const auto& e : offers) {
    const auto m = signal::SignalMessage::decode(*testing::bob().open_sealed(e.payload));
    // The conversation counts as on screen for the first line only, so of two lines exactly one
    // stays unread. `n` is captured by reference and raised after each arrival.
    auto on_screen = [&](const std::string& key) { return n == 0 && key == shown; };
    ASSERT_TRUE(b.messenger->arrived(*m, on_screen, true).value());
    ++n;
  }
  EXPECT_EQ(b.messenger->history()->unread(a.self.hex()).value(), 1u);
}

TEST_F(MessengerTest, IdleIncomingTransfersAskTheirSendersForWhatIsMissing) {
  a.messenger->ask_for_missing();  // no store installed: nothing to do
  auto in = std::make_shared<NotingTransferIn>();
  // The middle entry's key is no fingerprint, so there is nobody to ask. It is passed over and the
  // entry after it is still served.
  in->needs = {{b.self.hex(), "00000000000000f1", {{0, 3}, {7, 9}}, 20},
               {"not a key", "00000000000000f2", {{0, 1}}, 2},
               {b.self.hex(), "00000000000000f3", {{4, 5}}, 6}};
  a.messenger->set_transfer_in(in);
  // The sweep is handed this time, read from the same clock as the history's, and not the
  // machine's.
  a.wall->store(1'900'000'000'000);
  a.messenger->ask_for_missing();
  EXPECT_EQ(in->swept_at, std::vector<int64_t>{1'900'000'000'000});
  std::vector<env::ChatEnvelope> asked;
  const auto offers = b.client->collect(testing::bob()).value();
  for (const auto& e : offers) {
    const auto m = signal::SignalMessage::decode(*testing::bob().open_sealed(e.payload));
    ASSERT_TRUE(m && m->body);
    asked.push_back(env::ChatEnvelope::decode(*m->body).value());
  }
  EXPECT_EQ(asked, (std::vector<env::ChatEnvelope>{
                       env::FrameNeed{"00000000000000f1", 20, {{0, 3}, {7, 9}}},
                       env::FrameNeed{"00000000000000f3", 6, {{4, 5}}}}));
  // Without waking the peer.
  for (const auto& r : server.requests()) {
    if (r.op == "offer") {
      EXPECT_NE(r.body.find("\"quiet\":true"), std::string::npos);
    }
  }
}

TEST_F(MessengerTest, TransferOperationsGoToTheInstalledSides) {
  const auto key = b.self.hex();
  auto session = std::make_shared<FakeSession>(10);
  a.messenger->roads().set_link(key, session);
  // Only the two offers are declined. The answer f2 sits between them to show that it draws no
  // reply and does not stop the offer behind it.
  const std::vector<env::ChatEnvelope> signals{env::DataOffer{"f1", "u", "p", {}},
                                               env::DataAnswer{"f2", "u", "p", {}},
                                               env::DataOffer{"f3", "u", "p", {}}};
  // Nothing installed: offers are declined (no data paths run), nothing is served or shown,
  // and a transfer is kept as a failed line.
  a.messenger->answer(b.self, {incoming::Want::Stop{"f1"}});
  a.messenger->data_signals(b.self, signals, true);
  EXPECT_EQ(session->texts,
            (std::vector<std::string>{env::ChatEnvelope(env::DataDecline{"f1"}).encode(),
                                      env::ChatEnvelope(env::DataDecline{"f3"}).encode()}));
  EXPECT_FALSE(a.messenger->shown_mine(key, "f1", true));
  const auto photo =
      a.messenger->send_transfer(b.self, {1, 2, 3}, std::nullopt, false, false).value();
  EXPECT_EQ(photo.kind, line::Kind::IMAGE);
  EXPECT_EQ(photo.status, Status::FAILED);
  // Only the last part of the path becomes the line's text; the folders a name brings along are
  // cut off. The third-from-last choice, file or photo, is made by the flag and not by whether a
  // name was given.
  const auto file = a.messenger->send_transfer(b.self, {1}, "../notes.txt", true, false).value();
  EXPECT_EQ(file.kind, line::Kind::FILE);
  EXPECT_EQ(file.text, "notes.txt");
  EXPECT_EQ(status_at_a(file.id), Status::FAILED);
  // Size is judged before anything else, so an empty or oversized payload is refused with an error
  // even with no outgoing side installed, where an acceptable one becomes a failed line.
  EXPECT_EQ(a.messenger->send_transfer(b.self, {}, "x", true, false).error().kind, Failure::Empty);
  EXPECT_EQ(
      a.messenger
          ->send_transfer(b.self, std::vector<uint8_t>(640 * 2000 + 1), std::nullopt, false, false)
          .error()
          .kind,
      Failure::TooLarge);

  auto out = std::make_shared<RecordingTransferOut>();
  a.messenger->set_transfer_out(out);
  session->texts.clear();
  // With a side installed the wants go to it alone, and nothing is sent over the session in
  // answer.
  a.messenger->answer(b.self, {incoming::Want::Stop{"f1"}});
  EXPECT_TRUE(session->texts.empty());
  EXPECT_EQ(out->wants, std::vector<incoming::Want>{incoming::Want::Stop{"f1"}});
  EXPECT_EQ(a.messenger->shown_mine(key, "t9", true), resume::Shown::Moving);
  EXPECT_EQ(out->shown_ids, std::vector<std::string>{"t9"});
  EXPECT_EQ(a.messenger->send_transfer(b.self, {1}, "doc", true, false)->id, "carried");
  EXPECT_EQ(a.messenger->send_transfer(b.self, {1}, "huge", true, false).error().kind,
            Failure::TooLarge);

  // The incoming store takes the peer's announcements once installed.
  auto in = std::make_shared<NotingTransferIn>();
  const std::string meta =
      env::ChatEnvelope(
          env::ImageMeta{"f4", 700, {}, std::nullopt, false, false, false, std::nullopt})
          .encode();
  EXPECT_FALSE(a.messenger->arrived_on_session(b.self, meta, false, true)->news);
  a.messenger->set_transfer_in(in);
  // The same announcement was no news a moment ago. Having arrived before the store was installed,
  // it was not remembered as seen, so it is still taken up now.
  EXPECT_TRUE(a.messenger->arrived_on_session(b.self, meta, false, true)->news);
  EXPECT_EQ(in->announced, std::vector<std::string>{"f4"});
}

TEST_F(MessengerTest, CallbacksReachTheDesktopOnlyWhenInstalled) {
  const line::ChatLine l("x", true, "t", 0);
  a.messenger->tell("k", l);  // dropped
  a.messenger->session_texts(b.self, {"dropped"});
  std::vector<std::string> told;
  a.messenger->set_on_line([&](const std::string& key, const line::ChatLine& line) {
    told.push_back(key + ":" + line.id);
  });
  std::vector<std::string> texts;
  a.messenger->set_on_session_texts(
      [&](const nq::identity::Fingerprint& from, const std::vector<std::string>& t) {
        EXPECT_EQ(from, b.self);
        texts.insert(texts.end(), t.begin(), t.end());
      });
  // The earlier calls were dropped, not queued: after installation only this line and the two
  // texts below are reported.
  a.messenger->tell("k", l);
  a.messenger->session_texts(b.self, {"one", "two"});
  EXPECT_EQ(told, std::vector<std::string>{"k:x"});
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

TEST_F(MessengerTest, SendsRunAsTasksOfTheRuntime) {
  runtime::Runtime rt;
  auto sent = rt.block_on(send_text_task(rt, a.messenger, b.self, "as a task", false));
  // Two layers are checked: the outer result tells whether the store worked, the inner value
  // whether there was anything to send.
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->lines.at(0).status, Status::SENT);
  auto place = rt.block_on(send_location_task(rt, a.messenger, b.self, 1.5, 2.5, false));
  ASSERT_TRUE(place && *place);
  EXPECT_EQ(b.take(testing::bob()), 2u);
  EXPECT_TRUE(rt.block_on(delivery_acks_task(rt, b.messenger, a.self)));
  // One receipt covers both the text and the location.
  EXPECT_EQ(a.take(testing::alice()), 1u);
  EXPECT_EQ(status_at_a((*place)->lines.at(0).id), Status::DELIVERED);
}

}  // namespace
}  // namespace quindrel::chat::messenger

namespace quindrel::chat::messenger {
namespace {

nq::identity::Fingerprint made_up(int n) {
  char hex[65];
  // 64 hex digits and the terminator fill the 65 bytes exactly. Adding 1 keeps made_up(0) from
  // being all zeros: it is 63 zeros and a 1.
  std::snprintf(hex, sizeof hex, "%064x", n + 1);
  return nq::identity::Fingerprint::from_hex(hex).value();
}

// Anyone who knows our key can write: strangers get a few conversations of a few lines
// until the user adds them; over that their lines are dropped and counted, a contact's
// never are, and a stranger's data-path offers are answered a few a minute.
// A line whose record was refused (its id collided) is not among the recorded lines: the
// statuses of the others follow their own envelopes.
TEST_F(MessengerTest, StatusesFollowTheLineIdsWhatEverWasNotRecorded) {
  server.script("offer", {0, 500, 500, 500});  // the first envelope goes, no other
  const std::string collided = env::new_id(), kept = env::new_id();
  line::ChatLine l(kept, true, "kept", 1);
  l.status = Status::SENDING;
  ASSERT_TRUE(*a.messenger->history()->record(b.self.hex(), l, false));
  const std::vector<std::string> lines = {
      env::ChatEnvelope(env::Text{collided, {}, false, "collided"}).encode(),
      env::ChatEnvelope(env::Text{kept, {}, false, "kept"}).encode()};
  // Two envelopes go in but only `kept` is a recorded line. The first envelope is accepted and the
  // second is refused on all three posts. Pairing by position would give `kept` the first
  // envelope's success; pairing by id gives it FAILED.
  auto sent = a.messenger->deliver_lines(b.self, {l}, lines);
  ASSERT_TRUE(sent);
  EXPECT_EQ(server.queued(b.self.uri()), 1u);
  ASSERT_EQ(sent->lines.size(), 1u);
  EXPECT_EQ(sent->lines[0].id, kept);
  EXPECT_EQ(sent->lines[0].status, Status::FAILED);
}

TEST_F(MessengerTest, StrangersAreBoundedUntilAddedAndContactsNever) {
  const auto contact = made_up(1000);
  std::set<std::string> contacts{contact.hex()};
  // The set is captured by reference, so inserting a key later turns a stranger into a contact
  // without installing the predicate again.
  a.messenger->set_contacts([&](const std::string& k) { return contacts.contains(k); });
  auto lines_of = [&](const nq::identity::Fingerprint& f) {
    return *a.messenger->history()->store().count_thread(f.hex());
  };
  auto say = [&](const nq::identity::Fingerprint& f, int n) {
    // Plain text that is no envelope is still taken as a chat line, which makes it enough to fill
    // a conversation.
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(a.messenger->arrived_on_session(f, "line " + std::to_string(i), false, true));
  };

  for (int s = 0; s < int(kStrangerConversations) + 3; ++s) say(made_up(s), 1);
  for (int s = 0; s < int(kStrangerConversations); ++s) EXPECT_EQ(lines_of(made_up(s)), 1);
  for (int s = int(kStrangerConversations); s < int(kStrangerConversations) + 3; ++s)
    EXPECT_EQ(lines_of(made_up(s)), 0);
  EXPECT_EQ(a.messenger->strangers_dropped(), 3u);

  say(made_up(0), int(kStrangerLines) + 10);
  EXPECT_EQ(lines_of(made_up(0)), kStrangerLines);
  // The first sender already had one line, so of kStrangerLines + 10 more, kStrangerLines - 1 fit
  // and 11 are dropped. With the 3 from the surplus conversations that makes 14.
  EXPECT_EQ(a.messenger->strangers_dropped(), 14u);
  // Receipts and other envelopes that add no line still pass.
  EXPECT_TRUE(a.messenger->arrived_on_session(
      made_up(0), env::ChatEnvelope(env::Delivered{{"x"}}).encode(), false, true));

  say(contact, int(kStrangerLines) + 10);
  EXPECT_EQ(lines_of(contact), kStrangerLines + 10);
  contacts.insert(made_up(0).hex());  // the user adds the sender
  say(made_up(0), 5);
  // Becoming a contact lifts the limit for new lines but does not bring back the dropped ones: the
  // count goes on from kStrangerLines.
  EXPECT_EQ(lines_of(made_up(0)), kStrangerLines + 5);
  EXPECT_EQ(a.messenger->strangers_dropped(), 14u);

  // Offers past a stranger's rate get nothing back, not even a decline (this messenger runs
  // no data paths, so every offer that passes is declined).
  std::vector<env::ChatEnvelope> offers;
  for (int i = 0; i < 10; ++i)
    offers.push_back(env::DataOffer{"o" + std::to_string(i), "u", "p", {}});
  auto declines_to = [&](const nq::identity::Fingerprint& f, bool is_contact) {
    // The session accepts far more than ten texts, so the number it holds is the number of
    // declines and is not cut short by the road.
    auto session = std::make_shared<FakeSession>(100);
    a.messenger->roads().set_link(f.hex(), session);
    a.messenger->data_signals(f, offers, is_contact);
    return session->texts.size();
  };
  EXPECT_EQ(declines_to(made_up(3), false), size_t(kStrangerOffersPerMinute));
  EXPECT_EQ(declines_to(made_up(4), false), size_t(kStrangerOffersPerMinute));  // per peer
  EXPECT_EQ(declines_to(contact, true), offers.size());
}

}  // namespace
}  // namespace quindrel::chat::messenger
