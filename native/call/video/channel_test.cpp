/*
 * Exercises a video channel from both ends, first with plain packets under a fake clock, then
 * through sealed packets on a lossy link. The early tests join two channels with a perfect link,
 * or inject hand-made control messages with chosen packet counters, and check share negotiation,
 * repeats, rate changes and pacing. The later ones simulate 20 seconds of a two-way call, one pass
 * per millisecond, and compare the frames shown with those submitted. Time moves only when a test
 * advances the clock or passes a later time, and the random generators have fixed seeds, so runs
 * are repeatable.
 */
#include "native/call/video/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "native/crypto/session.h"
#include "tests/support/fake_clock.h"

namespace nq::call::video {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using net::PacketType;

struct Packet {
  PacketType type;
  Bytes payload;
};

// One end of a call's video: the channel and the three flags its application sets.
struct End {
  VideoChannel ch;
  bool capable = true, allowed = true, camera = false;
  uint32_t counter = 0;  // the peer's view of our child session's packet counter

  // Plays the media loop for one pass: update must come first, because it turns the three flags
  // into messages that next_outbound then hands out. The packets are only collected; nothing
  // reaches the other end until deliver is called.
  std::vector<Packet> pass(uint64_t now) {
    ch.update(now, capable, allowed, camera);
    std::vector<Packet> out;
    for (size_t i = 0; i < kMaxPacketsPerPass; ++i) {
      uint8_t buf[kMaxPacketBytes];
      PacketType type;
      size_t n;
      if (!ch.next_outbound(now, type, buf, sizeof buf, n)) break;
      // A payload must leave room for what sealing adds, so that the sealed packet still fits
      // kMaxPacketBytes.
      EXPECT_LE(n, kMaxPacketBytes - kSealOverhead);
      out.push_back({type, Bytes(buf, buf + n)});
    }
    return out;
  }
};

// Encodes one message; a length of 0 means encode refused it, which fails the test.
Bytes control(const Control& c) {
  uint8_t b[256];
  const size_t n = c.encode(b, sizeof b);
  EXPECT_GT(n, 0u);
  return Bytes(b, b + n);
}

Control message(ControlKind kind, uint32_t id = 0) {
  Control c;
  c.kind = kind;
  c.id = id;
  return c;
}

// Decodes the control messages in the order they were written, so back() is the last one of the
// pass. One that doesn't decode fails the test.
std::vector<Control> controls(const std::vector<Packet>& ps) {
  std::vector<Control> out;
  for (const Packet& p : ps) {
    if (p.type != PacketType::VideoControl) continue;
    Control c;
    EXPECT_TRUE(Control::decode(p.payload.data(), p.payload.size(), c));
    out.push_back(c);
  }
  return out;
}

size_t count_kind(const std::vector<Packet>& ps, ControlKind kind) {
  size_t n = 0;
  for (const Control& c : controls(ps)) n += c.kind == kind;
  return n;
}

size_t count_fragments(const std::vector<Packet>& ps) {
  return std::count_if(ps.begin(), ps.end(),
                       [](const Packet& p) { return p.type == PacketType::VideoFragment; });
}

// The counter belongs to the sending end and grows across both packet types, starting at 1, as the
// child session's counter would.
void deliver(End& to, End& from, const std::vector<Packet>& ps, uint64_t now) {
  for (const Packet& p : ps)
    to.ch.on_packet(p.type, ++from.counter, p.payload.data(), p.payload.size(), now);
}

// Hands over a message that the peer's channel never wrote. The caller picks the counter: to be
// taken as newer it must lie ahead of those already delivered.
void inject(End& to, const Control& c, uint32_t counter, uint64_t now) {
  const Bytes b = control(c);
  to.ch.on_packet(PacketType::VideoControl, counter, b.data(), b.size(), now);
}

// Two ends joined by a perfect link; every pass moves what each side wrote.
struct Pair {
  nq::testing::FakeClock clock;
  End a, b;
  // Each holds the latest pass only; run overwrites them every millisecond.
  std::vector<Packet> last_a, last_b;

