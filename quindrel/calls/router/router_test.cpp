/*
 * Plays scripted scenarios against a call router: a case is a list of steps, and one parameterised
 * test runs them in order on a fresh router. Small builder functions make the steps, and each
 * routed signal or claim carries its own wall-clock time, so no case has to sleep. Claims are
 * stored in the order they are made, and later steps refer to them by that index. Checked are the
 * outcome of every routed signal, what a claim's channel hands out, and the router's counts of
 * held signals and peers.
 */
#include "quindrel/calls/router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quindrel::calls::router {
namespace {

using T = SignalType;

constexpr const char* kUrl = "https://rv.test";
constexpr const char* kCall = "00112233aabbccdd";
constexpr const char* kOther = "99887766aabbccdd";

// A signal from `from` about `call` (nullptr: none), told apart by its one candidate text.
SignalMessage sig(T type, std::string from, const char* call, std::string tag = "-") {
  SignalMessage m(type, std::move(from));
  // Null leaves the field unset. The cases rely on that: a claim with an id refuses a signal that
  // has none, while a claim without an id takes it.
  if (call) m.call = call;
  m.candidates.push_back(std::move(tag));
  return m;
}

std::string name_of(const Routed& r) {
  // The order must match the alternatives of Routed, because index() picks the name: index 2 has
  // to be Offer. Reordering the variant shifts the expectations of the whole table.
  static const char* names[] = {"Delivered", "Held", "Offer", "Glare", "Withdrawn", "Ignored"};
  return names[r.index()];
}

// One step of a scenario on the router, at a wall-clock time in ms.
struct Step {
  // An op reads just the fields that concern it; the others keep their defaults and are ignored.
  enum Op { Route, Claim, Drop, DropReceiver, Got, Closed, HeldFrom, Peers, IsClaimed } op;
  SignalMessage message{T::Candidate, "a"};
  // Read by Route and Claim, and handed to the router as the current time.
  int64_t now = 0;
  // Taken off `now` to get the time of sending: an offer routed at 9000 with age 300 must report
  // 8700.
  int64_t age = 0;
  std::string expect;               // Route: the outcome's name
  std::optional<std::string> call;  // Claim
  size_t claim = 0;                 // Drop, Got, Closed: which claim (in order made)
  std::vector<std::string> tags;    // Got: the channel's signals, oldest first
  size_t count = 0;                 // HeldFrom, Peers; Closed and IsClaimed: 0 or 1
  // Read by Claim, HeldFrom and IsClaimed. Route takes the sender from the message instead.
  std::string peer = "a";
};

Step route(SignalMessage m, int64_t now, std::string expect, int64_t age = 0) {
  Step s{Step::Route};
  s.message = std::move(m);
  s.now = now;
  s.age = age;
  s.expect = std::move(expect);
  return s;
}
Step claim(const char* call, int64_t now, std::string peer = "a") {
  Step s{Step::Claim};
  if (call) s.call = call;
  s.now = now;
  s.peer = std::move(peer);
  return s;
}
Step got(size_t k, std::vector<std::string> tags) {
  Step s{Step::Got};
  s.claim = k;
  s.tags = std::move(tags);
  return s;
}
// Has its own builder because the step needs two different values, the claim's index and the
// expected flag, and of() would set both to the same number.
Step closed(size_t k, bool is_closed) {
  Step s{Step::Closed};
  s.claim = k;
  s.count = is_closed ? 1 : 0;
  return s;
}
// Writes n to both fields, since the ops built this way read only one of them: Drop takes it as a
// claim index, HeldFrom as an expected count.
Step of(Step::Op op, size_t n, std::string peer = "a") {
  Step s{op};
  s.claim = n;
  s.count = n;
  s.peer = std::move(peer);
  return s;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One signal each from n different peers, named from p<first> on: many_peers(63, 50'000, 1) yields
// p1 to p63.
std::vector<Step> many_peers(int n, int64_t now, int first = 0) {
  std::vector<Step> out;
  for (int i = first; i < first + n; ++i)
    out.push_back(route(sig(T::Candidate, "p" + std::to_string(i), kCall), now, "Held"));
  return out;
}
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In ages_at_the_claim the signals lie on both sides of two age limits. Of the cancels, 25 s and
// 20 s old at the claim, the older is dropped; of the candidates, 95 s, 90 s and 25 s old, only
// the first is. The survivors come out in order of arrival, not of sending.
std::vector<Case> cases() {
  std::vector<Case> c;
  // The signal from b lies among those from a to show that queues are kept per peer: a's claim
  // empties a's queue and leaves b's at 1.
  c.push_back({"held_then_claim_with_the_same_id_takes_them_oldest_first",
               {route(sig(T::Candidate, "a", kCall, "1"), 1000, "Held"),
                route(sig(T::Ringing, "a", kCall, "2"), 2000, "Held"),
                route(sig(T::Candidate, "b", kCall, "b"), 2000, "Held"), claim(kCall, 12'000),
                got(0, {"1", "2"}), of(Step::HeldFrom, 0), of(Step::HeldFrom, 1, "b")}});
  // The held signal is gone, not put back: HeldFrom is 0 although the channel received nothing.
  c.push_back({"claim_with_another_id_drops_the_held",
               {route(sig(T::Candidate, "a", kCall, "1"), 1000, "Held"), claim(kOther, 2000),
                got(0, {}), of(Step::HeldFrom, 0)}});
  c.push_back({"claim_without_id_takes_them_all",
               {route(sig(T::Candidate, "a", kCall, "1"), 1000, "Held"),
                route(sig(T::Candidate, "a", nullptr, "2"), 1000, "Held"),
                route(sig(T::Candidate, "a", kOther, "3"), 1000, "Held"), claim(nullptr, 2000),
                got(0, {"1", "2", "3"})}});
  // The cancel without an id is still reported as Withdrawn on arrival; it is the later claim with
  // an id that refuses it.
  c.push_back({"claim_with_id_drops_held_signals_without_one",
               {route(sig(T::Cancel, "a", nullptr, "forged"), 1000, "Withdrawn"),
                route(sig(T::Candidate, "a", kCall, "1"), 1000, "Held"), claim(kCall, 2000),
                got(0, {"1"})}});
  // Times are "now minus the reported age"; the claim comes at 100 s.
  c.push_back({"ages_at_the_claim",
               {route(sig(T::Cancel, "a", kCall, "cancel25"), 80'000, "Withdrawn", 5000),
                route(sig(T::Cancel, "a", kCall, "cancel20"), 80'000, "Withdrawn"),
                route(sig(T::Candidate, "a", kCall, "cand95"), 5000, "Held"),
                route(sig(T::Candidate, "a", kCall, "cand90"), 10'000, "Held"),
                route(sig(T::Candidate, "a", kCall, "cand25"), 80'000, "Held", 5000),
                claim(kCall, 100'000), got(0, {"cancel20", "cand90", "cand25"})}});
  // An offer starts the sender's queue afresh and is not queued itself, so the claim that follows
  // finds an empty channel.
  c.push_back(
      {"offer_discards_the_held_from_its_sender",
       {route(sig(T::Candidate, "a", kCall, "1"), 1000, "Held"),
        route(sig(T::Candidate, "b", kCall, "b"), 1000, "Held"),
        route(sig(T::Offer, "a", kCall, "offer"), 9000, "Offer", 300), of(Step::HeldFrom, 0),
        of(Step::HeldFrom, 1, "b"), claim(kCall, 9000), got(0, {})}});
  // The offer names another call, yet the claim on its sender alone makes it Glare. The claim's
  // channel stays open and gets nothing.
  c.push_back({"glare_keeps_the_claim_and_holds_nothing",
               {claim(kCall, 1000), route(sig(T::Offer, "a", kOther, "offer"), 2000, "Glare"),
                got(0, {}), closed(0, false), of(Step::IsClaimed, 1), of(Step::HeldFrom, 0)}});
  // The cancel is both reported and kept: HeldFrom counts 1, and the later claim receives "c". The
  // other three signals leave no trace.
  c.push_back({"unclaimed_cancel_is_withdrawn_and_held_decline_and_busy_ignored",
               {route(sig(T::Cancel, "a", kCall, "c"), 1000, "Withdrawn"),
                route(sig(T::Decline, "a", kCall, "d"), 1000, "Ignored"),
                route(sig(T::Busy, "a", kCall, "b"), 1000, "Ignored"),
                route(sig(T::Chat, "a", kCall, "chat"), 1000, "Ignored"), of(Step::HeldFrom, 1),
                claim(kCall, 2000), got(0, {"c"})}});
  c.push_back({"claimed_sender_gets_only_signals_of_its_call",
               {claim(kCall, 1000), route(sig(T::Ringing, "a", kCall, "1"), 1000, "Delivered"),
                route(sig(T::Ringing, "a", kOther, "x"), 1000, "Ignored"),
                route(sig(T::Ringing, "a", nullptr, "x"), 1000, "Ignored"),
                route(sig(T::Decline, "a", nullptr, "x"), 1000, "Ignored"),
                route(sig(T::Cancel, "a", nullptr, "x"), 1000, "Ignored"),
                route(sig(T::Chat, "a", kCall, "x"), 1000, "Ignored"),
                route(sig(T::Busy, "a", kCall, "2"), 1000, "Delivered"), got(0, {"1", "2"})}});
  c.push_back({"claim_without_id_gets_every_signal_of_its_peer",
               {claim(nullptr, 1000), route(sig(T::Ringing, "a", nullptr, "1"), 1000, "Delivered"),
                route(sig(T::Cancel, "a", kOther, "2"), 1000, "Delivered"), got(0, {"1", "2"})}});
  // Dropping the older handle must not release the peer, which by then belongs to the second
  // claim.
  c.push_back({"second_claim_closes_the_first_and_survives_its_drop",
               {claim(kCall, 1000), claim(kCall, 2000), closed(0, true), closed(1, false),
                of(Step::Drop, 0), of(Step::IsClaimed, 1),
                route(sig(T::Candidate, "a", kCall, "1"), 3000, "Delivered"), got(1, {"1"})}});
  c.push_back({"dropped_claim_releases_the_peer",
               {claim(kCall, 1000), of(Step::Drop, 0), of(Step::IsClaimed, 0),
                route(sig(T::Candidate, "a", kCall, "1"), 3000, "Held")}});
  // The handle still claims the peer but nobody reads the channel, so the signal is ignored
  // instead of being held for a later claim.
  c.push_back({"negotiation_gone_but_claim_kept_ignores",
               {claim(kCall, 1000), of(Step::DropReceiver, 0),
                route(sig(T::Candidate, "a", kCall, "1"), 3000, "Ignored")}});
  // The outcome says Held even for the peer that found no room; only the counts show that its
  // signal was not kept.
  c.push_back({"the_65th_peer_is_dropped",
               many_peers(64, 1000) +
                   std::vector<Step>{route(sig(T::Candidate, "late", kCall), 2000, "Held"),
                                     of(Step::HeldFrom, 0, "late"), of(Step::Peers, 64)}});
  // At 95 s the queue of p0 is 95 s old and makes way, while p1, at 45 s, stays. The total is
  // again 64: p1 to p63 and the late one.
  c.push_back({"the_65th_peer_is_held_once_an_old_queue_is_purged",
               many_peers(1, 0) + many_peers(63, 50'000, 1) +
                   std::vector<Step>{route(sig(T::Candidate, "late", kCall), 95'000, "Held"),
                                     of(Step::HeldFrom, 1, "late"), of(Step::HeldFrom, 0, "p0"),
                                     of(Step::HeldFrom, 1, "p1"), of(Step::Peers, 64)}});
  {
    std::vector<Step> s;
    // Sends 65 signals, tagged 0 to 64, into a queue that keeps 64, so tag 0 has to be the one
    // missing at the claim.
    for (int i = 0; i <= 64; ++i)
      s.push_back(route(sig(T::Candidate, "a", kCall, std::to_string(i)), 1000 + i, "Held"));
    s.push_back(of(Step::HeldFrom, 64));
    s.push_back(claim(kCall, 2000));
    std::vector<std::string> tags;
    for (int i = 1; i <= 64; ++i) tags.push_back(std::to_string(i));
    s.push_back(got(0, tags));
    c.push_back({"the_65th_message_from_one_peer_pushes_out_the_oldest", s});
  }
  return c;
}

class RouterTable : public ::testing::TestWithParam<Case> {};

TEST_P(RouterTable, Scenario) {
  auto router = CallRouter::make();
  // Optionals let a step destroy one handle or receiver in place without shifting the indices of
  // the others.
  std::vector<std::optional<ClaimHandle>> handles;
  std::vector<std::optional<SignalReceiver>> receivers;
  int n = 0;
  for (const Step& s : GetParam().steps) {
    // Adds the step's index to any failure below, as the expectations themselves do not tell which
    // step they belong to.
    SCOPED_TRACE("step " + std::to_string(n++));
    switch (s.op) {
      case Step::Route: {
        Routed r = router->route(s.message, kUrl, s.age, s.now);
        EXPECT_EQ(name_of(r), s.expect);
        // The payload is checked only when the outcome has one; a wrong kind of outcome has
        // already failed the name comparison above.
        if (auto* o = std::get_if<Offer>(&r)) {
          EXPECT_EQ(o->offer.endpoint_url, kUrl);
          EXPECT_EQ(o->offer.sent_ms, s.now - s.age);
          EXPECT_EQ(o->offer.message, s.message);
        }
        if (auto* w = std::get_if<Withdrawn>(&r)) {
          EXPECT_EQ(w->peer, s.message.from);
          EXPECT_EQ(w->call, s.message.call);
        }
        break;
      }
      case Step::Claim: {
        auto [h, rx] = router->claim(s.peer, s.call, s.now);
        handles.emplace_back(std::move(h));
        receivers.emplace_back(std::move(rx));
        break;
      }
      case Step::Drop:
        handles.at(s.claim).reset();
        break;
      case Step::DropReceiver:
        receivers.at(s.claim).reset();
        break;
      // Drains the channel, so a second Got on the same claim would see only what arrived in
      // between.
      case Step::Got: {
        std::vector<std::string> tags;
        while (auto m = receivers.at(s.claim)->try_receive()) tags.push_back(m->candidates.at(0));
        EXPECT_EQ(tags, s.tags);
        break;
      }
      case Step::Closed:
        EXPECT_EQ(receivers.at(s.claim)->closed(), s.count == 1);
        break;
      case Step::HeldFrom:
        EXPECT_EQ(router->held_from(s.peer), s.count);
        break;
      case Step::Peers:
        EXPECT_EQ(router->held_peers(), s.count);
        break;
      case Step::IsClaimed:
        EXPECT_EQ(router->claimed(s.peer), s.count == 1);
        break;
    }
  }
}

// The generator turns case names into test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RouterTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quindrel::calls::router
