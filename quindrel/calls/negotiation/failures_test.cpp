/*
 * Runs dials and answers between two installations, alice and bob, against a test rendezvous
 * server, and checks which failure each ends with and what was posted by then. A typical test
 * starts an Attempt, waits for a reported progress or a request count, then injects a fault, a
 * signal, a cancel or a step of the manual clock, and reads the outcome with result(). Waiting
 * first matters, because the negotiation takes its start time from the manual clock: an advance
 * made too early would shift the start instead of using up the deadline. The finished_within
 * checks wait in real time, so the loop gets to run while the manual clock stands still.
 */
#include <gtest/gtest.h>

#include "quindrel/calls/negotiation/negotiation.h"
#include "quindrel/calls/negotiation/negotiation_fixture.h"

namespace quindrel::calls::negotiation::testing {
namespace {

using K = CallFailure::Kind;

TEST_F(NegotiationTest, DirectoryFailuresEndTheDialBeforeAnythingIsPosted) {
  const std::string unreadable = "[1,2";
  // A well-formed key, so the lookup succeeds and the dial fails later, where place compares the
  // key's fingerprint with the one dialled.
  const std::string strangers_key =
      R"({"identity_key":")" + load_identity("identity_a.nqid").public_key() + R"("})";
  const struct {
    const char* name;
    int status;
    const std::string* body;
    K kind;
    std::string text;
  } cases[] = {
      {"not registered", 404, nullptr, K::NotRegistered, "they are not registered right now"},
      {"server error", 500, nullptr, K::Other, "the call server could not be reached"},
      {"unreadable", 0, &unreadable, K::Other, "the call server could not be reached"},
      {"another identity's key", 0, &strangers_key, K::WrongKey,
       "the directory returned a key that is not theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nq::testing::RendezvousServer::Fault f;
    f.status = c.status;
    if (c.body) f.body = *c.body;
    server_->fault("lookup", f);
    Attempt dialling = dial(*alice_, *bob_);  // alice's key is not bob's
    Outcome r = dialling.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().display(), c.text);
  }
  // Cancelled before it starts: not even the directory is asked.
  // (Cancelled before the task is spawned: a cancel after it could lose the race to the
  // lookup, which still carries the last fault.)
  const size_t lookups = server_->requests_of("lookup");
  Attempt dialling;
  // Put together by hand because dial() returns a task that is already running, and the cancel has
  // to be requested before place makes its first check.
  dialling.negotiator = negotiator(*alice_, false);
  dialling.cancel->cancel();
  dialling.task = rt_->spawn(dialling.negotiator->dial(bob_->fingerprint, kCall, std::nullopt,
                                                       dialling.cancel, dialling.on_progress()));
  Outcome r = dialling.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Canceled);
  EXPECT_LE(server_->requests_of("lookup"), lookups + 1);
  // None of the dials got as far as negotiate, which asks for the ICE servers before it posts a
  // signal, so both counts are still zero for the whole test.
  EXPECT_EQ(server_->requests_of("ice"), 0u);
  EXPECT_EQ(server_->requests_of("offer"), 0u);
}

// A relay restarted with its memory gone: the dial that finds the peer unknown there joins
// it again at once, so the peer's answer, when it is back, can find us.
TEST_F(NegotiationTest, ADialToAPeerTheRelayForgotJoinsTheRelayAgain) {
  // Without their inboxes, whose refused waits would join them again on their own.
  alice_->inbox.reset();
  bob_->inbox.reset();
  server_->forget();
  Outcome r = dial(*alice_, *bob_).result();
  ASSERT_FALSE(r);
  // Joining again brings back alice alone. The second lookup still gets 404 for bob, so the dial
  // ends here and no offer is made.
  EXPECT_EQ(r.error().kind, K::NotRegistered);
  EXPECT_TRUE(server_->registered(alice_->fingerprint.uri()));
  EXPECT_EQ(server_->requests_of("offer"), 0u);
}

TEST_F(NegotiationTest, AnUnreachableServerMeansOffline) {
  server_->close();
  Attempt dialling = dial(*alice_, *bob_);
  Outcome r = dialling.result();
  ASSERT_FALSE(r);
  // A lookup that reaches no server fails as Unreachable, which place maps to Offline; a server
  // that replies with 500 gives Other instead.
  EXPECT_EQ(r.error().kind, K::Offline);
  EXPECT_EQ(r.error().display(), "this computer is offline");
}

TEST_F(NegotiationTest, NobodyAnswersACancelIsTriedThreeTimes) {
  Attempt dialling = dial(*alice_, *bob_);
  ASSERT_TRUE(dialling.reported(Progress::Calling));
  ASSERT_TRUE(bob_->next_offer());
  // Calling is reported after the trickle job has ended, so no late candidate can use up a
  // scripted 500: the three go to the three attempts of the cancel.
  server_->script("offer", {500, 500, 500});
  const size_t before = server_->requests_of("offer");
  manual_.advance(30s);
  // The first post has failed once the negotiation sleeps on the timers. Advancing before it
  // sleeps would not count towards the pause.
  ASSERT_TRUE(manual_.wait_for_sleepers(1));
  EXPECT_EQ(server_->requests_of("offer"), before + 1);
  // The pause after the first failed post is 1 s, so at 999 ms there must be no second post; the
  // next millisecond brings it.
  manual_.advance(999ms);
  EXPECT_FALSE(dialling.finished_within(100ms));
  EXPECT_EQ(server_->requests_of("offer"), before + 1);
  manual_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return server_->requests_of("offer") == before + 2; }));
  ASSERT_TRUE(manual_.wait_for_sleepers(1));
  // The pause after the second failure is 2 s. The third failure is the last, so the outcome
  // follows with no further pause.
  manual_.advance(2s);
  Outcome r = dialling.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Other);
  EXPECT_EQ(r.error().display(), "their device could not be reached; it may be offline");
  EXPECT_EQ(server_->requests_of("offer"), before + 3);
  // Each attempt was the same loud cancel with its push word.
  const auto all = posted();
  size_t cancels = 0;
  for (const auto& p : all) {
    if (p.message.type != SignalType::Cancel) continue;
    ++cancels;
    EXPECT_FALSE(p.quiet);
    EXPECT_EQ(p.push, "cancel");
    EXPECT_EQ(p.message.call, kCall);
  }
  EXPECT_EQ(cancels, 3u);
}