  uint64_t now() const { return clock_ms(clock); }
  // Both ends write before either hears the other, so an answer to something delivered here goes
  // out in the next pass at the earliest. The step-by-step expectations below depend on this.
  void pass() {
    last_a = a.pass(now());
    last_b = b.pass(now());
    deliver(b, a, last_a, now());
    deliver(a, b, last_b, now());
  }
  // Passes at each millisecond from now up to, but not including, now + d: run(3ms) makes three
  // passes and leaves the clock at a time not yet passed.
  void run(std::chrono::milliseconds d) {
    for (auto end = clock.now() + d; clock.now() < end; clock.advance(1ms)) pass();
  }
  // Runs until the end's channel offers the peer's request to its user.
  void until_asked(End& e) {
    // Gives up after 100 passes. The assertion below then returns from this helper only, and the
    // calling test goes on.
    for (int i = 0; i < 100 && e.ch.peer_share() != PeerShare::Asked; ++i) {
      pass();
      clock.advance(1ms);
    }
    ASSERT_EQ(e.ch.peer_share(), PeerShare::Asked);
  }
};

TEST(VideoChannel, OneCameraAskedAcceptedThenKeyFrameFirst) {
  Pair p;
  p.a.camera = true;
  p.pass();
  // Each side's first State goes out at once, and the first one heard is answered.
  EXPECT_EQ(count_kind(p.last_a, ControlKind::State), 1u);
  EXPECT_EQ(count_kind(p.last_b, ControlKind::State), 1u);
  // B has its camera off and reports 11, A has its camera on and reports 15, so the camera
  // accounts for 4.
  EXPECT_EQ(p.a.ch.peer_flags(), 11);
  EXPECT_EQ(p.b.ch.peer_flags(), 15);
  p.clock.advance(1ms);
  p.pass();
  EXPECT_EQ(count_kind(p.last_a, ControlKind::ShareRequest), 1u);
  EXPECT_EQ(controls(p.last_a).back().id, 1u);
  EXPECT_EQ(p.b.ch.peer_share(), PeerShare::Asked);
  EXPECT_EQ(p.a.ch.own_share(), OwnShare::Requested);
  p.clock.advance(1ms);
  p.pass();
  EXPECT_EQ(count_kind(p.last_b, ControlKind::Ack), 1u);
  EXPECT_EQ(p.a.ch.own_share(), OwnShare::Acknowledged);

  p.run(300ms);  // the user thinks; an acknowledged request is not repeated
  EXPECT_EQ(p.b.ch.peer_share(), PeerShare::Asked);
  EXPECT_FALSE(p.a.ch.active());

  ASSERT_TRUE(p.b.ch.answer_share(true, p.now()));
  // The first answer settled the request, so a second one finds none waiting.
  EXPECT_FALSE(p.b.ch.answer_share(true, p.now()));
  p.pass();
  EXPECT_EQ(count_kind(p.last_b, ControlKind::ShareAnswer), 1u);
  EXPECT_EQ(p.a.ch.own_share(), OwnShare::Accepted);
  // The answer arrived after A's update had already run in this pass; the sender starts with the
  // next update.
  EXPECT_FALSE(p.a.ch.active());
  p.clock.advance(1ms);
  p.pass();
  ASSERT_TRUE(p.a.ch.active());
  EXPECT_FALSE(p.b.ch.active());
  EXPECT_EQ(p.a.ch.target_bps(), kStartBps);

  // Nothing flows until the encoder makes the key frame it is asked for.
  EXPECT_FALSE(p.a.ch.submit_frame(Bytes(100, 1), false, 0, 1, p.now()));
  EXPECT_TRUE(p.a.ch.take_keyframe_wanted());
  // Taking the wish clears it, so the encoder is asked once rather than at each poll.
  EXPECT_FALSE(p.a.ch.take_keyframe_wanted());
  ASSERT_TRUE(p.a.ch.submit_frame(Bytes(3000, 7), true, 1, 42, p.now()));
  EXPECT_TRUE(p.a.ch.wants_fast_poll());
  p.clock.advance(1ms);
  p.pass();
  // A full fragment carries 1170 bytes of the frame, so 3000 bytes become 1170 + 1170 + 660.
  EXPECT_EQ(count_fragments(p.last_a), 3u);
  EXPECT_FALSE(p.a.ch.wants_fast_poll());
  EXPECT_TRUE(p.b.ch.receiving());
  Bytes got;
  FrameInfo info;
  ASSERT_TRUE(p.b.ch.next_frame(got, info));
  EXPECT_EQ(got, Bytes(3000, 7));
  EXPECT_EQ(info.timestamp, 42u);
  EXPECT_TRUE(info.keyframe);
  EXPECT_EQ(info.rotation, 1);
  // The receiver's answer stays acknowledged: it is not repeated.
  p.run(1000ms);
  EXPECT_EQ(count_kind(p.last_b, ControlKind::ShareAnswer), 0u);
  EXPECT_EQ(p.b.ch.stats().frames_received, 1u);
  EXPECT_EQ(p.a.ch.stats().frames_sent, 1u);
}

TEST(VideoChannel, ShareNegotiationOutcomes) {
  // Each row gives what the two users do and who ends up sending; the answers count only where a
  // request was really put to that user.
  struct Case {
    const char* name;
    bool a_camera, b_camera, b_allowed;
    bool b_accepts, a_accepts;
    bool a_sends, b_sends;
  } cases[] = {
      {"both ways", true, true, true, true, true, true, true},
      {"one way", true, false, true, true, false, true, false},
      {"refused", true, false, true, false, false, false, false},
      {"one refuses", true, true, true, false, true, false, true},
      {"not allowed", true, true, false, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.a.camera = c.a_camera;
    p.b.camera = c.b_camera;
    p.b.allowed = c.b_allowed;
    p.run(20ms);
    // In the "not allowed" row no request comes up on either side, and answering would return
    // false.
    if (p.b.ch.peer_share() == PeerShare::Asked) p.b.ch.answer_share(c.b_accepts, p.now());
    if (p.a.ch.peer_share() == PeerShare::Asked) p.a.ch.answer_share(c.a_accepts, p.now());
    p.run(20ms);
    EXPECT_EQ(p.a.ch.active(), c.a_sends);
    EXPECT_EQ(p.b.ch.active(), c.b_sends);
    // Without A's camera or B's permission no request is made and the state stays None; otherwise
    // it mirrors B's answer.
    EXPECT_EQ(p.a.ch.own_share(), !c.a_camera || !c.b_allowed ? OwnShare::None
                                  : c.b_accepts               ? OwnShare::Accepted
                                                              : OwnShare::Declined);
    // A peer that sends fragments anyway is not listened to.
    if (!c.a_sends) {
      uint8_t frag[kFragmentHeaderBytes + 10] = {};
      FragmentHeader{true, false, 0, 1, 0, 1, 0, 10}.encode(frag, sizeof frag);
      // Continues A's own counter, so the fragment is ignored for want of an accepted share and
      // not for being old.
      p.b.ch.on_packet(PacketType::VideoFragment, ++p.a.counter, frag, sizeof frag, p.now());
      EXPECT_FALSE(p.b.ch.receiving());
    }
    // Permission adds 2 to 9 and the camera another 4, but a camera that is on without permission
    // isn't announced: the last row still gives 9.
    EXPECT_EQ(p.b.ch.local_flags(), c.b_allowed ? (c.b_camera ? 15 : 11) : 9);
  }
}

// Turning the camera off ends the share on both sides, yet the receiving user's consent outlives
// it: the next request goes straight to Accepted.
TEST(VideoChannel, CameraOffStopsAndASecondRequestIsAcceptedWithoutAsking) {
  Pair p;
  p.a.camera = true;
  p.until_asked(p.b);
  p.b.ch.answer_share(true, p.now());
  p.run(10ms);
  ASSERT_TRUE(p.a.ch.active());
  ASSERT_TRUE(p.a.ch.take_keyframe_wanted());
  ASSERT_TRUE(p.a.ch.submit_frame(Bytes(3000, 1), true, 0, 1, p.now()));
  p.run(5ms);
  ASSERT_TRUE(p.b.ch.receiving());

  p.a.camera = false;
  p.pass();
  EXPECT_FALSE(p.a.ch.active());
  EXPECT_EQ(p.a.ch.own_share(), OwnShare::None);
  EXPECT_EQ(count_kind(p.last_a, ControlKind::State), 1u);  // the change goes out at once
  EXPECT_FALSE(p.b.ch.receiving());
  EXPECT_EQ(p.b.ch.peer_share(), PeerShare::None);

  p.a.camera = true;
  bool asked = false;
  for (int i = 0; i < 20; ++i) {
    p.clock.advance(1ms);
    p.pass();
    // Looks after each pass, since a request that was put to the user for a moment would not show
    // in the final state.
    asked |= p.b.ch.peer_share() == PeerShare::Asked;
  }
  EXPECT_FALSE(asked);
  EXPECT_EQ(p.b.ch.peer_share(), PeerShare::Accepted);
  EXPECT_TRUE(p.a.ch.active());
  EXPECT_TRUE(p.a.ch.take_keyframe_wanted());  // a fresh start needs a key frame
}

TEST(VideoChannel, PeerLosingAbilityStopsTheSenderUntilItReturns) {
  Pair p;
  p.a.camera = true;
  p.until_asked(p.b);
  p.b.ch.answer_share(true, p.now());
  p.run(10ms);
  ASSERT_TRUE(p.a.ch.active());
  p.b.allowed = false;  // flags 9: no bit 1
  p.run(3ms);
  EXPECT_FALSE(p.a.ch.active());
  // The acceptance survives while the peer cannot receive, which is why sending resumes below
  // without a new request or answer.
  EXPECT_EQ(p.a.ch.own_share(), OwnShare::Accepted);
  p.b.allowed = true;
  p.run(3ms);
  EXPECT_TRUE(p.a.ch.active());
}

// With nobody answering, the channel announces itself three times and then falls silent for the
// rest of the ten seconds. The camera is on, but no share request goes out before the peer has
// been heard.
TEST(VideoChannel, AlonePeerGetsThreeStatesASecondApart) {
  nq::testing::FakeClock clock;
  End a;
  a.camera = true;
  std::vector<uint64_t> at;
  const uint64_t t0 = clock_ms(clock);
  for (int ms = 0; ms < 10000; ++ms, clock.advance(1ms)) {
    const uint64_t now = clock_ms(clock);
    const std::vector<Packet> out = a.pass(now);
    for (const Control& c : controls(out)) {
      EXPECT_EQ(c.kind, ControlKind::State);
      at.push_back(now - t0);
    }
  }
  EXPECT_EQ(at, (std::vector<uint64_t>{0, 1000, 2000}));
  EXPECT_EQ(a.ch.stats().states_sent, 3u);
}

TEST(VideoChannel, LostAnswerIsRepeatedWhenTheRequestComesAgain) {
  nq::testing::FakeClock clock;
  End b;
  const uint64_t t = clock_ms(clock);
  b.pass(t);
  Control state = message(ControlKind::State);
  state.flags = 15;
  inject(b, state, 1, t);
  inject(b, message(ControlKind::ShareRequest, 1), 2, t);
  std::vector<Packet> out = b.pass(t);
  EXPECT_EQ(count_kind(out, ControlKind::Ack), 1u);
  ASSERT_TRUE(b.ch.answer_share(true, t));
  out = b.pass(t);  // the answer is lost on its way
  ASSERT_EQ(count_kind(out, ControlKind::ShareAnswer), 1u);
  out = b.pass(t + 100);
  // Only 100 ms have passed since the lost answer, less than the 250 ms repeat time, so nothing is
  // due yet.
  EXPECT_EQ(count_kind(out, ControlKind::ShareAnswer), 0u);
  inject(b, message(ControlKind::ShareRequest, 1), 3, t + 100);
  out = b.pass(t + 100);
  EXPECT_EQ(count_kind(out, ControlKind::Ack), 1u);
  // The repeated request brings the answer forward and restarts the repeat time: the next one is
  // due at 100 + 250 = 350 ms.
  EXPECT_EQ(count_kind(out, ControlKind::ShareAnswer), 1u);
  // Without an acknowledgement the answer repeats every 250 ms; an Ack ends it.
  EXPECT_EQ(count_kind(b.pass(t + 349), ControlKind::ShareAnswer), 0u);
  EXPECT_EQ(count_kind(b.pass(t + 350), ControlKind::ShareAnswer), 1u);
  Control ack = message(ControlKind::Ack, 1);
  ack.acked_kind = 6;
  inject(b, ack, 4, t + 400);
  // Without the acknowledgement the next repeat would have been due at 350 + 250 = 600 ms, exactly
  // this pass.
  EXPECT_EQ(count_kind(b.pass(t + 600), ControlKind::ShareAnswer), 0u);
  // A lower id is only acknowledged.
  inject(b, message(ControlKind::ShareRequest, 0), 5, t + 700);
  EXPECT_EQ(b.ch.peer_share(), PeerShare::Accepted);
  EXPECT_EQ(count_kind(b.pass(t + 700), ControlKind::Ack), 1u);
}

TEST(VideoChannel, OnlyANewerPacketCounterChangesThePeerState) {
  nq::testing::FakeClock clock;
  End b;
  const uint64_t t = clock_ms(clock);
  b.pass(t);
  // The steps build on each other, each being compared with the last counter that was accepted, so
  // their order matters. Older and equal counters leave the flags alone. In the last step 5 lies
  // 21 ahead of 0xFFFFF0 modulo 2^24 and is therefore newer.
  const struct {
    uint32_t counter;
    uint8_t flags;
    uint8_t expected;
  } steps[] = {
      {10, 15, 15},
      {9, 11, 15},
      {10, 11, 15},
      {11, 11, 11},
      {11 + 0x7FFFFF, 15, 15},  // half the space ahead: still newer
      {0xFFFFF0, 11, 11},       // 24-bit wrap
      {5, 15, 15},
  };
  for (const auto& s : steps) {
    Control c = message(ControlKind::State);
    c.flags = s.flags;
    inject(b, c, s.counter, t);
    EXPECT_EQ(b.ch.peer_flags(), s.expected) << s.counter;
  }
}

// A is the sending end with its share accepted; B's packets to it are not delivered, so
// the test alone speaks for the receiver.
struct Sending : Pair {
  void SetUpShare() {
    a.camera = true;
    until_asked(b);
    b.ch.answer_share(true, now());
    run(10ms);
    ASSERT_TRUE(a.ch.active());
    // Takes the key frame wish that comes with the start, so a later wish can only come from what
    // the test injects.
    a.ch.take_keyframe_wanted();
  }
  // Advances the clock before the pass, unlike run, so after n calls the last pass was made at the
  // current time. Nothing is delivered to B.
  std::vector<Packet> a_pass() {
    clock.advance(1ms);
    return a.pass(now());
  }
  // Starts above what B's few packets reached during the set-up, so that injected messages count
  // as newer.
  uint32_t counter = 1000;
  void report(const Report& r) {
    Control c = message(ControlKind::ReceiverReport);
    c.report = r;
    inject(a, c, ++counter, now());
  }
};

TEST(VideoChannel, ReportsDriveTheSendersRate) {
  Sending s;
  s.SetUpShare();
  s.report({});  // starts a measured interval here
  const uint64_t start = s.now();
  // Ten frames of 3750 bytes on the wire (three full fragments and one of 120 bytes),
  // 100 ms apart: 37500 bytes in the second, never held up by the bucket.
  size_t sent = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(s.a.ch.submit_frame(Bytes(3 * 1170 + 120, 3), i == 0, 0, 0, s.now()));
    for (int ms = 0; ms < 100; ++ms) sent += count_fragments(s.a_pass());
  }
  ASSERT_EQ(s.now(), start + 1000);
  EXPECT_EQ(sent, 40u);
  // The second carried 37500 bytes, that is 300000 bits, which is the rate the sender must measure
  // between the two reports.
  s.report({0, 0, 0, 300000, 1000});
  EXPECT_EQ(s.a.ch.stats().measured_bps, 300000u);
  // The raise is 8 percent: 300000 * 1.08 = 324000.
  EXPECT_EQ(s.a.ch.target_bps(), 324000u);  // clean, and the budget was used

  s.report({500, 0, 0, 0, 1000});
  // The bad report takes a quarter off: 324000 * 0.75 = 243000. Voice loss of 30 permille below
  // does the same again, giving 182250.
  EXPECT_EQ(s.a.ch.target_bps(), 243000u);
  s.a.ch.on_voice_report(30, s.now());
  EXPECT_EQ(s.a.ch.target_bps(), 182250u);
  // Silence halves the rate every 3 s, down to the floor.
  for (int i = 0; i < 6100; ++i) s.a_pass();
  EXPECT_EQ(s.a.ch.target_bps(), kMinBps);
}

TEST(VideoChannel, NacksAndKeyFrameRequestsReachTheSender) {
  Sending s;
  s.SetUpShare();
  ASSERT_TRUE(s.a.ch.submit_frame(Bytes(3 * 1170, 3), true, 0, 0, s.now()));
  EXPECT_EQ(count_fragments(s.a_pass()), 3u);
  Control nack = message(ControlKind::Nack);
  // An entry names a frame and a fragment in it. The first frame sent has number 1, so these ask
  // for its second and third fragments.
  nack.nack_count = 2;
  nack.entries[0] = {1, 1};
  nack.entries[1] = {1, 2};
  inject(s.a, nack, ++s.counter, s.now());
  size_t sent = 0;
  // Repeats are paced like new fragments. The first three used 3600 of the bucket's 3750 bytes,
  // and at 93.75 bytes per ms 40 ms are ample for two more.
  for (int ms = 0; ms < 40; ++ms) sent += count_fragments(s.a_pass());  // the bucket refills
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(s.a.ch.stats().retransmits, 2u);
  // Both fragments were still kept, so the repeats suffice and the encoder isn't troubled.
  EXPECT_FALSE(s.a.ch.take_keyframe_wanted());
  inject(s.a, message(ControlKind::KeyframeRequest), ++s.counter, s.now());
  EXPECT_TRUE(s.a.ch.take_keyframe_wanted());
  // A NACK for a frame no longer kept asks the encoder for a key frame too.
  nack.nack_count = 1;
  nack.entries[0] = {77, 0};
  inject(s.a, nack, ++s.counter, s.now());
  EXPECT_TRUE(s.a.ch.take_keyframe_wanted());
}

TEST(VideoChannel, QueueDelayCutsTheRate) {
  Sending s;
  s.SetUpShare();
  // 200 full fragments make 240000 bytes on the wire, about 2.5 s at 93.75 bytes per ms, so the
  // queue is still waiting when its delay reaches 250 ms.
  ASSERT_TRUE(s.a.ch.submit_frame(Bytes(200 * 1170, 3), true, 0, 0, s.now()));
  for (int i = 0; i < 260; ++i) s.a_pass();
  // One cut of 15 percent from the start rate: 300000 * 0.85 = 255000.
  EXPECT_EQ(s.a.ch.target_bps(), 255000u);  // delay reached 250 ms once
}

TEST(VideoChannel, APassNeverFloodsTheLink) {
  Sending s;
  s.SetUpShare();
  ASSERT_TRUE(s.a.ch.submit_frame(Bytes(kMaxFrameBytes, 3), true, 0, 0, s.now()));
  // At the start rate the bucket holds 40 ms of 2.5 x 300 kbit/s: three full fragments.
  std::vector<Packet> first = s.a_pass();
  EXPECT_EQ(count_fragments(first), 3u);
  size_t bytes = 0;
  for (int ms = 0; ms < 100; ++ms)
    for (const Packet& p : s.a_pass()) bytes += p.payload.size() + kSealOverhead;
  // 100 ms refill 9375 bytes; the 1200 on top allow for one packet's worth of tokens left over
  // from before.
  EXPECT_LE(bytes, 100 * 93.75 + 1200);
}

TEST(VideoChannel, NoReportForASecondWithNothingReceived) {
  Pair p;
  p.a.camera = true;
  p.until_asked(p.b);
  p.b.ch.answer_share(true, p.now());
  p.run(10ms);
  p.a.ch.take_keyframe_wanted();
  ASSERT_TRUE(p.a.ch.submit_frame(Bytes(100, 1), true, 0, 0, p.now()));
  p.run(1100ms);
  ASSERT_TRUE(p.b.ch.receiving());
  EXPECT_EQ(p.b.ch.stats().loss_permille, 0u);
  EXPECT_GT(p.b.ch.stats().receive_bps, 0u);  // reports went out while packets came
  // Nothing more reaches B. The report due within the next second may still cover the
  // last packets; every later second is empty and sends none.
  for (int ms = 0; ms < 1000; ++ms, p.clock.advance(1ms)) p.b.pass(p.now());
  size_t reports = 0;
  for (int ms = 0; ms < 1500; ++ms, p.clock.advance(1ms))
    reports += count_kind(p.b.pass(p.now()), ControlKind::ReceiverReport);
  EXPECT_EQ(reports, 0u);
  // Three seconds without a sign of the peer end reception.
  p.b.pass(p.now() + 3000);
  EXPECT_FALSE(p.b.ch.receiving());
}

TEST(VideoChannel, LosingCapabilityForgetsEverythingButTheTotals) {
  Pair p;
  p.a.camera = true;
  p.b.camera = true;
  p.until_asked(p.b);
  p.b.ch.answer_share(true, p.now());
  // A's user leaves this request unanswered, so losing the ability has a waiting request to forget
  // as well.
  p.until_asked(p.a);
  p.run(10ms);
  ASSERT_TRUE(p.a.ch.active());
  p.a.ch.take_keyframe_wanted();
  ASSERT_TRUE(p.a.ch.submit_frame(Bytes(100, 1), true, 0, 0, p.now()));
  p.run(5ms);
  // Injected after the last pass, so the acknowledgement is still owed when the ability goes.
  inject(p.a, message(ControlKind::ShareRequest, 9), ++p.b.counter, p.now());
  ASSERT_GT(p.a.ch.owed_acks(), 0u);

  p.a.capable = false;
  // A single update with the flag off clears the negotiation, the sender and the owed
  // acknowledgements; the frame total checked below stays.
  p.a.pass(p.now());
  EXPECT_FALSE(p.a.ch.active());
  EXPECT_FALSE(p.a.ch.receiving());
  EXPECT_EQ(p.a.ch.own_share(), OwnShare::None);
  EXPECT_EQ(p.a.ch.peer_share(), PeerShare::None);
  EXPECT_EQ(p.a.ch.owed_acks(), 0u);
  EXPECT_EQ(p.a.ch.stats().frames_sent, 1u);
  // Not capable: silent, and deaf.
  uint8_t buf[kMaxPacketBytes];
  PacketType type;
  size_t n;
  EXPECT_FALSE(p.a.ch.next_outbound(p.now(), type, buf, sizeof buf, n));
  inject(p.a, message(ControlKind::ShareRequest, 10), ++p.b.counter, p.now());
  EXPECT_EQ(p.a.ch.owed_acks(), 0u);
}

TEST(VideoChannel, SmallBuffersLoseMessagesButAStateStopsThePass) {
  End a;
  a.ch.update(1000, true, true, false);
  uint8_t buf[kMaxPacketBytes];
  PacketType type;
  // The odd start value shows that a failed call still sets the length to 0.
  size_t n = 99;
  // The State needs 8 bytes. One byte short, it is not written but stays due, so the next call
  // with enough room delivers it.
  EXPECT_FALSE(a.ch.next_outbound(1000, type, buf, 7, n));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(a.ch.next_outbound(1000, type, buf, 8, n));
  EXPECT_EQ(type, PacketType::VideoControl);
  EXPECT_EQ(n, 8u);
  EXPECT_FALSE(a.ch.next_outbound(1000, type, nullptr, 8, n));
}

// ---- end to end over sealed packets on a link that drops, reorders and duplicates ----

crypto::SessionKeys keys_for(crypto::Role role) {
  uint8_t secret[32], first[32], second[32], finished[32];
  for (int i = 0; i < 32; ++i) {
    secret[i] = static_cast<uint8_t>(i);
    first[i] = static_cast<uint8_t>(i + 50);
    second[i] = static_cast<uint8_t>(i + 100);
  }
  crypto::SessionKeys k;
  crypto::derive_session_keys(secret, 32, first, second, role, k, finished);
  return k;
}

struct Sealed {
  Bytes bytes;
  uint64_t at;
};

// Keeps packets in flight with their arrival times. Each copy draws its own delay of 2 to 2 +
// jitter_ms milliseconds, so later packets can overtake earlier ones and duplicates can arrive
// apart.
struct LossyLink {
  std::mt19937 rng;
  double drop, duplicate;
  uint64_t jitter_ms;
  std::vector<Sealed> flight;

