#include "quindrel/calls/service/calls.h"

#include <gtest/gtest.h>

#include "quindrel/calls/service/phones.h"

namespace quindrel::calls::service::testing {
namespace {

using chat::store::Direction;
using signal::SignalType;

TEST_F(PhonesTest, ACallFromDialToHangUp) {
  ASSERT_TRUE(a_->calls->dial(b_->inst.key()));
  ASSERT_TRUE(b_->reaches("ringing"));
  ASSERT_TRUE(eventually([&] {
    return a_->showed(CallView(CallView::Calling{b_->inst.key(), Progress::Ringing}).json());
  }));
  b_->calls->answer();
  EXPECT_EQ(b_->phase(), "connecting");
  ASSERT_TRUE(both_active()) << a_->calls->view().json() << " / " << b_->calls->view().json();
  const auto va = a_->calls->view();
  const int64_t since = va.get<CallView::Active>()->since_ms;
  EXPECT_EQ(a_->audio->starts(AudioStart::NewCall), 1);
  EXPECT_EQ(b_->audio->starts(AudioStart::NewCall), 1);
  EXPECT_EQ(a_->audio->starts(), 1);

  // The call is the road between them: a chat text goes over it, not the relay.
  auto way = a_->inst.messenger->roads().to(b_->inst.key());
  ASSERT_EQ(way.road, roads::Road::Call);
  const size_t posts = server_->requests_of("offer");
  auto sent = a_->inst.messenger->send_text_as(b_->inst.self, "over the call", false);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(server_->requests_of("offer"), posts);
  auto b_way = b_->inst.messenger->roads().to(a_->inst.key());
  ASSERT_EQ(b_way.road, roads::Road::Call);
  EXPECT_TRUE(eventually([&] { return b_way.call->next_text().has_value(); }));

  manual_->advance(5s);
  a_->calls->hangup();
  ASSERT_TRUE(ticking([&] { return a_->phase() == "ended" && b_->phase() == "ended"; }));
  EXPECT_EQ(a_->calls->view().json(), CallView(CallView::Ended{b_->inst.key(), "Call"}).json());
  EXPECT_EQ(b_->calls->view().json(), CallView(CallView::Ended{a_->inst.key(), "Call"}).json());
  EXPECT_EQ(a_->inst.messenger->roads().to(b_->inst.key()).road, roads::Road::Relay);
  ASSERT_TRUE(a_->records(1) && b_->records(1));
  ASSERT_TRUE(eventually([&] { return a_->call_log().size() == 1 && b_->call_log().size() == 1; }));
  const auto ra = a_->call_log()[0], rb = b_->call_log()[0];
  EXPECT_EQ(ra.direction, Direction::DIALED);
  EXPECT_EQ(rb.direction, Direction::RECEIVED);
  // Whole seconds from the start up to the end each side saw.
  for (const auto& r : {ra, rb}) {
    EXPECT_GE(r.duration, 5);
    EXPECT_LE(r.duration, (wall() - since) / 1000);
  }
  EXPECT_EQ(a_->line(0).line.text, "Call");
  EXPECT_FALSE(a_->line(0).missed);
}

}  // namespace
}  // namespace quindrel::calls::service::testing