TEST_F(NegotiationTest, RingingWithoutAcceptEndsAtTheRingLimit) {
  Attempt dialling = dial(*alice_, *bob_);
  ASSERT_TRUE(dialling.reported(Progress::Calling));
  control(*bob_, *alice_, SignalType::Ringing);
  ASSERT_TRUE(dialling.reported(Progress::Ringing));
  // Ringing moved the deadline from 30 s to 90 s, both counted from the start of the dial and not
  // from the ring. 89 s is well past the first and one second short of the second.
  manual_.advance(89s);
  EXPECT_FALSE(dialling.finished_within(600ms));
  manual_.advance(1s);
  Outcome r = dialling.result();
  ASSERT_FALSE(r);
  // Ringing counts as having heard from the peer but not as an answer, hence NoAnswer and not the
  // unreachable text.
  EXPECT_EQ(r.error().kind, K::NoAnswer);
  EXPECT_EQ(r.error().display(), "no answer");
  EXPECT_EQ(posted_of(SignalType::Cancel, alice_->link), 1u);
}

TEST_F(NegotiationTest, AcceptWithoutAPairEnds45SecondsAfterTheAccept) {
  Attempt dialling = dial(*alice_, *bob_);
  ASSERT_TRUE(dialling.reported(Progress::Calling));
  // Puts the accept at 10 s, which makes the deadline 10 + 45 = 55 s. Were it counted from the
  // start, the dial would already be over at 54 s, where it is expected to be still running.
  manual_.advance(10s);
  control(*bob_, *alice_, SignalType::Accept);
  ASSERT_TRUE(dialling.reported(Progress::Accepted));
  manual_.advance(44s);
  EXPECT_FALSE(dialling.finished_within(600ms));
  manual_.advance(1s);
  Outcome r = dialling.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::NoConnection);
  EXPECT_EQ(r.error().display(), "they answered, but no connection could be built");
}