  void send(Bytes packet, uint64_t now) {
    std::uniform_real_distribution<double> u(0, 1);
    // The draw lies in [0, 1), so a drop rate of 0 loses nothing.
    if (u(rng) < drop) return;
    const int copies = u(rng) < duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) flight.push_back({packet, now + 2 + rng() % (jitter_ms + 1)});
  }
  std::vector<Bytes> arrived(uint64_t now) {
    std::vector<Bytes> out;
    // Moves the packets that are due to the back, where they can be popped without shifting the
    // rest; the loop ends at the first one still in flight.
    std::stable_partition(flight.begin(), flight.end(),
                          [&](const Sealed& s) { return s.at > now; });
    while (!flight.empty() && flight.back().at <= now) {
      out.push_back(std::move(flight.back().bytes));
      flight.pop_back();
    }
    // Packets due in the same pass come out in random order, so even a link without jitter
    // reorders the fragments of a frame.
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }
};

struct CallEnd : End {
  crypto::Session root, video;
  // Holds accepted frames only. The sorted order lets run_call find the frame that was submitted
  // next after a given one.
  std::map<uint32_t, Bytes> submitted;  // by time stamp
  uint32_t next_stamp = 1;
  std::vector<std::pair<FrameInfo, Bytes>> shown;

  void init(crypto::Role role) {
    crypto::SessionKeys k = keys_for(role);
    ASSERT_TRUE(root.init(k));
    k.wipe();
    static const char kLabel[] = "video";
    // The label is passed as 5 bytes without its terminating zero; both ends must use the same one
    // for their child sessions to match.
    ASSERT_TRUE(root.derive_child(reinterpret_cast<const uint8_t*>(kLabel), 5, video));
  }
  void send_pass(uint64_t now, LossyLink& link) {
    for (Packet& p : pass(now)) {
      Bytes sealed(p.payload.size() + crypto::kPacketOverhead);
      ASSERT_EQ(
          video.seal(p.type, p.payload.data(), p.payload.size(), sealed.data(), sealed.size()),
          sealed.size());
      ASSERT_LE(sealed.size(), kMaxPacketBytes);
      link.send(std::move(sealed), now);
    }
  }
  void receive(const std::vector<Bytes>& packets, uint64_t now) {
    for (const Bytes& s : packets) {
      uint8_t out[1400];
      PacketType type;
      size_t n;
      // The link's duplicates fail here as replays, which keeps the channel's rule that on_packet
      // sees each packet once.
      if (!video.open(s.data(), s.size(), &type, out, sizeof out, &n)) continue;  // replays
      // Bytes 1 to 3 of the sealed packet hold the 24-bit counter, highest byte first: 0, 1, 2
      // give 258.
      const uint32_t counter = uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
      ch.on_packet(type, counter, out, n, now);
    }
  }
  // The application: a frame every 33 ms sized to the target rate, a key frame (several
  // times larger) when asked or every 90 frames.
  void camera_tick(uint64_t now, std::mt19937& rng, size_t big_every) {
    const bool want = ch.take_keyframe_wanted();
    const bool key = want || next_stamp % 90 == 1;
    // The bytes one frame may take at 30 frames a second: 300000 / 8 / 30 = 1250. Ordinary frames
    // then have 625 to 1874 bytes and key frames 3750 to 7499. The remainders below need a budget
    // above zero, thus a target of at least 240 bit/s.
    const size_t budget = ch.target_bps() / 8 / 30;
    size_t size = key ? 3 * budget + rng() % (3 * budget) : budget / 2 + rng() % budget;
    // A big_every of 0 turns large frames off and also keeps the remainder from dividing by zero.
    // The size is at least 1, so no frame is empty.
    if (big_every && rng() % big_every == 0) size = 1 + rng() % kMaxFrameBytes;
    Bytes f(size);
    for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(rng());
    // The stamp advances even if the channel refuses the frame, so the accepted stamps can have
    // gaps.
    const uint32_t stamp = next_stamp++;
    Bytes copy = f;
    if (ch.submit_frame(std::move(f), key, static_cast<uint8_t>(stamp & 3), stamp, now))
      submitted.emplace(stamp, std::move(copy));
  }
  void show() {
    Bytes b;
    FrameInfo info;
    while (ch.next_frame(b, info)) shown.emplace_back(info, std::move(b));
  }
};

