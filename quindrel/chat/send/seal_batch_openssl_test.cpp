/*
 * Seals lines with real keys from Alice to Bob, opens them with Bob's identity and passes the
 * decoded signal to receive::verified, so sender and receiver are checked against each other. The
 * seal_batch tests look at which proof and which box the recipient's cards lead to. The
 * SealedLines tests drive at, ahead and release_below and read held() to see where the window
 * stands. The last test edits signals already opened, so a refusal there comes from the proof
 * checks and not from the sealing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/receive/verified.h"
#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/send/seal_batch.h"
#include "quindrel/chat/text/base64.h"
#include "quindrel/signal/signal.h"

namespace quindrel::chat::send {
namespace {

using nq::identity::Identity;
using signal::SignalMessage;
namespace env = quindrel::chat::envelope;

using quindrel::chat::testing::alice;
using quindrel::chat::testing::bob;
// The outsider of these tests. The static is generated at the first call and kept, so her link,
// key and cards match across calls.
const Identity& carol() {
  static Identity id = Identity::generate().value();
  return id;
}
std::string link(const Identity& id) { return id.fingerprint().uri(); }

// A full entry, which gives the pair proof and the hybrid box. Tests take a card away or spoil it
// to reach the other combinations.
Recipient directory_of(const Identity& id) {
  return Recipient{id.public_key(), auth::card_of(id), auth::pq_card_of(id)};
}

// Three envelope kinds, each with a fresh id, so no two lines are equal. The text contains \";\"
// and \"=\", which also separate fields in an encoded envelope, so it must survive that encoding.
std::vector<std::string> three_lines() {
  return {
      env::ChatEnvelope(env::Text{env::new_id(), env::Stamp{30, 2}, false, "one; two=3"}).encode(),
      env::ChatEnvelope(env::Delivered{{env::new_id()}}).encode(),
      env::ChatEnvelope(env::Location{env::new_id(), 52.52, 13.405, std::nullopt, true}).encode()};
}

// The first byte of the decoded box tells the two forms apart: 2 when hybrid, 1 when sealed to the
// identity key alone.
uint8_t box_version(const std::string& payload) { return text::unbase64(payload).value()[0]; }

// What B does with one arrived payload: open, decode, check.
std::optional<SignalMessage> opened(const Identity& me, const std::string& payload) {
  const auto text = me.open_sealed(payload);
  if (!text) return std::nullopt;
  return SignalMessage::decode(*text);
}

TEST(SealBatch, HybridWithPairProofWhenBothCardsHold) {
  const auto lines = three_lines();
  const auto sealed = seal_batch(alice(), link(bob()), directory_of(bob()), lines);
  ASSERT_TRUE(sealed) << sealed.error().detail;
  EXPECT_EQ(sealed->from, link(alice()));
  ASSERT_EQ(sealed->payloads.size(), 3u);
  std::optional<std::string> mk;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(box_version(sealed->payloads[i]), 2);
    const auto m = opened(bob(), sealed->payloads[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, signal::SignalType::Chat);
    EXPECT_EQ(m->key, alice().public_key());
    // The pair form carries ak and the sender's card in dh and dhsig; a signature beside them
    // would mean both forms were filled in.
    EXPECT_FALSE(m->sig);
    EXPECT_TRUE(m->ak);
    EXPECT_EQ(m->dh, auth::card_of(alice()).key);
    EXPECT_EQ(m->dhsig, auth::card_of(alice()).signature);
    if (i == 0) mk = m->mk;
    EXPECT_EQ(m->mk, mk);  // one message key per batch
    EXPECT_TRUE(m->candidates.empty() && !m->call && !m->ufrag);
    // On success this holds the proven sender's link and the line as it was before sealing.
    const auto v = receive::verified(bob(), *m);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first, link(alice()));
    EXPECT_EQ(v->second, lines[i]);
    EXPECT_TRUE(env::ChatEnvelope::decode(v->second));
  }
}

TEST(SealBatch, ALongBatchOpensLineByLineInOrder) {
  // Long enough to be sealed on several threads.
  std::vector<std::string> lines;
  for (int i = 0; i < 45; ++i)
    lines.push_back(env::ChatEnvelope(env::Text{env::new_id(), std::nullopt, false,
                                                "line " + std::to_string(i)})
                        .encode());
  const auto sealed = seal_batch(alice(), link(bob()), directory_of(bob()), lines);
  ASSERT_TRUE(sealed) << sealed.error().detail;
  ASSERT_EQ(sealed->payloads.size(), lines.size());
  // Each line has its own number, so a payload at the wrong index would open and verify but fail
  // the comparison.
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto m = opened(bob(), sealed->payloads[i]);
    ASSERT_TRUE(m) << i;
    const auto v = receive::verified(bob(), *m);
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(v->second, lines[i]);
  }
}

TEST(SealBatch, LinesComeInOrderUpToOneThatCannotBeSealed) {
  // Line 40 is too long for a box; the lines before it are handed out as they are sealed,
  // none after it, and sealing ahead stops there as well.
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i)
    lines.push_back(i == 40 ? std::string(30'000, 'x') : "line " + std::to_string(i));
  const auto sealer = BatchSealer::make(alice(), link(bob()), directory_of(bob()));
  ASSERT_TRUE(sealer);
  // The views point into lines, and SealedLines keeps a span over views. Both are declared before
  // it, so they are destroyed after it.
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  SealedLines sealed(*sealer, views);
  for (size_t i = 0; i < 40; ++i) {
    const std::string* payload = sealed.at(i);
    ASSERT_NE(payload, nullptr) << i;
    const auto m = opened(bob(), *payload);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(receive::verified(bob(), *m)->second, lines[i]);
  }
  sealed.ahead(63);
  EXPECT_EQ(sealed.held(), 40u);
  for (const size_t i : {40u, 41u, 63u, 64u}) EXPECT_EQ(sealed.at(i), nullptr) << i;

  // The same lines through seal_batch give an error and no partial result.
  const auto whole = seal_batch(alice(), link(bob()), directory_of(bob()), lines);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, Failure::CannotSeal);
}

TEST(SealBatch, ALongBatchIsSealedAWindowAheadOfWhatWasReleased) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back("line " + std::to_string(i));
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  const auto sealer = BatchSealer::make(alice(), link(bob()), directory_of(bob()));
  ASSERT_TRUE(sealer);
  {
    // Taken in waves of six, the next wave sealed ahead as a wave is out, and released
    // after each: every line in order, and never more than the window held.
    SealedLines sealed(*sealer, views);
    for (size_t s = 0; s < lines.size(); s += 6) {
      sealed.ahead(s + 11);
      for (size_t i = s; i < std::min(s + 6, lines.size()); ++i) {
        const std::string* payload = sealed.at(i);
        ASSERT_NE(payload, nullptr) << i;
        const auto m = opened(bob(), *payload);
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(receive::verified(bob(), *m)->second, lines[i]);
      }
      EXPECT_LE(sealed.held(), SealedLines::kSealedAhead) << s;
      // The signals were opened and compared above, because payload pointers below s + 6 are no
      // longer usable after this.
      sealed.release_below(s + 6);
    }
    EXPECT_EQ(sealed.held(), 0u);
    EXPECT_EQ(sealed.at(0), nullptr);  // released
  }
  // Sealing ahead stops at the window's edge with nothing released (line 64 is not sealed
  // once the lines before it are); a line asked for far past it is sealed all the same.
  SealedLines ahead(*sealer, views);
  ahead.ahead(299);
  ASSERT_NE(ahead.at(SealedLines::kSealedAhead - 1), nullptr);
  EXPECT_EQ(ahead.held(), SealedLines::kSealedAhead);
  const std::string* last = ahead.at(299);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(receive::verified(bob(), *opened(bob(), *last))->second, lines[299]);
}

TEST(SealBatch, ItsOwnThreadSealsAWindowAheadUntilLinesAreReleased) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "sealed by the caller alone";
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back("line " + std::to_string(i));
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  const auto sealer = BatchSealer::make(alice(), link(bob()), directory_of(bob()));
  ASSERT_TRUE(sealer);
  SealedLines sealed(*sealer, views);
  // Polls because the thread reports no progress, and gives up after 30 s so that a stalled thread
  // fails the test instead of hanging it. The count is read once more at the end, which decides
  // the result.
  const auto held_becomes = [&](size_t n) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         sealed.held() != n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sealed.held() == n;
  };
  // Nothing asked: the window is sealed all the same, and no further.
  ASSERT_TRUE(held_becomes(SealedLines::kSealedAhead));
  // Held drops from 64 to 34 and the limit moves to 30 + 64 = 94. The thread has room for more
  // than six lines, so it wakes and seals 64 to 93.
  sealed.release_below(30);
  ASSERT_TRUE(held_becomes(SealedLines::kSealedAhead));
  // The two ends of the moved window: the first line not released and the last one sealed ahead.
  for (const size_t i : {30u, 93u}) {
    const std::string* payload = sealed.at(i);
    ASSERT_NE(payload, nullptr) << i;
    EXPECT_EQ(receive::verified(bob(), *opened(bob(), *payload))->second, lines[i]);
  }
  // Reading lines that are sealed already moves neither end, so the count is still 94 - 30.
  EXPECT_EQ(sealed.held(), SealedLines::kSealedAhead);
}

TEST(SealBatch, CardsChooseTheProofAndTheSeal) {
  const auto lines = three_lines();
  Recipient no_card = directory_of(bob());
  no_card.card.reset();
  // The card is Bob's but the signature on it is Alice's, so it does not verify. Sealing then
  // falls back to the identity key alone instead of failing.
  Recipient bad_pq = directory_of(bob());
  bad_pq.pq_card->signature = auth::pq_card_of(alice()).signature;
  Recipient bare{bob().public_key(), std::nullopt, std::nullopt};
  struct Case {
    const char* what;
    Recipient r;
    uint8_t version;
    bool pair;
  };
  // The two cards act independently: card decides between pair proof and signature, pq_card
  // decides the box version. Whichever combination is used, the line must verify.
  const Case cases[] = {
      {"no classical card", no_card, 2, false},
      {"post-quantum card not signed by them", bad_pq, 1, true},
      {"no cards", bare, 1, false},
  };
  for (const Case& c : cases) {
    const auto sealed = seal_batch(alice(), link(bob()), c.r, lines);
    ASSERT_TRUE(sealed) << c.what;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(box_version(sealed->payloads[i]), c.version) << c.what;
      const auto m = opened(bob(), sealed->payloads[i]);
      ASSERT_TRUE(m) << c.what;
      EXPECT_EQ(m->sig.has_value(), !c.pair) << c.what;
      EXPECT_EQ(m->ak.has_value(), c.pair) << c.what;
      EXPECT_EQ(receive::verified(bob(), *m)->second, lines[i]) << c.what;
    }
  }
  // No lines is not an error: the sealer is still made, so the own link is returned with an empty
  // payload list.
  const auto empty = seal_batch(alice(), link(bob()), bare, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->from, link(alice()));
  EXPECT_TRUE(empty->payloads.empty());
  // The proof is made first and the failure comes from reading the recipient's key, hence
  // CannotSeal and not CannotSign.
  const auto unsealable = seal_batch(alice(), link(bob()), Recipient{"AAAA", {}, {}}, lines);
  ASSERT_FALSE(unsealable);
  EXPECT_EQ(unsealable.error().kind, Failure::CannotSeal);
  EXPECT_EQ(unsealable.error().detail, "could not seal the message");
}

// Changes one character to a different one, keeping the length and staying within the base64
// alphabet. The middle is used because the last character before padding can hold bits that a
// decoder ignores.
std::string flipped(std::string s) {
  s[s.size() / 2] = s[s.size() / 2] == 'A' ? 'B' : 'A';
  return s;
}

TEST(Verified, RefusesEveryTamperedSignal) {
  const auto lines = three_lines();
  const auto pair_batch = seal_batch(alice(), link(bob()), directory_of(bob()), lines).value();
  const auto sig_batch =
      seal_batch(alice(), link(bob()), Recipient{bob().public_key(), {}, {}}, lines).value();
  const SignalMessage p = *opened(bob(), pair_batch.payloads[0]);
  const SignalMessage s = *opened(bob(), sig_batch.payloads[0]);
  const SignalMessage later = *opened(bob(), pair_batch.payloads[1]);
  // The same lines and the same people, but a new message key; it supplies the values for the
  // replay case.
  const auto other_batch = seal_batch(alice(), link(bob()), directory_of(bob()), lines).value();
  const SignalMessage replay_source = *opened(bob(), other_batch.payloads[0]);
  // Both untouched signals must pass first, otherwise the refusals below would prove nothing about
  // the edits.
  ASSERT_TRUE(receive::verified(bob(), p) && receive::verified(bob(), s));

  using Edit = std::function<void(SignalMessage&)>;
  struct Case {
    const char* what;
    const SignalMessage& base;
    Edit edit;
  };
  // Cases on p test the pair proof and cases on s the signature. Some edits swap values that
  // belong together, to get past a check of one field alone: the replay case takes mk and ak from
  // the same other batch but keeps the old MAC, and the fresh mk comes with a MAC made under it
  // while the signature still covers the old key.
  const Case cases[] = {
      {"from of another", p, [](auto& m) { m.from = link(carol()); }},
      {"key of another", p, [](auto& m) { m.key = carol().public_key(); }},
      {"from and key of another", p,
       [](auto& m) { m.from = link(carol()), m.key = carol().public_key(); }},
      {"body", p, [](auto& m) { m.body = *m.body + " "; }},
      {"body of another line", p, [&](auto& m) { m.body = later.body; }},
      {"mk", p, [](auto& m) { m.mk = flipped(*m.mk); }},
      {"mac", p, [](auto& m) { m.mac = flipped(*m.mac); }},
      {"ak", p, [](auto& m) { m.ak = flipped(*m.ak); }},
      {"dh", p, [](auto& m) { m.dh = flipped(*m.dh); }},
      {"dhsig", p, [](auto& m) { m.dhsig = flipped(*m.dhsig); }},
      {"card of another key", p,
       [](auto& m) {
         // Key and signature of this card belong together, but Carol signed it while m.key is
         // still Alice's.
         m.dh = auth::card_of(carol()).key, m.dhsig = auth::card_of(carol()).signature;
       }},
      {"no ak and no sig", p, [](auto& m) { m.ak.reset(); }},
      {"no mk", p, [](auto& m) { m.mk.reset(); }},
      {"no mac", p, [](auto& m) { m.mac.reset(); }},
      {"not chat", p, [](auto& m) { m.type = signal::SignalType::Offer; }},
      {"replayed under another message key", p,
       [&](auto& m) { m.mk = replay_source.mk, m.ak = replay_source.ak; }},
      {"sig", s, [](auto& m) { m.sig = flipped(*m.sig); }},
      {"sig: body", s, [](auto& m) { m.body = "\x01nq1;k=del;id=1"; }},
      {"sig: mk with its own mac", s,
       [](auto& m) { m.mk = auth::new_message_key(), m.mac = auth::mac(*m.mk, *m.body); }},
      {"sig: from as bare code", s, [](auto& m) { m.from = m.from.substr(5); }},
      // Carol signs in Alice's name with her own key: every signature holds, only the key
      // that does not name "from" gives it away.
      {"sig: signed in another's name with the signer's key", s,
       [](auto& m) {
         m.from = link(alice());
         m.key = carol().public_key();
         m.sig = *carol().sign(auth::statement(m.from, link(bob()), *m.mk));
       }},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so changes do not add up and p and s stay intact for the
    // checks after the loop.
    SignalMessage m = c.base;
    c.edit(m);
    EXPECT_FALSE(receive::verified(bob(), m)) << c.what;
  }
  // Sent to Bob, shown to Carol (or re-sealed to her by Bob): not proven for her.
  EXPECT_FALSE(receive::verified(carol(), p));
  // The signed statement includes the recipient's link, so what was signed for Bob does not hold
  // when checked as Carol.
  EXPECT_FALSE(receive::verified(carol(), s));
  // Before any proof is looked at, Carol's identity cannot open a box sealed to Bob.
  EXPECT_FALSE(opened(carol(), pair_batch.payloads[0]));
}

}  // namespace
}  // namespace quindrel::chat::send