TEST_F(NegotiationTest, TheAnsweringSideWhoseCallerIsGoneTimesOut) {
  Attempt dialling = dial(*alice_, *bob_);
  auto offer = bob_->next_offer();
  ASSERT_TRUE(offer);
  // Quiet, so that no cancel is posted to bob. A loud one could end his answer as Canceled before
  // the 30 s timeout that is tested here.
  dialling.cancel->cancel_quietly();
  ASSERT_FALSE(dialling.result());
  Attempt answering = answer(*bob_, offer->message);
  ASSERT_TRUE(answering.reported(Progress::Calling));
  manual_.advance(30s);
  Outcome r = answering.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Other);
  EXPECT_EQ(r.error().display(), "the caller could no longer be reached");
  // The answering side tells the caller too when its deadline passes; posted_of counts by the
  // sender's link.
  EXPECT_EQ(posted_of(SignalType::Cancel, bob_->link), 1u);
}

TEST_F(NegotiationTest, PeerSignalsEndTheDial) {
  // Signals read in one pass set flags, and the outcome is chosen afterwards: busy before cancel,
  // cancel before decline. So Decline followed by Cancel gives Canceled, although the decline came
  // first.
  const struct {
    const char* name;
    std::vector<SignalType> sent;
    K kind;
    const char* text;
  } cases[] = {
      {"busy and cancel in one pass",
       {SignalType::Busy, SignalType::Cancel},
       K::Busy,
       "they are on another call"},
      {"cancel and decline in one pass",
       {SignalType::Decline, SignalType::Cancel},
       K::Canceled,
       "the call was canceled"},
      {"decline", {SignalType::Decline}, K::Declined, "they declined the call"},
  };
  // A server that never answers keeps the agent gathering for a while after the claim;
  // what comes meanwhile waits in the claim's channel for the loop's first pass.
  server_->clear_faults();
  server_->ice_answer(R"({"ice_servers":[{"urls":["stun:127.0.0.1:9"]}]})");
  timings_.gather = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt dialling = dial(*alice_, *bob_);
    // Until the claim exists the router has no channel of this dial to deliver to, so routing
    // earlier would not test the loop.
    ASSERT_TRUE(eventually([&] { return alice_->router->claimed(bob_->link); }));
    // No progress yet means the agent is still gathering, so the signals below can queue up
    // together before the loop reads them.
    ASSERT_TRUE(dialling.silent());
    for (auto type : c.sent) {
      SignalMessage m(type, bob_->link);
      m.call = kCall;
      // Goes straight to the router, past sealing and the inbox, so that the signals of a case
      // arrive without a gap that could split them over two passes.
      EXPECT_TRUE(std::holds_alternative<router::Delivered>(
          alice_->router->route(std::move(m), server_->url(), 0, manual_.clock().wall_ms())));
    }
    Outcome r = dialling.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().display(), c.text);
  }
  // The peer ended it: no cancel goes back.
  EXPECT_EQ(posted_of(SignalType::Cancel, alice_->link), 0u);
}

TEST_F(NegotiationTest, ALocalCancelPostsOneCancelUnlessQuiet) {
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "loud");
    // The server's record grows over both rounds, so each round compares with its own starting
    // count.
    const size_t before = posted_of(SignalType::Cancel, alice_->link);
    Attempt dialling = dial(*alice_, *bob_);
    ASSERT_TRUE(dialling.reported(Progress::Calling));
    if (quiet)
      dialling.cancel->cancel_quietly();
    else
      dialling.cancel->cancel();
    Outcome r = dialling.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::Canceled);
    EXPECT_EQ(posted_of(SignalType::Cancel, alice_->link), before + (quiet ? 0 : 1));
  }
}

TEST_F(NegotiationTest, CancellingTheTaskCancelsTheDialAndTellsThePeer) {
  Attempt dialling = dial(*alice_, *bob_);
  ASSERT_TRUE(dialling.reported(Progress::Calling));
  // Stopping the task requests a loud cancel through the stop callback in dial. The job still runs
  // to its end, which is why there is an outcome to read and a cancel is posted.
  dialling.task.cancel();
  Outcome r = dialling.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Canceled);
  EXPECT_TRUE(dialling.cancel->requested());
  EXPECT_EQ(posted_of(SignalType::Cancel, alice_->link), 1u);
}