struct Outcome {
  size_t submitted, shown;
  uint32_t lost, keyframe_requests, retransmits;
};

// Both cameras on, both users accept; 20 simulated seconds.
Outcome run_call(double drop, double duplicate, uint64_t jitter, size_t big_every, uint32_t seed) {
  nq::testing::FakeClock clock;
  CallEnd a, b;
  a.init(crypto::Role::Caller);
  b.init(crypto::Role::Callee);
  a.camera = b.camera = true;
  LossyLink ab{std::mt19937(seed), drop, duplicate, jitter, {}};
  LossyLink ba{std::mt19937(seed + 1), drop, duplicate, jitter, {}};
  std::mt19937 rng(seed + 2);
  for (int ms = 0; ms < 20000; ++ms, clock.advance(1ms)) {
    const uint64_t now = clock_ms(clock);
    if (a.ch.peer_share() == PeerShare::Asked) a.ch.answer_share(true, now);
    if (b.ch.peer_share() == PeerShare::Asked) b.ch.answer_share(true, now);
    a.send_pass(now, ab);
    b.send_pass(now, ba);
    b.receive(ab.arrived(now), now);
    a.receive(ba.arrived(now), now);
    // Ticks at 0, 33, ... 19998 ms make 607 frames for each end, or 1214 in all, before those
    // refused until sharing starts.
    if (ms % 33 == 0) {
      a.camera_tick(now, rng, big_every);
      b.camera_tick(now, rng, big_every);
    }
    a.show();
    b.show();
  }
  EXPECT_TRUE(a.ch.active() && b.ch.active());

  Outcome o{0, 0, 0, 0, 0};
  for (CallEnd* from : {&a, &b}) {
    const CallEnd& to = from == &a ? b : a;
    // Every frame shown is whole, and either follows the previous shown frame in sending
    // order or is a key frame the chain restarted from.
    uint32_t previous = 0;
    for (const auto& [info, bytes] : to.shown) {
      auto it = from->submitted.find(info.timestamp);
      EXPECT_NE(it, from->submitted.end());
      if (it == from->submitted.end()) continue;
      EXPECT_EQ(bytes, it->second) << info.timestamp;
      EXPECT_EQ(info.rotation, info.timestamp & 3);
      if (previous) {
        // The successor is looked up among accepted frames, not as previous + 1, because refused
        // frames leave gaps. The lookup finds its entry, since previous is set only from a stamp
        // found above.
        auto after = std::next(from->submitted.find(previous));
        EXPECT_TRUE(info.keyframe ||
                    (after != from->submitted.end() && after->first == info.timestamp))
            << previous << " then " << info.timestamp;
      }
      EXPECT_GT(info.timestamp, previous);
      previous = info.timestamp;
    }
    o.submitted += from->submitted.size();
    o.shown += to.shown.size();
    // Losses and key frame requests are counted where frames arrive, repeats where they were sent.
    o.lost += to.ch.stats().frames_lost;
    o.keyframe_requests += to.ch.stats().keyframe_requests;
    o.retransmits += from->ch.stats().retransmits;
  }
  return o;
}

