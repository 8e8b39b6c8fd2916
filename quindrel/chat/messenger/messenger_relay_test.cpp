// Relay failures and what each leaves behind: the problem, the status of every line of the
// batch, the posts the server saw, the pauses between attempts and the server list's health
// mark; then the resend clock sending the failed lines again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/messenger/messenger.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::messenger {
namespace {

// A timer pass at wall-clock `now_ms`; the number of lines that went out.
template <class S>
size_t relay_resend_at(S& side, int64_t now_ms) {
  side.wall->store(now_ms);
  size_t out = 0;
  const auto resent = side.messenger->resend_unsent(std::nullopt, resume::ResendCause::Tick);
  EXPECT_TRUE(resent);
  if (resent)
    for (const auto& [peer, sent] : *resent)
      for (const auto& l : sent.lines) out += l.status != line::Status::FAILED;
  return out;
}

using line::Status;
using nq::identity::Identity;
using std::chrono::milliseconds;

// A second server that is chosen only once the test server was marked failed; nothing
// listens there.
constexpr const char* kSpare = "https://127.0.0.1:9";

// Splits into three lines of one batch.
const std::string kText(2000, 'x');

// A live road that takes `accepts` texts, then refuses.
class Road : public Session {
 public:
  explicit Road(size_t accepts) : accepts_(accepts) {}
  int state() const override { return roads::kActive; }
  std::optional<uint64_t> send(std::string_view t) override {
    if (texts.size() >= accepts_) return std::nullopt;
    texts.emplace_back(t);
    return texts.size();
  }
  bool delivered(uint64_t) const override { return false; }
  std::optional<uint64_t> next_failed() override { return std::nullopt; }
  std::optional<std::string> next_text() override { return std::nullopt; }
  void close() override {}
  std::vector<std::string> texts;

 private:
  size_t accepts_;
};

struct RelaySide {
  RelaySide(const Identity& id, const char* file, nq::testing::RendezvousServer& server) {
    fleet::Endpoint main(server.url()), spare(kSpare);
    main.pin = server.pin();
    main.priority = 1;
    spare.priority = 2;
    endpoints = endpoints::Endpoints::open_with(dir.path(), endpoints::SystemClock::make(),
                                                {server.fleet_key(), {main, spare}});
    messenger =
        std::make_shared<Messenger>(std::make_shared<SharedIdentity>(testing::load_identity(file)),
                                    endpoints, clients::Clients::make(std::nullopt),
                                    history::History::open(dir.path() / "quindrel.db", [w = wall] { return w->load(); })
                                        .value(),
                                    Roads::make(), [this](milliseconds d) { pauses.push_back(d); });
    client = rendezvous::Rendezvous::make(server.url(), server.pin()).value();
    EXPECT_TRUE(client->register_identity(id));
    self = id.fingerprint();
  }
  nq::testing::TempDir dir;
  std::shared_ptr<std::atomic<int64_t>> wall =
      std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<Messenger> messenger;
  std::shared_ptr<rendezvous::Rendezvous> client;
  nq::identity::Fingerprint self;
  std::vector<milliseconds> pauses;
};

struct Pair {
  nq::testing::RendezvousServer server;
  RelaySide a{testing::alice(), "identity_a.nqid", server};
  RelaySide b{testing::bob(), "identity_b.nqid", server};