TEST_F(NegotiationTest, ACancelWhileGatheringAfterTheOfferSendsOneCancelAndNoMoreCandidates) {
  // A relay that gives candidates after the host one, and a server that never answers,
  // so gathering runs its whole time.
  serve_coturn();
  server_->ice_answer(R"({"ice_servers":[{"urls":["turn:127.0.0.1:)" +
                      std::to_string(coturn_->port) +
                      R"(?transport=udp"],"username":"alice","credential":"secret"},)"
                      R"({"urls":["stun:127.0.0.1:9"]}]})");
  timings_.gather = 3s;
  Attempt dialling = dial(*alice_, *bob_);
  ASSERT_TRUE(eventually([&] { return posted_of(SignalType::Offer, alice_->link) == 1; }));
  dialling.cancel->cancel();
  // The trickle job checks for a cancel before it posts each signal, so at most the one post
  // already under way can be added to this count.
  const size_t candidates = posted_of(SignalType::Candidate, alice_->link);
  Outcome r = dialling.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Canceled);
  // Calling is reported after gathering, and the cancel is noticed before that point.
  EXPECT_TRUE(dialling.silent());
  // Both the trickle job and the negotiation may want to send the cancel; the exchange in
  // take_cancel lets one of them through.
  EXPECT_EQ(posted_of(SignalType::Cancel, alice_->link), 1u);
  EXPECT_LE(posted_of(SignalType::Candidate, alice_->link), candidates + 1);
}

TEST_F(NegotiationTest, BadOffersAreRefusedBeforeAnyNetworkUse) {
  // Fills in the credentials and the call id, so that a case is refused for the one thing it gets
  // wrong. The cases follow the order of the checks in accept.
  auto offer_from = [](std::string from, std::optional<std::string> key, SignalType type) {
    SignalMessage m(type, std::move(from));
    m.key = std::move(key);
    m.ufrag = "u";
    m.pwd = "p";
    m.call = kCall;
    return m;
  };
  const struct {
    const char* name;
    SignalMessage offer;
    const char* text;
  } cases[] = {
      {"an answer", offer_from(alice_->link, alice_->key, SignalType::Answer),
       "that was not an offer"},
      {"no key", offer_from(alice_->link, std::nullopt, SignalType::Offer),
       "the offer carried no key"},
      {"no fingerprint", offer_from("nq://nobody", alice_->key, SignalType::Offer),
       "the offer named nobody"},
      {"someone else's key", offer_from(alice_->link, bob_->key, SignalType::Offer),
       "the offer's key does not match the identity it claims"},
  };
  auto n = negotiator(*bob_);
  for (const auto& c : cases) {
    Cancel cancel;
    // Called directly on the test's thread, without a task: these offers are refused before accept
    // reaches anything that blocks, and the empty progress callback is not used.
    Outcome r = n->accept(c.offer, cancel, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, K::BadOffer) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
  EXPECT_EQ(server_->requests_of("ice"), 0u);
  EXPECT_EQ(server_->requests_of("offer"), 0u);
  // A refused offer must not take over the peer's signals in the router, where they may belong to
  // another call.
  EXPECT_FALSE(bob_->router->claimed(alice_->link));
}

TEST_F(NegotiationTest, ForgedSignalsAndSignalsWithoutTheCallIdDoNotEndTheDial) {
  Attempt dialling = dial(*alice_, *bob_);
  ASSERT_TRUE(dialling.reported(Progress::Calling));
  // Anyone can seal to alice's published key and name bob, with bob's key, as the sender;
  // without bob's proof the inbox drops them before the router.
  for (auto type : {SignalType::Decline, SignalType::Cancel, SignalType::Busy}) {
    SignalMessage forged(type, bob_->link);
    forged.key = bob_->key;
    forged.call = kCall;
    auto sealed = nq::identity::seal(alice_->key, forged.encode());
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(bob_->client->send(alice_->link, bob_->link, *sealed, false, "call"));
  }
  // Waiting for the count shows that the three signals did arrive and were dropped, and were not
  // merely slow.
  ASSERT_TRUE(eventually([&] { return alice_->inbox->counts().unproven == 3; }));
  // Bob's own signals that do not repeat the call id are routed and ignored.
  for (auto type : {SignalType::Decline, SignalType::Cancel, SignalType::Busy})
    control(*bob_, *alice_, type, std::nullopt);
  ASSERT_TRUE(eventually([&] { return alice_->routed_as("Ignored") == 3; }));
  EXPECT_FALSE(dialling.finished_within(500ms));
  // Bob's own decline repeats the call id.
  control(*bob_, *alice_, SignalType::Decline);
  // The same signal type now ends the dial, which shows that it was listening all along and that
  // the call id made the difference.
  Outcome r = dialling.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Declined);
}

}  // namespace
}  // namespace quindrel::calls::negotiation::testing
