/*
 * Runs whole negotiations between two installations and checks the route they select, the signals
 * they post and the failures they end with. A test dials from one side, takes the offer from the
 * other side's inbox loop, sends the accept itself in place of the call service, and then starts
 * the answering negotiation with that offer. Both results are awaited before the calls are
 * started, because a call comes out of a successful outcome. The failure cases need no answering
 * side, since they end before an offer is posted.
 */
#include "quindrel/calls/negotiation/negotiation.h"

#include <gtest/gtest.h>

#include "quindrel/calls/negotiation/negotiation_fixture.h"

namespace quindrel::calls::negotiation::testing {
namespace {

using K = CallFailure::Kind;

// Polls both calls together, so it holds only if they are Active in the same check.
bool became_active(nq::call::Call& a, nq::call::Call& b) {
  return eventually(
      [&] { return a.state() == nq::call::State::Active && b.state() == nq::call::State::Active; });
}

TEST_F(NegotiationTest, DialAndAnswerSelectAHostPairAndBothCallsBecomeActive) {
  Attempt dialling = dial(*alice_, *bob_);
  auto offer = bob_->next_offer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->message.call, kCall);
  EXPECT_EQ(offer->endpoint_url, server_->url());
  // The call service rings and the user answers.
  control(*bob_, *alice_, SignalType::Ringing);
  // Waiting for each report before sending the next signal fixes the order in which the dialler
  // sees them.
  ASSERT_TRUE(dialling.reported(Progress::Ringing));
  control(*bob_, *alice_, SignalType::Accept);
  ASSERT_TRUE(dialling.reported(Progress::Accepted));
  // Answering starts only after the accept has been seen, as it would when a user picks up.
  Attempt answering = answer(*bob_, offer->message);

  Outcome a = dialling.result(), b = answering.result();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  // A find result of 0 means the route text starts with "host"; a match further along would not
  // count.
  EXPECT_EQ(a->route.find("host"), 0u) << a->route;
  EXPECT_EQ(b->route.find("host"), 0u) << b->route;
  EXPECT_EQ(a->call_id, kCall);
  EXPECT_EQ(b->call_id, kCall);
  EXPECT_EQ(a->peer, bob_->fingerprint);
  EXPECT_EQ(b->peer, alice_->fingerprint);
  a->call->start();
  b->call->start();
  ASSERT_TRUE(became_active(*a->call, *b->call)) << a->call->error() << " / " << b->call->error();
  EXPECT_FALSE(a->call->verification_words().empty());
  EXPECT_EQ(a->call->verification_words(), b->call->verification_words());

  // The offer was posted loud with the call kind, every later signal quietly; the claims
  // are gone with their negotiations.
  for (const auto& p : posted()) {
    EXPECT_EQ(p.kind, "call");
    // One comparison covers both cases: an Offer must have quiet false, and every other type must
    // have it true.
    EXPECT_EQ(p.quiet, p.message.type != SignalType::Offer) << signal::wire(p.message.type);
    EXPECT_EQ(p.message.call, kCall);
  }
  EXPECT_EQ(posted_of(SignalType::Offer, alice_->link), 1u);
  EXPECT_EQ(posted_of(SignalType::Answer, bob_->link), 1u);
  // Each router is asked about the other side's link, since claims are keyed by the peer.
  EXPECT_FALSE(alice_->router->claimed(bob_->link));
  EXPECT_FALSE(bob_->router->claimed(alice_->link));
}

TEST_F(NegotiationTest, CandidatesSentBeforeTheAnswerWaitForItAndReachTheAgent) {
  // A relay gives the dialler candidates after the offer's own; they reach the answering
  // side while nobody has answered, so its router holds them for the claim.
  serve_coturn();
  Attempt dialling = dial(*alice_, *bob_);
  auto offer = bob_->next_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(dialling.reported(Progress::Calling));
  // Taken after Calling is reported, because the held count below must reach exactly this number;
  // a candidate posted later would break the equality.
  const size_t later = posted_of(SignalType::Candidate, alice_->link);
  ASSERT_GT(later, 0u);
  ASSERT_TRUE(eventually([&] { return bob_->router->held_from(alice_->link) == later; }));
  control(*bob_, *alice_, SignalType::Accept);
  Attempt answering = answer(*bob_, offer->message);
  Outcome a = dialling.result(), b = answering.result();
  ASSERT_TRUE(a && b);
  // The claim takes over the whole held queue and erases its entry, so nothing is left under the
  // dialler's link.
  EXPECT_EQ(bob_->router->held_from(alice_->link), 0u);
}

TEST_F(NegotiationTest, RelayOnlyGoesThroughCoturn) {
  serve_coturn();
  Attempt dialling = dial(*alice_, *bob_, kCall, true);
  auto offer = bob_->next_offer();
  ASSERT_TRUE(offer);
  // Checks the offer itself, since a host candidate in it would already reveal the caller's
  // address, whatever route is selected later.
  for (const auto& c : offer->message.candidates)
    EXPECT_NE(c.find("relay"), std::string::npos) << c;
  control(*bob_, *alice_, SignalType::Accept);
  Attempt answering = answer(*bob_, offer->message, true);
  Outcome a = dialling.result(), b = answering.result();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(a->route.find("relay"), 0u) << a->route;
  EXPECT_EQ(b->route.find("relay"), 0u) << b->route;
  a->call->start();
  b->call->start();
  ASSERT_TRUE(became_active(*a->call, *b->call));
}

TEST_F(NegotiationTest, NoRelayAndNoRoute) {
  // Set before the first dial, because the negotiator receives the timings when it is built;
  // gathering may then take 1,500 ms and not 4,000.
  timings_ = short_timings();
  // Relay only, and the relay the server names is not there.
  server_->clear_faults();
  server_->ice_answer(
      R"({"ice_servers":[{"urls":["turn:127.0.0.1:9?transport=udp"],"username":"u","credential":"c"}]})");
  {
    // The inner scope destroys this attempt before the network is changed for the next one.
    Attempt dialling = dial(*alice_, *bob_, kCall, true);
    Outcome r = dialling.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::NoRelay);
    EXPECT_EQ(r.error().display(), "no relay could be reached, and this call hides your address");
  }
  // No server list and no address of our own.
  server_->fault("ice", {500});
  // With the interface's addresses flushed and the server list failing, neither host nor relay
  // candidates can be gathered.
  nets_->a.run({"ip", "addr", "flush", "dev", "va"});
  {
    Attempt dialling = dial(*alice_, *bob_);
    Outcome r = dialling.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::NoRoute);
    EXPECT_EQ(r.error().display(), "no way out of this network could be found");
  }
  // Covers both attempts: a dial that fails while gathering must not make the peer ring.
  EXPECT_EQ(posted_of(SignalType::Offer, alice_->link), 0u);
}

}  // namespace
}  // namespace quindrel::calls::negotiation::testing