namespace quindrel::calls::service::testing {
namespace {

bool same_texts(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The offer rules on an idle B with silenced unknowns, step by step: each step says what
// B shows, records and replies.
// With "always relay" on, the call goes through coturn.
TEST_F(PhonesTest, AlwaysRelayGoesThroughTheRelay) {
  serve_coturn();
  a_->calls->set_preferences(false, true);
  b_->calls->set_preferences(false, true);
  connect();
  for (Phone* p : {a_.get(), b_.get()}) {
    const auto route = p->calls->view().get<CallView::Active>()->route;
    EXPECT_EQ(route.find("relay"), 0u) << route;
  }
}

TEST_F(PhonesTest, OfferRules) {
  auto stranger = nq::identity::Identity::generate().value();
  auto blocked = nq::identity::Identity::generate().value();
  const std::string stranger_link = stranger.fingerprint().uri();
  ASSERT_TRUE(b_->inst.session->block(blocked.fingerprint().hex()));
  b_->calls->set_preferences(true, false);
  Calls& b = *b_->calls;
  const nq::identity::Identity& a_id = *a_->inst.identity;

  // No trace: a blocked sender; an offer that claims A's link with another key; a sender
  // that does not parse.
  b.offered(offer(blocked, blocked.fingerprint().uri()));
  b.offered(offer(stranger, a_->link));
  b.offered(offer(stranger, "nobody"));
  // Recorded without ringing or a reply: a stale offer, a silenced stranger.
  b.offered(offer(a_id, a_->link, "00000000000000c0", kStaleOfferMs + 1));
  b.offered(offer(stranger, stranger_link));
  ASSERT_TRUE(b_->records(2));
  EXPECT_EQ(b_->phase(), "idle");
  // At exactly the limit it rings, and B says so.
  b.offered(offer(a_id, a_->link, "00000000000000c1", kStaleOfferMs));
  EXPECT_EQ(b.view().json(), CallView(CallView::Ringing{a_->inst.key()}).json());
  ASSERT_TRUE(eventually([&] { return posted(SignalType::Ringing, *b_, *a_) == 1; }));
  // While it rings, another offer meets busy (before the silence rule), and the ring goes on.
  // Each sender already has a line this minute: these calls are folded into it, and a second
  // busy to the same sender within its period is held back.
  b.offered(offer(stranger, stranger_link));
  b.offered(offer(a_id, a_->link, "00000000000000c2"));
  b.offered(offer(stranger, stranger_link, "00000000000000c3"));
  ASSERT_TRUE(eventually([&] {
    return posted(SignalType::Busy, b_->link, stranger) == 1 &&
           posted(SignalType::Busy, *b_, *a_) == 1;
  }));
  EXPECT_EQ(b.folded_records(), 3u);
  EXPECT_EQ(b.held_busy_replies(), 1u);
  EXPECT_EQ(b_->phase(), "ringing");
  EXPECT_EQ(b.dial(a_->inst.key()).error(), DialRefused::InACall);
  // A cancel without the ringing offer's id, or with another one, leaves it ringing.
  b.withdrawn(a_->link, std::nullopt);
  b.withdrawn(a_->link, "00000000000000c2");
  b.withdrawn(stranger_link, "00000000000000c1");
  EXPECT_EQ(b_->phase(), "ringing");
  b.withdrawn(a_->link, "00000000000000c1");
  EXPECT_EQ(b_->phase(), "idle");
  EXPECT_EQ(b.folded_records(), 4u);
  // A minute on, the stranger's next call has a line of its own again.
  manual_->advance(kQuietRecordPeriod);
  b.offered(offer(stranger, stranger_link, "00000000000000c4"));
  ASSERT_TRUE(b_->records(3));

  EXPECT_TRUE(same_texts(b_->recorded(),
                         {"Missed call", "Missed call (silenced)", "Missed call (silenced)"}));
  std::lock_guard lock(b_->mu);
  for (const auto& l : b_->lines) {
    EXPECT_TRUE(l.missed) << l.line.text;
    EXPECT_NE(l.key, blocked.fingerprint().hex());
  }
  EXPECT_EQ(posted(SignalType::Ringing, *b_, *a_), 1u);
  EXPECT_EQ(posted(SignalType::Ringing, b_->link, stranger), 0u);
  EXPECT_EQ(posted(SignalType::Busy, b_->link, blocked), 0u);
}

// Anyone who knows both links can copy A's key from the directory and seal an offer "from A"
// to B. Without A's proof it is dropped before the router: no ring, no line, no reply.
TEST_F(PhonesTest, AForgedOfferNamingAContactLeavesNoTrace) {
  b_->calls->set_preferences(true, false);
  auto client = a_->inst.clients->get(*a_->inst.endpoints->current());
  ASSERT_TRUE(client);
  constexpr int kForged = 20;
  for (int i = 0; i < kForged; ++i) {
    signal::SignalMessage forged(SignalType::Offer, a_->link);
    forged.key = a_->public_key;
    forged.ufrag = "ufra", forged.pwd = "passwordpasswordpassword";
    forged.candidates = {"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host"};
    forged.call = "00000000000000f" + std::to_string(i % 10);
    auto sealed = nq::identity::seal(b_->public_key, forged.encode());
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(client->send(b_->link, a_->link, *sealed, false, "call"));
  }
  ASSERT_TRUE(eventually([&] { return b_->inbox->counts().unproven == kForged; }));
  EXPECT_EQ(b_->phase(), "idle");
  EXPECT_TRUE(b_->recorded().empty());
  EXPECT_EQ(posted(SignalType::Busy, *b_, *a_) + posted(SignalType::Ringing, *b_, *a_), 0u);
  EXPECT_TRUE(b_->shown().empty());

  // A's own call still rings at once.
  ASSERT_TRUE(a_->calls->dial(b_->inst.key()));
  ASSERT_TRUE(b_->reaches("ringing"));
  EXPECT_EQ(b_->inbox->counts().unproven, static_cast<uint64_t>(kForged));
}

TEST_F(PhonesTest, DialRefusalsComeInOrder) {
  auto stranger = nq::identity::Identity::generate().value();
  const std::string blocked = stranger.fingerprint().hex();
  ASSERT_TRUE(a_->inst.session->block(blocked));
  struct Case {
    std::string key;
    DialRefused refused;
  } cases[] = {
      {std::string(63, 'a'), DialRefused::NoSuchPerson},
      {std::string(64, 'g'), DialRefused::NoSuchPerson},
      {blocked, DialRefused::Blocked},  // blocked and not a contact
      {nq::identity::Identity::generate().value().fingerprint().hex(), DialRefused::NotAContact},
  };
  for (const auto& c : cases) {
    auto r = a_->calls->dial(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.refused) << c.key;
  }
  EXPECT_TRUE(a_->shown().empty());
  ASSERT_TRUE(a_->calls->dial(b_->inst.key()));
  EXPECT_EQ(a_->calls->dial(b_->inst.key()).error(), DialRefused::InACall);
  EXPECT_EQ(a_->phase(), "calling");
  ASSERT_TRUE(b_->reaches("ringing"));
  EXPECT_EQ(b_->calls->dial(a_->inst.key()).error(), DialRefused::InACall);
}

// Calls that never go live: what each side shows and records.
TEST_F(PhonesTest, DeclinedCall) {
  ASSERT_TRUE(a_->calls->dial(b_->inst.key()));
  ASSERT_TRUE(b_->reaches("ringing"));
  b_->calls->decline();
  EXPECT_EQ(b_->phase(), "idle");
  ASSERT_TRUE(a_->reaches("ended"));
  EXPECT_EQ(a_->calls->view().json(),
            CallView(CallView::Ended{b_->inst.key(), "Call declined"}).json());
  ASSERT_TRUE(a_->records(1) && b_->records(1));
  EXPECT_EQ(b_->recorded(), std::vector<std::string>{"Declined call"});
  EXPECT_FALSE(b_->line(0).missed);
  ASSERT_TRUE(eventually([&] { return b_->call_log().size() == 1; }));
  EXPECT_EQ(b_->call_log()[0].direction, Direction::MISSED);
  EXPECT_EQ(a_->recorded(), std::vector<std::string>{"Call declined"});
  // Nothing pending any more: a second decline or an answer does nothing.
  b_->calls->decline();
  b_->calls->answer();
  EXPECT_EQ(b_->phase(), "idle");
}

TEST_F(PhonesTest, UnansweredRingStopsAfterAMinute) {
  ASSERT_TRUE(a_->calls->dial(b_->inst.key()));
  ASSERT_TRUE(b_->reaches("ringing"));
  // The caller gives up on a peer that has not reacted within 30 s of the clock: it must have
  // heard the ringing before the clock jumps, as it would have long before in real time.
  ASSERT_TRUE(eventually([&] {
    return nlohmann::json::parse(a_->calls->view().json()).value("progress", "") == "ringing";
  })) << a_->calls->view().json();
  manual_->advance(kRingLimit - 1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b_->phase(), "ringing");
  manual_->advance(1ms);
  ASSERT_TRUE(b_->reaches("idle"));
  ASSERT_TRUE(b_->records(1));
  EXPECT_EQ(b_->recorded(), std::vector<std::string>{"Missed call"});
  EXPECT_TRUE(b_->line(0).missed);
}

TEST_F(PhonesTest, CallerCancelsWhileRinging) {
  ASSERT_TRUE(a_->calls->dial(b_->inst.key()));
  ASSERT_TRUE(b_->reaches("ringing"));
  a_->calls->hangup();
  ASSERT_TRUE(b_->reaches("idle"));
  ASSERT_TRUE(b_->records(1));
  EXPECT_EQ(b_->recorded(), std::vector<std::string>{"Missed call"});
  ASSERT_TRUE(a_->reaches("ended"));
  EXPECT_EQ(a_->calls->view().json(),
            CallView(CallView::Ended{b_->inst.key(), "Call canceled"}).json());
}

TEST_F(PhonesTest, CallerCancelsWhileTheOtherSideConnects) {
  ASSERT_TRUE(a_->calls->dial(b_->inst.key()));
  ASSERT_TRUE(b_->reaches("ringing"));
  b_->calls->answer();
  EXPECT_EQ(b_->phase(), "connecting");
  a_->calls->hangup();
  ASSERT_TRUE(b_->reaches("ended"));
  EXPECT_EQ(b_->calls->view().json(),
            CallView(CallView::Ended{a_->inst.key(), "Missed call"}).json());
  ASSERT_TRUE(b_->records(1));
  EXPECT_TRUE(b_->line(0).missed);
  EXPECT_EQ(b_->line(0).line.text, "Missed call");
  EXPECT_EQ(b_->inst.history()->unread(a_->inst.key()).value(), 1u);
}

}  // namespace
}  // namespace quindrel::calls::service::testing

namespace quindrel::calls::service::testing {
namespace {

TEST_F(PhonesTest, GlareEndsInOneCallWithBothSidesAsDialler) {
  ASSERT_TRUE(a_->calls->dial(b_->inst.key()));
  ASSERT_TRUE(b_->calls->dial(a_->inst.key()));
  ASSERT_TRUE(both_active()) << a_->calls->view().json() << " / " << b_->calls->view().json();
  a_->calls->hangup();
  ASSERT_TRUE(ticking([&] { return a_->phase() == "ended" && b_->phase() == "ended"; }));
  ASSERT_TRUE(eventually([&] { return a_->call_log().size() == 1 && b_->call_log().size() == 1; }));
  EXPECT_EQ(a_->call_log()[0].direction, Direction::DIALED);
  EXPECT_EQ(b_->call_log()[0].direction, Direction::DIALED);
  // The side whose link sorts lower answered quietly: no cancel went out, and the accept
  // came from it alone.
  EXPECT_EQ(posted(SignalType::Cancel, *a_, *b_) + posted(SignalType::Cancel, *b_, *a_), 0u);
  Phone& first = a_->link < b_->link ? *a_ : *b_;
  Phone& second = &first == a_.get() ? *b_ : *a_;
  EXPECT_GE(posted(SignalType::Accept, first, second), 1u);
  EXPECT_EQ(posted(SignalType::Accept, second, first), 0u);
}

// The audio check every 2 s: a capture that stops feeding is restarted after two unchanged
// checks and shows "nothing leaving" until packets flow again.
TEST_F(PhonesTest, StalledCaptureRestartsTheAudio) {
  connect();
  auto problem = [&] { return a_->calls->view().get<CallView::Active>()->audio_problem; };
  a_->audio->feed(false);
  ASSERT_TRUE(ticking([&] { return problem() == kNothingLeaving; }, 4 * kAudioEvery));
  EXPECT_GE(a_->audio->starts(AudioStart::Restart), 1);
  EXPECT_EQ(b_->audio->starts(AudioStart::Restart), 0);
  a_->audio->feed(true);
  ASSERT_TRUE(ticking([&] { return problem().empty(); }, 4 * kAudioEvery));
  EXPECT_EQ(a_->phase(), "active");
}

TEST_F(PhonesTest, AFailingAudioStartIsShownAndRetriedEveryTwoSeconds) {
  a_->audio->failing = true;
  connect();
  auto problem = [&] { return a_->calls->view().get<CallView::Active>()->audio_problem; };
  EXPECT_EQ(problem(), RecordingAudio::kProblem);
  const int before = a_->audio->starts(AudioStart::Restart);
  for (int i = 0; i < 2 * kAudioEvery; ++i) tick();
  EXPECT_EQ(a_->audio->starts(AudioStart::Restart), before + 2);
  EXPECT_EQ(problem(), RecordingAudio::kProblem);
  a_->audio->failing = false;
  ASSERT_TRUE(ticking([&] { return problem().empty(); }, kAudioEvery + 1));
  EXPECT_EQ(a_->audio->starts(AudioStart::Restart), before + 3);
  // Started once it worked: no more restarts. Two checks without a packet sent between them
  // restart a stalled capture, and the feeder's 20 ms are real time: each check's ticks wait
  // until some left, as a loaded machine may run the feeder late.
  auto sent = [&] { return a_->road(b_->inst.key())->call().counters().sent; };
  for (int check = 0; check < 2; ++check) {
    const uint32_t was = sent();
    ASSERT_TRUE(eventually([&] { return sent() > was; }));
    for (int i = 0; i < kAudioEvery; ++i) tick();
  }
  EXPECT_EQ(a_->audio->starts(AudioStart::Restart), before + 3);
}

// The dialler's native call drops while B cannot be reached: three redials 0, 3 and 6 s
// apart, then the call ends as dropped, recorded up to the drop.
TEST_F(PhonesTest, TheDiallerRedialsThreeTimesThenGivesUp) {
  connect();
  const int64_t since = a_->calls->view().get<CallView::Active>()->since_ms;
  server_->fault("lookup", {404});
  manual_->advance(4s);
  const int64_t dropped = wall();
  a_->road(b_->inst.key())->call().abandon();
  auto reconnecting = [&](uint32_t attempt) {
    return CallView(CallView::Reconnecting{b_->inst.key(), attempt, 3, false}).json();
  };
  ASSERT_TRUE(ticking([&] { return a_->showed(reconnecting(1)); }, 8));
  // Between the monitor's tick and the failing lookup nothing moves the clock.
  std::this_thread::sleep_for(200ms);
  manual_->advance(2900ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(a_->showed(reconnecting(2)));
  manual_->advance(100ms);
  ASSERT_TRUE(eventually([&] { return a_->showed(reconnecting(2)); }, 2s) ||
              ticking([&] { return a_->showed(reconnecting(2)); }));
  std::this_thread::sleep_for(200ms);
  manual_->advance(6s);
  // On a loaded machine the redial may reach its wait only after that advance: tick on.
  ASSERT_TRUE(ticking([&] { return a_->showed(reconnecting(3)); }));
  ASSERT_TRUE(a_->reaches("ended"));
  EXPECT_EQ(a_->calls->view().json(),
            CallView(CallView::Ended{b_->inst.key(), "Call dropped"}).json());
  ASSERT_TRUE(eventually([&] { return a_->call_log().size() == 1; }));
  // Up to the drop (a tick or two later), not up to the give-up 9 s later.
  EXPECT_NEAR(a_->call_log()[0].duration, (dropped - since) / 1000, 1);
  EXPECT_EQ(a_->audio->starts(), 1);
}

// The answering side of a drop waits for the redial, a minute at most; a hang-up ends the
// wait at once.
TEST_F(PhonesTest, TheWaitingSideEndsAfterAMinuteOrOnHangUp) {
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hang-up" : "a minute");
    if (hang_up) {
      TearDown();
      SetUp();
    }
    connect();
    server_->fault("lookup", {404});  // A cannot redial
    b_->road(a_->inst.key())->call().abandon();
    const auto waiting = CallView(CallView::Reconnecting{a_->inst.key(), 0, 3, false}).json();
    ASSERT_TRUE(ticking([&] { return b_->calls->view().json() == waiting; }, 8));
    if (hang_up) {
      b_->calls->hangup();
    } else {
      manual_->advance(kAwaitRedial - 1ms);
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(b_->calls->view().json(), waiting);
      manual_->advance(1ms);
    }
    ASSERT_TRUE(b_->reaches("ended"));
    EXPECT_EQ(b_->calls->view().json(),
              CallView(CallView::Ended{a_->inst.key(), "Call dropped"}).json());
    ASSERT_TRUE(eventually([&] { return b_->call_log().size() == 1; }));
    EXPECT_EQ(b_->call_log()[0].direction, Direction::RECEIVED);
  }
}

}  // namespace
}  // namespace quindrel::calls::service::testing

namespace quindrel::calls::service::testing {
namespace {

// B's address changes under an active call: B redials with moved set, A answers the resume
// offer without ringing, and the call is active again with its old start.
TEST_F(PhonesTest, AMovedNetworkIsRedialledAndTheCallKeepsItsStart) {
  connect();
  const int64_t since_a = a_->calls->view().get<CallView::Active>()->since_ms;
  const int64_t since_b = b_->calls->view().get<CallView::Active>()->since_ms;
  auto* old_a = a_->road(b_->inst.key());
  // The watch reads the first address, then sleeps its period.
  const size_t asleep = manual_->sleeping();
  b_->calls->watch_network();
  ASSERT_TRUE(manual_->wait_for_sleepers(asleep + 1));
  nets_->a.run({"ip", "addr", "add", "192.0.2.11/24", "dev", "va"});
  nets_->a.run({"ip", "route", "replace", "192.0.2.0/24", "dev", "va", "src", "192.0.2.11"});
  manual_->advance(kWatchPeriod);
  const auto redialling =
      CallView(CallView::Reconnecting{a_->inst.key(), 1, 3, true}).json();
  ASSERT_TRUE(ticking([&] { return b_->showed(redialling); }, 8));
  ASSERT_TRUE(eventually([&] {
    auto* road = a_->road(b_->inst.key());
    return road && road != old_a;
  })) << a_->calls->view().json() << " / " << b_->calls->view().json();
  ASSERT_TRUE(both_active()) << a_->calls->view().json() << " / " << b_->calls->view().json();
  EXPECT_EQ(a_->calls->view().get<CallView::Active>()->since_ms, since_a);
  EXPECT_EQ(b_->calls->view().get<CallView::Active>()->since_ms, since_b);
  EXPECT_TRUE(a_->showed(CallView(CallView::Connecting{b_->inst.key()}).json()));
  EXPECT_EQ(posted(SignalType::Ringing, *a_, *b_), 0u);
  EXPECT_EQ(a_->audio->starts(AudioStart::Resumed), 1);
  EXPECT_EQ(b_->audio->starts(AudioStart::Resumed), 1);
  EXPECT_TRUE(a_->recorded().empty());

  // One call in the log on each side, from the first start.
  b_->calls->hangup();
  ASSERT_TRUE(ticking([&] { return a_->phase() == "ended" && b_->phase() == "ended"; }));
  ASSERT_TRUE(eventually([&] { return a_->call_log().size() == 1 && b_->call_log().size() == 1; }));
  // The call line is recorded just after the log entry is written.
  EXPECT_TRUE(eventually([&] { return a_->recorded() == std::vector<std::string>{"Call"}; }))
      << ::testing::PrintToString(a_->recorded());

  EXPECT_GE(a_->call_log()[0].duration, (wall() - since_a) / 1000 - 1);
}

// A reply goes out only over the endpoint's own client, with its pin.
TEST_F(PhonesTest, AReplyWithoutAPinnedClientSendsNothing) {
  const nq::identity::Identity& a_id = *a_->inst.identity;
  b_->calls->offered(offer(a_id, a_->link, "00000000000000c1"));
  ASSERT_TRUE(eventually([&] { return posted(SignalType::Ringing, *b_, *a_) == 1; }));
  b_->calls->decline();
  ASSERT_TRUE(eventually([&] { return posted(SignalType::Decline, *b_, *a_) == 1; }));

  // A service whose endpoint list does not know the server the offer came through.
  nq::testing::TempDir dir;
  auto unknown = b_->make_calls(
      endpoints::Endpoints::open_with(dir.path(), endpoints::SystemClock::make(),
                                      {server_->fleet_key(), {}}));
  unknown->offered(offer(a_id, a_->link, "00000000000000c2"));
  EXPECT_EQ(unknown->view().name(), "ringing");
  unknown->decline();
  ASSERT_TRUE(b_->records(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(posted(SignalType::Ringing, *b_, *a_), 1u);
  EXPECT_EQ(posted(SignalType::Decline, *b_, *a_), 1u);
}

}  // namespace
}  // namespace quindrel::calls::service::testing

namespace quindrel::calls::service::testing {
namespace {

// Commands, router outcomes, the monitor's clock and the network watch all at once: nothing
// breaks, and the last view the callback saw is the view the service holds.
TEST_F(PhonesTest, DrivenFromManyThreadsAtOnce) {
  connect();
  a_->calls->watch_network();
  b_->calls->watch_network();
  auto stranger = nq::identity::Identity::generate().value();
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      (void)a_->calls->dial(b_->inst.key());
      a_->calls->answer();
      a_->calls->decline();
      a_->calls->hangup();
      std::this_thread::sleep_for(10ms);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      const std::string call = "00000000000000" + std::to_string(10 + i % 90);
      a_->calls->offered(offer(stranger, stranger.fingerprint().uri(), call));
      a_->calls->withdrawn(stranger.fingerprint().uri(), call);
      a_->calls->glare(offer(*b_->inst.identity, b_->link, call));
      // Each ring or busy posts a reply: the test server must keep up.
      std::this_thread::sleep_for(15ms);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      manual_->advance(kMonitorTick);
      (void)a_->calls->view();
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  threads.clear();
  // Quiet again: end whatever is going on, on both sides (a set-up still posting its
  // candidates ends once they are out).
  ASSERT_TRUE(ticking([&] {
    for (Phone* p : {a_.get(), b_.get()}) {
      const auto v = p->calls->view();
      if (v.is<CallView::Idle>() || v.is<CallView::Ended>()) continue;
      if (v.is<CallView::Ringing>()) p->calls->decline();
      p->calls->hangup();
      return false;
    }
    return true;
  }, 1500)) << a_->calls->view().json() << " / " << b_->calls->view().json() << [&] {
    std::string out;
    auto v = a_->shown();
    for (size_t i = v.size() > 12 ? v.size() - 12 : 0; i < v.size(); ++i) out += "\n" + v[i];
    return out;
  }();
  for (Phone* p : {a_.get(), b_.get()}) EXPECT_EQ(p->shown().back(), p->calls->view().json());
}

}  // namespace
}  // namespace quindrel::calls::service::testing
