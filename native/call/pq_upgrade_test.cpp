/*
 * Tests the key upgrade between two real sessions set up as the ends of one call. Most tests pass
 * offers and answers by hand through Pair and use exchange() to prove that both directions still
 * open. The last one runs both ends over a lossy simulated link with the media loop's timing
 * rules. Time is always a plain number passed in, so no test waits.
 */
#include "native/call/pq_upgrade.h"

#include <gtest/gtest.h>

#include <vector>

#include "native/call/test_sessions.h"
#include "native/call/test_transports.h"
#include "native/crypto/labels.h"

namespace nq::call {
namespace {

using crypto::Role;
using crypto::Session;
using net::PacketType;
using Stage = PqUpgrade::Stage;
using Bytes = std::vector<uint8_t>;

// Leaves 12 bytes for the sealing overhead, then trims to the length seal() reports; a failed seal
// gives an empty packet.
Bytes seal(Session& s, PacketType type, Bytes payload = {}) {
  Bytes out(payload.size() + 12);
  out.resize(s.seal(type, payload.data(), payload.size(), out.data(), out.size()));
  return out;
}

// Drops the type and payload, since these tests ask only whether the packet opens under the
// receiver's keys.
bool open(Session& s, const Bytes& packet) {
  uint8_t out[1400];
  PacketType type;
  size_t n = 0;
  return s.open(packet.data(), packet.size(), &type, out, sizeof(out), &n);
}

// Both ends in one place with main sessions ready. The video sessions stay inactive until a test
// derives them, and video() passes null for an inactive one, as a call without video would.
struct Pair {
  Session caller, callee, caller_video, callee_video;
  PqUpgrade up_caller, up_callee;
  Pair(bool callee_enabled = true) {
    testing::init_pair(caller, callee);
    up_caller.begin(Role::Caller, true, 0);
    up_callee.begin(Role::Callee, callee_enabled, 0);
  }
  Bytes offer(uint64_t now) {
    Bytes out(1184);
    // Shrinks to nothing when no offer is due, so empty() reads as "nothing sent".
    out.resize(up_caller.next_offer(now, out.data(), out.size()));
    return out;
  }
  Bytes answer(const Bytes& offer) {
    Bytes out(1088);
    out.resize(up_callee.on_offer(offer.data(), offer.size(), callee, video(callee_video),
                                  out.data(), out.size()));
    return out;
  }
  static Session* video(Session& s) { return s.active() ? &s : nullptr; }
  void answered(const Bytes& answer) {
    up_caller.on_answer(answer.data(), answer.size(), caller, video(caller_video));
  }
  // One packet each way under the current keys, with the upgrade told of each opening.
  bool exchange() {
    // The callee must open and call after_open() before it seals its reply. After an answer has
    // been taken, that makes the reply the first packet under its new sending key, so a single
    // exchange brings both ends to Done.
    bool a = open(callee, seal(caller, PacketType::Report));
    up_callee.after_open(callee, video(callee_video));
    bool b = open(caller, seal(callee, PacketType::Report));
    up_caller.after_open(caller, video(caller_video));
    return a && b;
  }
};

TEST(PqUpgrade, SwitchesBothDirectionsAndKeepsLatePackets) {
  Pair p;
  const auto& label = labels::call::kVideoSessionLabel;
  // Both ends derive the video child from the same label, so the two children match.
  ASSERT_TRUE(p.caller.derive_child(label.data(), label.size(), p.caller_video));
  ASSERT_TRUE(p.callee.derive_child(label.data(), label.size(), p.callee_video));
  EXPECT_EQ(p.up_caller.stage(), Stage::Offering);
  EXPECT_EQ(p.up_callee.stage(), Stage::Waiting);

  // Sealed under the handshake keys and still in flight while the keys change.
  const Bytes late_voice = seal(p.caller, PacketType::Voice, {1, 2, 3});
  // Sealed before the rekey and opened after it, to show that the video session keeps its previous
  // receiving key as well.
  const Bytes late_video = seal(p.caller_video, PacketType::VideoFragment, {4});
  const Bytes late_from_callee = seal(p.callee, PacketType::Voice, {5});

  Bytes answer = p.answer(p.offer(0));
  ASSERT_EQ(answer.size(), 1088u);
  EXPECT_EQ(p.up_callee.stage(), Stage::Answered);
  // The callee still sends under the old key; the caller still opens it.
  const Bytes old_key_from_callee = seal(p.callee, PacketType::Report);
  p.answered(answer);
  EXPECT_EQ(p.up_caller.stage(), Stage::Switched);
  EXPECT_TRUE(open(p.caller, old_key_from_callee));
  p.up_caller.after_open(p.caller, &p.caller_video);
  // A packet under the callee's old key proves nothing about its switch, so the caller must not
  // move to Done yet.
  EXPECT_EQ(p.up_caller.stage(), Stage::Switched);

  // The caller's first new-key packet tells the callee to switch its sending side.
  ASSERT_TRUE(open(p.callee, seal(p.caller, PacketType::Report)));
  p.up_callee.after_open(p.callee, &p.callee_video);
  EXPECT_EQ(p.up_callee.stage(), Stage::Done);
  ASSERT_TRUE(open(p.caller, seal(p.callee, PacketType::Report)));
  p.up_caller.after_open(p.caller, &p.caller_video);
  EXPECT_EQ(p.up_caller.stage(), Stage::Done);

  // Late packets under the old keys still open within the window.
  EXPECT_TRUE(open(p.callee, late_voice));
  EXPECT_TRUE(open(p.callee_video, late_video));
  EXPECT_TRUE(open(p.caller, late_from_callee));
  EXPECT_TRUE(p.exchange());
  // after_open() is called only for main session packets, so this shows that the video keys moved
  // along with them, in both directions.
  EXPECT_TRUE(open(p.callee_video, seal(p.caller_video, PacketType::VideoFragment, {9})));
  EXPECT_TRUE(open(p.caller_video, seal(p.callee_video, PacketType::VideoControl, {9})));

  // Sessions on the handshake keys alone no longer open anything.
  Session old_caller, old_callee;
  // Fresh sessions from the same setup hold the handshake keys without the mixed-in secret, so
  // failing to open here shows that the traffic really left those keys.
  testing::init_pair(old_caller, old_callee);
  old_callee.check_replay(0);
  EXPECT_FALSE(open(old_callee, seal(p.caller, PacketType::Report)));
  EXPECT_FALSE(open(old_caller, seal(p.callee, PacketType::Report)));
}

TEST(PqUpgrade, LostAnswerIsRepeatedForTheSameOffer) {
  Pair p;
  const Bytes first = p.offer(0);
  const Bytes lost = p.answer(first);
  // One offer per 1000 ms: nothing at 999, the next at 1000. The bytes are the same because
  // begin() makes the key pair once.
  EXPECT_TRUE(p.offer(999).empty());
  const Bytes again = p.offer(1000);
  EXPECT_EQ(again, first);
  const Bytes answer = p.answer(again);
  // The callee returns its stored ciphertext. A fresh encapsulation would give a new secret that
  // no longer matched the receiving keys it has already set.
  EXPECT_EQ(answer, lost);
  // Another key is not answered once the callee has answered.
  Bytes other = first;
  // One flipped bit makes it a different key of the right size, so only the comparison with the
  // stored offer can refuse it.
  other[0] ^= 1;
  EXPECT_TRUE(p.answer(other).empty());
  p.answered(answer);
  EXPECT_EQ(p.up_caller.stage(), Stage::Switched);
  EXPECT_TRUE(p.exchange());
  EXPECT_EQ(p.up_caller.stage(), Stage::Done);
  EXPECT_EQ(p.up_callee.stage(), Stage::Done);
  // A second answer after the switch changes nothing.
  p.answered(answer);
  // The seed was wiped at the switch, so the repeat is ignored. Mixing the secret in again would
  // leave the two ends on different keys.
  EXPECT_TRUE(p.exchange());
}

TEST(PqUpgrade, UnansweredCallerGivesUpAfterEightOffersButTakesALateAnswer) {
  // With the upgrade disabled on the callee, its stage is Off and on_offer() returns 0 for every
  // offer.
  Pair p(false);
  EXPECT_EQ(p.up_callee.stage(), Stage::Off);
  std::vector<uint64_t> offers;
  Bytes key;
  // Steps like 20 ms ticks and runs well past 8000 ms, when a ninth offer would be due and the
  // caller gives up instead.
  for (uint64_t now = 0; now <= 12000; now += 20) {
    Bytes o = p.offer(now);
    if (o.empty()) continue;
    offers.push_back(now);
    key = o;
    EXPECT_TRUE(p.answer(o).empty());  // flag off: never answered
  }
  EXPECT_EQ(offers, (std::vector<uint64_t>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000}));
  EXPECT_EQ(p.up_caller.stage(), Stage::GaveUp);
  EXPECT_TRUE(p.exchange());  // the call goes on under its handshake keys