TEST(VideoCall, CleanLinkShowsEveryFrame) {
  const Outcome o = run_call(0, 0, 0, 0, 1);
  EXPECT_GT(o.submitted, 1000u);
  // The allowance of 4 covers both directions together.
  EXPECT_GE(o.shown + 4, o.submitted);  // the last few may still be on their way
  EXPECT_EQ(o.lost, 0u);
  EXPECT_EQ(o.retransmits, 0u);
}

TEST(VideoCall, LossyLinkRecoversByRetransmissionAndKeyFrames) {
  // Of the packets 3 percent are dropped and 2 percent doubled, with delays of 2 to 27 ms; at
  // least four frames in five must still be shown.
  const Outcome o = run_call(0.03, 0.02, 25, 0, 2);
  EXPECT_GT(o.retransmits, 0u);
  EXPECT_GT(o.shown, o.submitted * 8 / 10);
}

TEST(VideoCall, OversizedFramesAndHeavyLossEndInKeyFrameRequests) {
  // About one frame in 40 gets a random size up to kMaxFrameBytes, far beyond its share of the
  // rate, while 15 percent of the packets vanish. The checks ask only that losses occur, key
  // frames are requested and something is still shown.
  const Outcome o = run_call(0.15, 0.05, 40, 40, 3);
  EXPECT_GT(o.keyframe_requests, 0u);
  EXPECT_GT(o.lost, 0u);
  EXPECT_GT(o.shown, 0u);
}

}  // namespace
}  // namespace nq::call::video
