// DataPaths on real agents and the injected clock: what an offer holds, the opener's wait
// for the answer, the check deadlines, and two networks that meet only at a relay host.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "quindrel/chat/data_path/path_fixture.h"
#include "quindrel/chat/envelope/envelope.h"

namespace quindrel::chat::data_path::testing {
namespace {

namespace env = envelope;
using runtime::ManualTimers;

// A well-formed candidate on an address nobody holds. Checks against it get no reply, so a test
// that answers with it runs until the check deadline rather than ending early.
const char* const kUnreachable = "candidate:1 1 udp 2130706431 192.0.2.77 5000 typ host";

// One side's identity behind its lock.
struct Me {
  explicit Me(const char* file) : identity(identity_of(file)) {}
  // A mutex can be neither copied nor moved, so Own can only refer to this one. A Me must
  // therefore outlive the calls that were given its own().
  Own own() { return {mu, identity}; }
  std::mutex mu;
  nq::identity::Identity identity;
};

class PathsTest : public PathTest {
 protected:
  // Opens from A to B on a thread; the offer line lands in `offered`.
  std::future<Call> open(DataPaths& paths, bool in_call) {
    // The task uses `paths` by reference. Each test declares its future after the table and the
    // clock. The future's destructor waits for the task, so both are still there when the thread
    // ends.
    return std::async(std::launch::async, [this, &paths, in_call] {
      return paths.open(a.own(), b.identity.fingerprint(), kId, in_call, {stun()},
                        [this](const std::string& line) {
                          // The line is written while the opening is under way on its own thread
                          // and read by the test thread through offer(), so both sides take the
                          // lock.
                          std::lock_guard l(mu);
                          offered = line;
                          return true;
                        });
    });
  }
  // Empty until the callback has run, because an empty string is no frame, and also when the line
  // holds another kind of item.
  std::optional<env::DataOffer> offer() {
    std::lock_guard l(mu);
    auto e = env::ChatEnvelope::decode(offered);
    if (!e) return std::nullopt;
    if (auto* o = std::get_if<env::DataOffer>(&e->item)) return *o;
    return std::nullopt;
  }