  // As stored, in words so that a mismatch reads.
  std::vector<std::string_view> statuses_at_a(const std::vector<line::ChatLine>& lines) {
    std::vector<std::string_view> out;
    for (const auto& l : lines)
      out.push_back(
          line::word(a.messenger->history()->line_in(b.self.hex(), l.id).value()->status));
    return out;
  }
  // What the peer holds of the conversation, oldest first, after taking its relay items.
  std::string taken_by_b() {
    const auto offers = b.client->collect(testing::bob()).value();
    for (const auto& e : offers)
      if (auto text = testing::bob().open_sealed(e.payload))
        if (auto m = signal::SignalMessage::decode(*text))
          (void)b.messenger->arrived(
              *m, [](const std::string&) { return false; }, true);
    std::string joined;
    const auto page = b.messenger->history()->page(a.self.hex()).value();
    for (auto it = page.rbegin(); it != page.rend(); ++it) joined += it->text;
    return joined;
  }
};

struct Case {
  const char* name;
  size_t direct = 0;  // texts a live road takes; 0: no road
  int lookup = 0;     // forced status of the directory lookup
  bool wrong_key = false;
  std::vector<int> offers;  // scripted answers of the posts, in order; then the real ones
  int every_offer = 0;      // forced status of every post
  std::optional<send::Failure> problem;
  std::vector<std::string_view> statuses;
  size_t posts = 0;
  std::vector<milliseconds> pauses;
  bool endpoint_failed = false;
};

const std::string_view S = line::word(Status::SENT), F = line::word(Status::FAILED);
const std::vector<milliseconds> kPauses{milliseconds(300), milliseconds(600)};

TEST(MessengerRelay, FailuresGiveTheirOutcomeForTheWholeBatch) {
  const Case cases[] = {
      // The line that went over the live road stays sent; the rest fail.
      {.name = "404 from the directory",
       .direct = 1,
       .lookup = 404,
       .problem = send::Failure::NotRegistered,
       .statuses = {S, F, F},
       .posts = 0},
      {.name = "500 from the directory",
       .lookup = 500,
       .problem = send::Failure::Unreachable,
       .statuses = {F, F, F},
       .posts = 0,
       .endpoint_failed = true},
      {.name = "a wrong key in the directory",
       .wrong_key = true,
       .problem = send::Failure::WrongKey,
       .statuses = {F, F, F},
       .posts = 0},
      // The first item's three attempts fail: the other two are never posted.
      {.name = "500 on every post",
       .every_offer = 500,
       .problem = send::Failure::Unreachable,
       .statuses = {F, F, F},
       .posts = 3,
       .pauses = kPauses},
      // A refusal is a failed attempt like any other: the third attempt still goes.
      {.name = "first post 500, then refused, then accepted",
       .offers = {500, 403},
       .statuses = {S, S, S},
       .posts = 5,
       .pauses = kPauses},
      // The second item fails all three attempts: delivery stops there.
      {.name = "second post 500, refused, 500",
       .offers = {0, 500, 403, 500},
       .statuses = {S, F, F},
       .posts = 4,
       .pauses = kPauses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto road = std::make_shared<Road>(c.direct);
    if (c.direct) p.a.messenger->roads().set_link(p.b.self.hex(), road);
    if (c.lookup) p.server.fault("lookup", {c.lookup, {}, {}});
    if (c.wrong_key)
      p.server.fault("lookup",
                     {0, {}, "{\"identity_key\":\"" + testing::alice().public_key() + "\"}"});
    if (!c.offers.empty()) p.server.script("offer", c.offers);
    if (c.every_offer) p.server.fault("offer", {c.every_offer, {}, {}});

    const auto sent = p.a.messenger->send_text_as(p.b.self, kText, false).value();
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->lines.size(), 3u);
    EXPECT_EQ(sent->problem.has_value(), c.problem.has_value());
    if (sent->problem && c.problem) {
      EXPECT_EQ(sent->problem->kind, *c.problem);
    }
    std::vector<std::string_view> returned;
    for (const auto& l : sent->lines) returned.push_back(line::word(l.status));
    EXPECT_EQ(returned, c.statuses);
    EXPECT_EQ(p.statuses_at_a(sent->lines), c.statuses);
    EXPECT_EQ(road->texts.size(), c.direct);
    EXPECT_EQ(p.server.requests_of("offer"), c.posts);
    EXPECT_EQ(p.a.pauses, c.pauses);
    EXPECT_EQ(p.a.endpoints->current()->url, c.endpoint_failed ? kSpare : p.server.url());
    EXPECT_TRUE(p.a.messenger->in_flight().empty());
  }
}

TEST(MessengerRelay, ALineThatCannotBeSealedEndsTheBatchAfterTheLinesBeforeIt) {
  // Sealed while the first waves are posted: line 40 is too long for a box, so the waves
  // up to it go, the seventh stops before it, and nothing is retried.
  Pair p;
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i)
    lines.push_back(i == 40 ? std::string(30'000, 'x') : "line " + std::to_string(i));
  std::vector<std::pair<size_t, size_t>> waves;
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  const auto r = p.a.messenger->relay_batch(
      p.b.self, views, [](size_t) { return true; },
      [&](size_t first, size_t accepted) { waves.emplace_back(first, accepted); });
  EXPECT_EQ(r.count, 40u);
  ASSERT_TRUE(r.problem);
  EXPECT_EQ(r.problem->kind, send::Failure::CannotSeal);
  EXPECT_EQ(p.server.requests_of("offer"), 40u);
  EXPECT_TRUE(p.a.pauses.empty());
  ASSERT_EQ(waves.size(), 7u);
  EXPECT_EQ(waves.back(), std::make_pair(size_t{36}, size_t{4}));
}

TEST(MessengerRelay, ResendClockSendsOnlyTheFailedLinesAgainAfter30Seconds) {
  Pair p;
  p.server.script("offer", {0, 500, 403, 500});
  const auto sent = p.a.messenger->send_text_as(p.b.self, kText, false).value();
  ASSERT_TRUE(sent);
  ASSERT_EQ(p.statuses_at_a(sent->lines), (std::vector<std::string_view>{S, F, F}));
  ASSERT_EQ(p.server.requests_of("offer"), 4u);

  // The first pass finds both failed lines due at once; the server still refuses.
  const int64_t t = 5'000'000;
  p.server.fault("offer", {500, {}, {}});
  EXPECT_EQ(relay_resend_at(p.a, t), 0u);
  EXPECT_EQ(p.server.requests_of("offer"), 7u);
  p.server.clear_faults();

  EXPECT_EQ(relay_resend_at(p.a, t + 29'999), 0u);
  EXPECT_EQ(p.server.requests_of("offer"), 7u);

  // The two failed lines go, the one already sent does not.
  EXPECT_EQ(relay_resend_at(p.a, t + 30'000), 2u);
  EXPECT_EQ(p.server.requests_of("offer"), 9u);
  EXPECT_EQ(p.statuses_at_a(sent->lines), (std::vector<std::string_view>{S, S, S}));
  EXPECT_EQ(p.taken_by_b(), kText);
}

}  // namespace
}  // namespace quindrel::chat::messenger
