// Resend passes between two installations over the rendezvous test server: which unsent
// lines each cause picks, how they are grouped and batched, what the clock remembers; and
// which unfinished transfers a pass probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/chat/transfer_out/staging.h"
#include "quindrel/conversations/test_installation.h"

namespace quindrel::chat::messenger {
namespace {

using conversations::testing::Installation;
using line::ChatLine;
using line::Kind;
using line::Status;
using resume::ResendCause;
using Cause = ResendCause;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1'800'000'000'000;

// Line ids are 16 hex digits; tests name them by short labels, written out byte by byte.
std::string hx(std::string_view label) {
  std::string out;
  for (unsigned char c : label) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  out.resize(16, '0');
  return out;
}
std::string label(std::string_view id) {
  std::string out;
  for (size_t i = 0; i + 1 < id.size(); i += 2) {
    const int c = std::stoi(std::string(id.substr(i, 2)), nullptr, 16);
    if (c == 0) break;
    out += static_cast<char>(c);
  }
  return out;
}

class Resend : public ::testing::Test {
 protected:
  void SetUp() override {
    ann.befriend(bob, "Bob");
    bob.befriend(ann, "Ann");
  }
  // An own line of Ann's stored straight into her history, as a crash mid-send leaves it.
  ChatLine unsent(const std::string& key, const std::string& id, int64_t at_ms,
                  Kind kind = Kind::TEXT, std::string text = "", Status status = Status::FAILED) {
    ChatLine l(hx(id), true, text.empty() ? "line " + id : std::move(text), at_ms);
    l.kind = kind;
    l.status = status;
    auto r = ann.history()->record(key, l, false);
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->line : l;
  }
  // A pass of Ann's at wall-clock `at`.
  Messenger::Resent pass(int64_t at, Cause cause, std::optional<nq::identity::Fingerprint> peer) {
    ann.wall->store(at);
    auto r = ann.messenger->resend_unsent(peer, cause);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r ? std::move(*r) : Messenger::Resent{};
  }
  Messenger::Resent pass(int64_t at, Cause cause) {
    return pass(at, cause,
                resume::serves_one_peer(cause) ? std::optional(bob.self) : std::nullopt);
  }
  static std::vector<std::string> ids(const Messenger::Resent& r) {
    std::vector<std::string> out;
    for (const auto& [peer, sent] : r)
      for (const auto& l : sent.lines) out.push_back(label(l.id));
    return out;
  }
  Status status_at_ann(const std::string& label) { return status_of_id(hx(label)); }
  // A random id may hold a zero byte, which a label cannot carry.
  Status status_of_id(const std::string& id) {
    auto line = ann.history()->line_in(bob.key(), id);
    EXPECT_TRUE(line && *line) << "Ann holds no line " << id;
    return line && *line ? (*line)->status : Status::FAILED;
  }
  // The texts Bob holds from Ann after taking his relay items.
  std::vector<std::string> bob_holds() {
    (void)bob.take();
    std::vector<std::string> out;
    const auto page = bob.history()->page(ann.key());
    EXPECT_TRUE(page);
    if (page) {
      for (const auto& l : *page) out.push_back(label(l.id));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
};

// Passes of one line at the times and causes given; whether each picked it.
struct Step {
  int64_t at;  // from kT0
  Cause cause;
  bool picked;
};
struct ClockCase {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(Resend, GatesOfEachCauseOverOneFailedLine) {
  // Every pass fails at the relay, so the line stays FAILED and keeps its clock entry.
  const std::vector<ClockCase> cases{
      {"event gate: nothing within 15 s of an attempt, then any event cause",
       {{0, Cause::HeardFrom, true},
        {14'999, Cause::LanLinked, false},
        {15'000, Cause::CallEnded, true},
        {20'000, Cause::Startup, false},
        {30'000, Cause::NetworkChange, true}}},
      {"backoff: count 2 waits 60 s, count 3 waits 120 s",
       {{0, Cause::Tick, true},
        {30'000, Cause::Tick, true},  // count 2
        {30'000 + 59'999, Cause::Tick, false},
        {30'000 + 60'000, Cause::Tick, true},  // count 3
        {90'000 + 119'999, Cause::Tick, false},
        {90'000 + 120'000, Cause::Tick, true}}},
      {"an event attempt puts the count back to 1",
       {{0, Cause::Tick, true},
        {30'000, Cause::Tick, true},
        {90'000, Cause::Tick, true},         // count 3: the next Tick would wait 120 s
        {105'000, Cause::HeardFrom, true},   // count 1
        {105'000 + 30'000, Cause::Tick, true}}},
      {"the user's retry passes the event gate only",
       {{0, Cause::Tick, true}, {10'000, Cause::UserRetry, false}, {16'000, Cause::UserRetry, true}}},
  };
  server.fault("offer", {500, {}, {}});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(n++);
    const int64_t base = kT0 + n * 10'000'000;
    unsent(bob.key(), id, base - 1);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.at);
      const auto got = ids(pass(base + s.at, s.cause));
      EXPECT_EQ(got, s.picked ? std::vector<std::string>{id} : std::vector<std::string>{});
    }
    // Out of the way of the next case.
    ASSERT_TRUE(ann.history()->delete_line(bob.key(), hx(id), false));
  }
}

TEST_F(Resend, HeardFromWithinTheGapSendsNothingAndARetryLaterSendsAllThreeInOneBatch) {
  for (const char* id : {"a1", "a2", "a3"}) unsent(bob.key(), id, kT0);
  server.fault("offer", {500, {}, {}});
  EXPECT_EQ(ids(pass(kT0, Cause::Tick)).size(), 3u);  // attempted, failed
  server.clear_faults();

  const size_t lookups = server.requests_of("lookup");
  EXPECT_TRUE(pass(kT0 + 10'000, Cause::HeardFrom).empty());
  EXPECT_EQ(server.requests_of("lookup"), lookups);

  const auto r = pass(kT0 + 16'000, Cause::UserRetry);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, bob.self);
  EXPECT_EQ(r[0].second.problem, std::nullopt);
  EXPECT_EQ(server.requests_of("lookup"), lookups + 1);  // one batch
  for (const auto& l : r[0].second.lines) EXPECT_EQ(l.status, Status::SENT);
  EXPECT_EQ(bob_holds(), (std::vector<std::string>{"a1", "a2", "a3"}));
  // Sent lines left the clock and the unsent list: nothing more goes.
  EXPECT_TRUE(pass(kT0 + 100'000, Cause::Startup).empty());
}

TEST_F(Resend, NineteenLinesGoInStampOrderAsEightEightAndThree) {
  // The history stamps lines as it stores them, whatever their wall-clock times say.
  std::vector<std::string> expected;
  for (int i = 0; i < 19; ++i) {
    const int k = (i * 7) % 19;
    char id[8];
    std::snprintf(id, sizeof id, "n%02d", k);
    unsent(bob.key(), id, kT0 - k);
    expected.push_back(id);
  }
  const size_t lookups = server.requests_of("lookup");
  const auto r = pass(kT0 + 1'000, Cause::Startup);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(ids(r), expected);
  EXPECT_EQ(server.requests_of("lookup"), lookups + 3);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bob_holds(), expected);
}

TEST_F(Resend, PeersComeInTheOrderOfTheirFirstLine) {
  // A peer nobody registered: its lookups fail, its lines are still picked and reported.
  const std::string other(64, bob.key() < std::string(64, '8') ? 'f' : '0');
  unsent(other, "o1", kT0);
  unsent(bob.key(), "b1", kT0 + 1);
  unsent(other, "o2", kT0 + 2);
  const auto r = pass(kT0 + 1'000, Cause::NetworkChange);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first.hex(), other);
  EXPECT_EQ(r[1].first, bob.self);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"o1", "o2", "b1"}));
  EXPECT_TRUE(r[0].second.problem.has_value());
  EXPECT_EQ(r[1].second.problem, std::nullopt);
  // A cause that serves one peer passes over the other's lines.
  EXPECT_EQ(ids(pass(kT0 + 20'000, Cause::CallStarted, nq::identity::Fingerprint::from_hex(other).value())),
            (std::vector<std::string>{"o1", "o2"}));
}

TEST_F(Resend, LinesThatCannotOrNeedNotGoAreNeverPicked) {
  unsent(bob.key(), "loc-bad", kT0, Kind::LOCATION, "north of here");
  unsent(bob.key(), "loc-ok", kT0 + 1, Kind::LOCATION, "51.5,-0.12");
  unsent(bob.key(), "sent", kT0 + 2, Kind::TEXT, "", Status::SENT);
  const auto r = pass(kT0 + 1'000, Cause::UserRetry);
  EXPECT_EQ(ids(r), std::vector<std::string>{"loc-ok"});
  EXPECT_EQ(status_at_ann("loc-bad"), Status::FAILED);
  EXPECT_TRUE(pass(kT0 + 100'000, Cause::UserRetry).empty());
  EXPECT_TRUE(pass(kT0 + 200'000, Cause::Tick).empty());
}

TEST_F(Resend, ALineInFlightIsNotSentASecondTime) {
  // Ann's own send hangs at the relay while a pass runs.
  server.fault("offer", {0, 1500ms, {}});
  std::jthread send([&] { (void)ann.conversations->send_text(bob.key(), "slow"); });
  std::string id;
  // A loaded machine may take a while to seal and post it.
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       id.empty() && std::chrono::steady_clock::now() < end;) {
    if (auto f = ann.messenger->in_flight(); !f.empty()) id = *f.begin();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(id.empty());
  server.clear_faults();
  EXPECT_TRUE(pass(ann.wall->load() + 60'000, Cause::UserRetry).empty());
  send.join();
  EXPECT_EQ(status_of_id(id), Status::SENT);
  EXPECT_EQ(bob_holds(), std::vector<std::string>{label(id)});
}

TEST_F(Resend, ASendAnswersItsLineAsStoredWhenTheReadReceiptCameFirst) {
  // Bob's read receipt is applied while Ann's post still hangs at the relay.
  server.fault("offer", {0, 1500ms, {}});
  std::optional<quindrel::conversations::SendOutcome> outcome;
  std::jthread send([&] {
    auto r = ann.conversations->send_text(bob.key(), "quick reader");
    if (r) outcome = std::move(*r);
  });
  std::string id;
  // A loaded machine may take a while to seal and post it.
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       id.empty() && std::chrono::steady_clock::now() < end;) {
    if (auto f = ann.messenger->in_flight(); !f.empty()) id = *f.begin();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(id.empty());
  auto read = ann.history()->mark_theirs_read(bob.key(), std::vector<std::string>{id});
  ASSERT_TRUE(read && read->size() == 1u);
  server.clear_faults();
  send.join();
  ASSERT_TRUE(outcome && outcome->lines.size() == 1u);
  EXPECT_EQ(outcome->lines[0].status, Status::READ);
  auto stored = ann.history()->line_in(bob.key(), id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, Status::READ);
}

// A line that went out and was lost on the way in (a kill of the receiver before it stored
// what its relay handed over) is sent again on the backoff; a receiver that holds it
// already answers the copy with its receipt. Either way the sender ends DELIVERED, the
// receiver shows the line once, and the repeats stop.
TEST_F(Resend, ASentLineWithNoReceiptIsRepeatedUntilTheReceiverAnswers) {
  const int64_t minute = 60'000;
  unsent(bob.key(), "lost", kT0, Kind::TEXT, "", Status::SENT);
  auto repeats_waiting = [&] {
    auto kinds = bob.collect_kinds();
    return std::count(kinds.begin(), kinds.end(), "txt");
  };
  // Steps of the clock from the line's time, and whether a pass there repeats it.
  const struct {
    int64_t at;
    bool repeated;
  } steps[] = {{1 * minute, false}, {2 * minute, true},  {3 * minute, false},
               {11 * minute, false}, {12 * minute, true}, {71 * minute, false},
               {72 * minute, true},  {400 * minute, false}, {432 * minute, true}};
  for (const auto& s : steps) {
    pass(kT0 + s.at, Cause::Tick);
    EXPECT_EQ(repeats_waiting(), s.repeated ? 1 : 0) << "at minute " << s.at / minute;
  }
  // An event pass for the one peer does not repeat.
  pass(kT0 + 700 * minute, Cause::HeardFrom);
  EXPECT_EQ(repeats_waiting(), 0);

  // The next repeat reaches Bob: stored and shown once, answered with its receipt.
  pass(kT0 + 800 * minute, Cause::Tick);
  const auto shown = bob.take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(bob_holds(), std::vector<std::string>{"lost"});
  (void)ann.take();
  EXPECT_EQ(status_at_ann("lost"), Status::DELIVERED);
  pass(kT0 + 2000 * minute, Cause::Tick);
  EXPECT_EQ(repeats_waiting(), 0) << "delivered: no more repeats";

  // Bob holds a line whose receipt never reached Ann: his answer to the copy mends it.
  unsent(bob.key(), "held", kT0 + 3000 * minute, Kind::TEXT, "", Status::SENT);
  pass(kT0 + 3003 * minute, Cause::Tick);
  EXPECT_EQ(bob.take().size(), 1u);
  (void)ann.collect();  // the receipt is lost on its way
  EXPECT_EQ(status_at_ann("held"), Status::SENT);
  pass(kT0 + 3013 * minute, Cause::Tick);
  for (const auto& change : bob.take())
    EXPECT_TRUE(change.changed.empty()) << "a known line is not shown again";
  EXPECT_EQ(bob_holds(), (std::vector<std::string>{"held", "lost"}));
  (void)ann.take();
  EXPECT_EQ(status_at_ann("held"), Status::DELIVERED);
}

// A repeat the relay refused (it was down, or restarting) is not counted as made: it waits
// for the next pass, not for the schedule's next step hours later.
TEST_F(Resend, ARepeatThatDidNotGoOutIsTriedAgainAtTheNextPass) {
  const int64_t minute = 60'000;
  unsent(bob.key(), "lost", kT0, Kind::TEXT, "", Status::SENT);
  auto repeats_waiting = [&] {
    auto kinds = bob.collect_kinds();
    return std::count(kinds.begin(), kinds.end(), "txt");
  };
  server.fault("offer", {500, {}, {}});
  pass(kT0 + 2 * minute, Cause::Tick);
  server.clear_faults();
  EXPECT_EQ(repeats_waiting(), 0);
  pass(kT0 + 2 * minute + 30'000, Cause::Tick);
  EXPECT_EQ(repeats_waiting(), 1);
  pass(kT0 + 3 * minute, Cause::Tick);
  EXPECT_EQ(repeats_waiting(), 0) << "made once: the next is at the schedule's next step";
}

TEST_F(Resend, AFailedBatchMarksAllItsLinesKeepsThemInTheClockAndTheNextBatchStillGoes) {
  for (int k = 0; k < 9; ++k) unsent(bob.key(), "f" + std::to_string(k), kT0 + k);
  // The first batch's first post is refused through its retries, which stops that batch;
  // the second goes.
  server.script("offer", {500, 500, 500});
  const auto r = pass(kT0 + 1'000, Cause::Startup);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].second.lines.size(), 9u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r[0].second.lines[i].status, Status::FAILED) << i;
  EXPECT_EQ(r[0].second.lines[8].status, Status::SENT);
  EXPECT_TRUE(r[0].second.problem.has_value());
  // Still in the clock: an event within 15 s passes them over, a later one takes them.
  EXPECT_TRUE(pass(kT0 + 10'000, Cause::HeardFrom).empty());
  EXPECT_EQ(ids(pass(kT0 + 16'000, Cause::HeardFrom)).size(), 8u);
  EXPECT_EQ(bob_holds().size(), 9u);
}

// The outgoing side as far as probes see it: fixed carried and stopped sets, a restage
// from a small payload, and the restaged ids.
class ProbeSide : public transfer_out::TransferOut {
 public:
  void answer(const nq::identity::Fingerprint&, const std::vector<incoming::Want>&) override {}
  std::expected<ChatLine, transfer_out::Refusal> send_transfer(const nq::identity::Fingerprint&,
                                                               std::vector<uint8_t>,
                                                               std::optional<std::string>, bool,
                                                               bool) override {
    return std::unexpected(transfer_out::Refusal{transfer_out::Failure::Store, "unused"});
  }
  std::optional<resume::Shown> shown_mine(const std::string&, const std::string&, bool) override {
    return std::nullopt;
  }
  std::set<std::string> carrying() const override { return carried; }
  std::set<std::string> stopped() const override { return stopped_ids; }
  std::optional<transfer_out::Staged> restage(const nq::identity::Fingerprint&,
                                              const std::string& id) override {
    restaged.push_back(label(id));
    if (id == hx("gone")) return std::nullopt;
    const std::vector<uint8_t> bytes(1'000, 7);
    return transfer_out::stage(id, false, bytes, {});
  }
  std::set<std::string> carried, stopped_ids;
  std::vector<std::string> restaged;
};

class Probe : public Resend {
 protected:
  void SetUp() override {
    Resend::SetUp();
    ann.messenger->set_transfer_out(side);
  }
  void photo(const std::string& id) {
    ChatLine l(hx(id), true, "photo", kT0);
    l.kind = Kind::IMAGE;
    l.status = Status::SENDING;
    l.progress = 0.0f;
    l.image = "/nowhere/" + id + ".jpg";
    auto r = ann.history()->record(bob.key(), l, false);
    ASSERT_TRUE(r && *r);
  }
  // The restaged ids of one pass, and what reached Bob: the announcements' ids with their
  // probe flag.
  std::vector<std::string> probe(int64_t at, Cause cause) {
    side->restaged.clear();
    ann.wall->store(at);
    ann.messenger->resume_transfers(
        resume::serves_one_peer(cause) ? std::optional(bob.self) : std::nullopt, cause);
    return side->restaged;
  }
  std::shared_ptr<ProbeSide> side = std::make_shared<ProbeSide>();
};

TEST_F(Probe, CarriedStoppedAndRecentlyProbedTransfersArePassedOver) {
  photo("p1");
  photo("carried");
  photo("stopped");
  side->carried = {hx("carried")};
  side->stopped_ids = {hx("stopped")};
  EXPECT_EQ(probe(kT0, Cause::Startup), std::vector<std::string>{"p1"});
  EXPECT_EQ(bob.collect_kinds(), std::vector<std::string>{"imeta"});

  struct Again {
    int64_t after;
    Cause cause;
    bool probed;
  };
  // Each row measured from a probe at 0 (the previous row's probe re-made when needed).
  const std::vector<Again> rows{{20'000, Cause::Startup, true},  {20'000, Cause::Tick, false},
                                {59'999, Cause::Tick, false},    {60'000, Cause::Tick, true},
                                {0, Cause::UserRetry, true},     {14'999, Cause::LanLinked, false},
                                {15'000, Cause::HeardFrom, true}};
  int64_t at = kT0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.after);
    at += 1'000'000;
    ASSERT_EQ(probe(at, Cause::UserRetry), std::vector<std::string>{"p1"});  // probed at 0
    EXPECT_EQ(probe(at + r.after, r.cause),
              r.probed ? std::vector<std::string>{"p1"} : std::vector<std::string>{});
  }
  (void)bob.collect();
}

TEST_F(Probe, TheProbeAsksForWhatIsMissingAndWakesThePeerOnlyForARetry) {
  photo("p1");
  EXPECT_EQ(probe(kT0, Cause::Startup).size(), 1u);
  EXPECT_EQ(probe(kT0 + 1, Cause::UserRetry).size(), 1u);
  std::vector<bool> quiet;
  for (const auto& r : server.requests())
    if (r.op == "offer") quiet.push_back(r.body.find("\"quiet\":true") != std::string::npos);
  EXPECT_EQ(quiet, (std::vector<bool>{true, false}));
  const auto staged = transfer_out::stage(hx("p1"), false, std::vector<uint8_t>(1'000, 7), {});
  ASSERT_TRUE(staged);
  const auto got = bob.collect();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& m : got) {
    const auto e = envelope::ChatEnvelope::decode(m.body.value_or(""));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, transfer_out::probe_of(staged->announcement));
    EXPECT_NE(*e, staged->announcement);
  }
}

TEST_F(Probe, ATransferThatCannotBeRebuiltCountsAsProbed) {
  photo("gone");
  EXPECT_EQ(probe(kT0, Cause::Startup), std::vector<std::string>{"gone"});
  EXPECT_EQ(server.requests_of("offer"), 0u);
  EXPECT_TRUE(probe(kT0 + 10'000, Cause::Startup).empty());
}

}  // namespace
}  // namespace quindrel::chat::messenger