  // Ids must be lowercase hex of at most 32 digits. With any other id the decoder would refuse the
  // line and offer() would stay empty.
  static constexpr const char* kId = "0000000000000c01";
  Me a{"identity_a.nqid"}, b{"identity_b.nqid"};
  std::mutex mu;
  std::string offered;
};

TEST_F(PathsTest, TheOpenerWaitsForTheAnswerEightSecondsInACallElseFortyFive) {
  for (const auto& [in_call, limit] : {std::pair{true, 8s}, std::pair{false, 45s}}) {
    SCOPED_TRACE(in_call ? "in a call" : "no call");
    // Each pass gets a new clock and table, so time advanced for the first limit cannot count
    // towards the second.
    ManualTimers timers;
    DataPaths paths(timers);
    auto opening = open(paths, in_call);
    // Time may move only once the opener sleeps on the clock; a deadline read after the advance
    // would be counted from the later time.
    ASSERT_TRUE(timers.wait_for_sleepers(1));
    const auto o = offer();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->id, kId);
    EXPECT_FALSE(o->candidates.empty());
    for (const auto& c : o->candidates) EXPECT_TRUE(keeps_candidate(c)) << c;
    EXPECT_EQ(type_of(o->candidates.front()), "host");
    // The limit is tried from both sides: at 7,999 ms of injected time the in-call opener must
    // still wait, and one more millisecond ends it. The wait_for calls use real time and just give
    // the thread a chance to act.
    timers.advance(limit - 1ms);
    EXPECT_EQ(opening.wait_for(300ms), std::future_status::timeout);
    timers.advance(1ms);
    EXPECT_FALSE(opening.get());
    EXPECT_EQ(paths.waiting(), 0u);
    // Too late: dropped.
    paths.on_answer(kId, {"u", "p", {kUnreachable}});
    EXPECT_EQ(paths.waiting(), 0u);
  }
}

TEST_F(PathsTest, ADeclineEndsTheWaitAtOnce) {
  ManualTimers timers;
  DataPaths paths(timers);
  auto opening = open(paths, false);
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  paths.on_decline("0000000000000c02");  // another id: nothing
  EXPECT_EQ(opening.wait_for(100ms), std::future_status::timeout);
  paths.on_decline(kId);
  // The clock is not advanced in this test, so the injected time limit cannot be what ended the
  // wait.
  EXPECT_EQ(opening.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(opening.get());
}

TEST_F(PathsTest, TheChecksStopAtEightSecondsInACallElseTwenty) {
  // With no call the 20 s here lie well below the 45 s wait for an answer, so an opening that ends
  // at 20 s was ended by the check deadline.
  for (const auto& [in_call, limit] : {std::pair{true, 8s}, std::pair{false, 20s}}) {
    SCOPED_TRACE(in_call ? "in a call" : "no call");
    ManualTimers timers;
    DataPaths paths(timers);
    auto opening = open(paths, in_call);
    ASSERT_TRUE(timers.wait_for_sleepers(1));
    // An answer whose only candidate nobody holds.
    paths.on_answer(kId, {"peerufrag", "peer-password-0123456789", {kUnreachable}});
    ASSERT_TRUE(eventually([&] { return paths.checking() == 1; }));  // its deadline read
    timers.advance(limit - 1ms);
    EXPECT_EQ(opening.wait_for(600ms), std::future_status::timeout);
    timers.advance(1ms);
    EXPECT_EQ(opening.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(opening.get());
    EXPECT_EQ(paths.waiting(), 0u);
  }
}

TEST_F(PathsTest, RelayCandidatesNeverEnterAnOffer) {
  // An agent told of coturn as a TURN server does gather a relay candidate...
  auto ice = nq::ice::Ice::create().value();
  ASSERT_TRUE(ice.set_servers("turn:" + std::string(kHost) + ":" + std::to_string(coturn_->port) +
                              "?transport=udp"));
  ASSERT_TRUE(ice.set_turn_credentials(coturn_->user, coturn_->password));
  auto lines = gather(ice, 4s);
  const auto all = ice.candidates();
  // Without a relay candidate in the raw list, the check that the offer lacks one would pass while
  // proving nothing.
  ASSERT_TRUE(std::any_of(all.begin(), all.end(),
                          [](const std::string& c) { return type_of(c) == "relay"; }));
  // ...which the offer leaves out; and a TURN entry never reaches our own agents.
  ASSERT_TRUE(lines);
  for (const auto& c : *lines) EXPECT_NE(type_of(c), "relay") << c;
  auto ours =
      agent({stun(), "turn:" + std::string(kHost) + ":" + std::to_string(coturn_->port)}, true);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(gather(*ours, 4s));
  // This looks at the agent's own candidates and not at the list gather() returns, so it shows
  // that the TURN entry was left unused, beyond being filtered out afterwards.
  for (const auto& c : ours->candidates()) EXPECT_NE(type_of(c), "relay") << c;
}

TEST_F(PathsTest, AHandshakeThatNeverEndsIsGivenUpAfterTenSeconds) {
  // Two agents joined by hand; only A builds a call, so its handshake is never answered.
  auto x = agent({stun()}, true), y = agent({stun()}, false);
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(gather(*x, 4s) && gather(*y, 4s));
  // Each agent gets the other's fragment, password and candidates, which is what an offer and an
  // answer would have carried.
  apply(*x, {y->local_ufrag(), y->local_password(), y->candidates()});
  apply(*y, {x->local_ufrag(), x->local_password(), x->candidates()});
  // At most 50 checks of 200 ms, so about 10 s of real time if each takes its full slice.
  auto run = [](nq::ice::Ice& ice) {
    for (int i = 0; i < 50 && !ice.connected(); ++i) (void)ice.check(200ms);
  };
  // Both agents have to run their checks at the same time, since each needs the other to reply.
  std::thread ty([&] { run(*y); });
  run(*x);
  ty.join();
  ASSERT_TRUE(x->connected());
  ManualTimers timers;
  // The call blocks until its handshake ends or is given up, so it runs on a thread while this one
  // moves the clock.
  auto making = std::async(std::launch::async, [&] {
    return established(a.own(), *x, true, b.identity.fingerprint(), timers);
  });
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  timers.advance(10s - 1ms);
  EXPECT_EQ(making.wait_for(300ms), std::future_status::timeout);
  timers.advance(1ms);
  EXPECT_EQ(making.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(making.get());
}

// Two networks that meet only at a relay host: neither side reaches the other, so both give
// up at the check deadline and leave their tables empty.
TEST(PathsApartTest, NetworksThatMeetOnlyAtARelayFailWithinTheCheckDeadline) {
  using Nets = nq::testing::NetworksThroughARelay;
  Nets nets;
  std::unique_ptr<nq::testing::Coturn> coturn;
  // A short-lived thread enters the relay's namespace to start coturn, leaving the test thread
  // where it was. The join makes `coturn` ready before its port is read.
  std::thread([&] {
    nq::testing::Inside in(nets.r);
    coturn = nq::testing::start_coturn({"127.0.0.1", Nets::kRelayA, Nets::kRelayB}, Nets::kRelayA);
  }).join();
  const std::string port = std::to_string(coturn->port);
  ManualTimers timers;
  DataPaths opener(timers), answerer(timers);
  Me a("identity_a.nqid"), b("identity_b.nqid");
  std::atomic<bool> answered{false};
  // Assigned on the opener's side from inside the offer callback. The test looks at it only after
  // opening.get(), by when the assignment is done. It is declared before `opening`, so it is
  // destroyed after it.
  std::future<void> answering;
  auto opening = std::async(std::launch::async, [&] {
    nq::testing::Inside in(nets.a);
    return opener.open(
        a.own(), b.identity.fingerprint(), "0000000000000d01", false,
        {"stun:" + std::string(Nets::kRelayA) + ":" + port}, [&](const std::string& line) {
          auto e = env::ChatEnvelope::decode(line);
          if (!e) return false;
          const auto o = std::get<env::DataOffer>(e->item);
          // The answer runs on a thread of its own so that the callback can return and the opener
          // can go on to wait for it. The offer is captured by value because it dies with the
          // callback.
          answering = std::async(std::launch::async, [&, o] {
            nq::testing::Inside in(nets.b);
            auto roads = roads::Roads::make();
            answerer.answer(
                b.own(), a.identity.fingerprint(), {o.id, o.ufrag, o.pwd, o.candidates}, false,
                {"stun:" + std::string(Nets::kRelayB) + ":" + port},
                [&](const std::string& reply) {
                  auto r = env::ChatEnvelope::decode(reply);
                  if (!r) return false;
                  const auto& d = std::get<env::DataAnswer>(r->item);
                  // The reply goes straight into the opener's table, standing in for the relay
                  // between the two installations.
                  opener.on_answer(d.id, {d.ufrag, d.pwd, d.candidates});
                  answered = true;
                  return true;
                },
                *roads, [](const std::vector<std::string>&) {});
          });
          return true;
        });
  });
  ASSERT_TRUE(eventually([&] { return answered.load(); }));
  // Both have read their deadlines.
  ASSERT_TRUE(eventually([&] { return opener.checking() == 1 && answerer.checking() == 1; }));
  EXPECT_EQ(answerer.answering(), 1u);
  // Both tables share one clock, so a single advance brings both sides to their deadline.
  timers.advance(20s - 1ms);
  EXPECT_EQ(opening.wait_for(600ms), std::future_status::timeout);
  timers.advance(1ms);
  EXPECT_EQ(opening.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(opening.get());
  ASSERT_EQ(answering.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(opener.waiting(), 0u);
  EXPECT_EQ(answerer.answering(), 0u);
}

}  // namespace
}  // namespace quindrel::chat::data_path::testing