  // A second, enabled upgrade stands in for a slow callee. It rekeys the same callee session, and
  // the caller still holds the seed for its offers.
  PqUpgrade late;
  late.begin(Role::Callee, true, 0);
  Bytes answer(1088);
  answer.resize(late.on_offer(key.data(), key.size(), p.callee, nullptr, answer.data(), 1088));
  p.answered(answer);
  EXPECT_EQ(p.up_caller.stage(), Stage::Switched);
}

TEST(PqUpgrade, MessagesOfTheWrongSizeOrRoleAreIgnored) {
  Pair p;
  Bytes offer = p.offer(0);
  Bytes short_offer(offer.begin(), offer.end() - 1);
  EXPECT_TRUE(p.answer(short_offer).empty());
  EXPECT_EQ(p.up_callee.stage(), Stage::Waiting);
  uint8_t out[1088];
  // The size and buffer are right, so only the role can refuse this offer.
  EXPECT_EQ(p.up_caller.on_offer(offer.data(), offer.size(), p.caller, nullptr, out, 1088), 0u);
  // One byte too little room must be refused before anything changes; otherwise the callee would
  // have rekeyed for an answer it could not deliver. The full-size call below still succeeds from
  // Waiting.
  EXPECT_EQ(p.up_callee.on_offer(offer.data(), offer.size(), p.callee, nullptr, out, 1087), 0u);
  Bytes answer = p.answer(offer);
  Bytes long_answer = answer;
  long_answer.push_back(0);
  p.answered(long_answer);
  // The 1089-byte answer left the seed in place, so the correct answer further down is still
  // accepted.
  EXPECT_EQ(p.up_caller.stage(), Stage::Offering);
  p.up_callee.on_answer(answer.data(), answer.size(), p.callee, nullptr);  // not the caller
  EXPECT_EQ(p.up_callee.stage(), Stage::Answered);
  p.answered(answer);
  EXPECT_EQ(p.up_caller.stage(), Stage::Switched);
}

TEST(PqUpgrade, StageNames) {
  EXPECT_STREQ(pq_stage_name(Stage::Off), "off");
  EXPECT_STREQ(pq_stage_name(Stage::GaveUp), "gave up");
  EXPECT_STREQ(pq_stage_name(Stage::Done), "done");
  // No stage has the value 9, but it fits the enum's uint8_t type, so the cast is valid and
  // reaches the fallback after the switch.
  EXPECT_STREQ(pq_stage_name(static_cast<Stage>(9)), "unknown");
}

// Two ends drive the upgrade as the media loop does (voice each 20 ms tick from the
// caller only, offers, answers, the empty-report keep-alives) over a link that drops,
// repeats and reorders packets. Both end up on the new keys, and no packet that arrived
// was refused for its key: only repeats are turned away.
TEST(PqUpgrade, CompletesUnderLossAndReordering) {
  // Each seed gives the link a different pattern of trouble, and SCOPED_TRACE names the one that
  // failed.
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto [x, y] = testing::MemoryLink::make(false, {0.3, 0.1, 0.3, seed});
    struct End {
      std::unique_ptr<testing::MemoryEnd> link;
      Session session;
      PqUpgrade up;
      Role role;
      uint64_t keep_alive = 0;
      uint32_t authentic_sent = 0;
    } ends[2];
    ends[0].link = std::move(x);
    ends[1].link = std::move(y);
    ends[0].role = Role::Caller;
    ends[1].role = Role::Callee;
    testing::init_pair(ends[0].session, ends[1].session);
    for (auto& e : ends) e.up.begin(e.role, true, 0);
    // Returns nothing because ASSERT_GT can only be used in a void function.
    auto send = [](End& e, PacketType t, const uint8_t* payload, size_t n) {
      uint8_t packet[1400];
      const size_t len = e.session.seal(t, payload, n, packet, sizeof(packet));
      ASSERT_GT(len, 0u);
      e.link->send(packet, len);
    };
    // Thirty simulated seconds. The eight offers are over by 7000 ms, and the rest leaves time for
    // keep-alives to get through the losses.
    for (uint64_t now = 0; now < 30000; now += 20) {
      for (End& e : ends) {
        // A silent callee is the hard case: the caller can learn of the switch only from the
        // callee's empty reports, not from voice.
        const bool muted = e.role == Role::Callee;  // only the caller talks
        if (!muted) {
          const uint8_t frame[33] = {};
          send(e, PacketType::Voice, frame, 33);
        }
        uint8_t offer[1184];
        if (size_t n = e.up.next_offer(now, offer, sizeof(offer)))
          send(e, PacketType::PqOffer, offer, n);
        // Sent under the new key, and repeated every 500 ms because any one of them may be lost.
        if (e.up.stage() == Stage::Switched && now >= e.keep_alive) {
          send(e, PacketType::Report, nullptr, 0);
          e.keep_alive = now + 500;
        }
        uint8_t buf[1400], payload[1400];
        int n;
        while ((n = e.link->recv(buf, sizeof(buf), 0)) > 0) {
          PacketType type;
          size_t len;
          if (!e.session.open(buf, static_cast<size_t>(n), &type, payload, sizeof(payload), &len))
            continue;
          if (type == PacketType::PqOffer) {
            uint8_t answer[1088];
            if (size_t a = e.up.on_offer(payload, len, e.session, nullptr, answer, sizeof(answer)))
              send(e, PacketType::PqAnswer, answer, a);
          } else if (type == PacketType::PqAnswer) {
            e.up.on_answer(payload, len, e.session, nullptr);
          } else if (type == PacketType::Report && len == 0 && e.role == Role::Callee &&
                     e.up.stage() == Stage::Done && now >= e.keep_alive) {
            // The callee's first new-key report may have been dropped, leaving the caller in
            // Switched. Its keep-alive draws another one, at most every 500 ms.
            send(e, PacketType::Report, nullptr, 0);
            e.keep_alive = now + 500;
          }
          // Read after the message is handled but before after_open(), as the media loop does, so
          // the test below catches exactly the packet that completes the callee's switch.
          const Stage before = e.up.stage();
          e.up.after_open(e.session, nullptr);
          if (before == Stage::Answered && e.up.stage() == Stage::Done) {
            send(e, PacketType::Report, nullptr, 0);
            e.keep_alive = now + 500;
          }
        }
      }
    }
    // The callee reaching Done is not enough: the caller gets there only if a reply under the
    // callee's new key also came through.
    EXPECT_EQ(ends[0].up.stage(), Stage::Done);
    EXPECT_EQ(ends[1].up.stage(), Stage::Done);
    for (End& e : ends) {
      EXPECT_EQ(e.session.rejected(), 0u) << "a packet failed to open under either key";
      EXPECT_GT(e.session.opened(), 0u);
    }
    // Afterwards both directions work on the new keys.
    EXPECT_TRUE(open(ends[1].session, seal(ends[0].session, PacketType::Voice, {1})));
    EXPECT_TRUE(open(ends[0].session, seal(ends[1].session, PacketType::Voice, {1})));
  }
}

}  // namespace
}  // namespace nq::call
