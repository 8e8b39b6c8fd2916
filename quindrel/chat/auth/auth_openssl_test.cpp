/*
 * Pins the texts, signatures and tags of the chat proofs to fixed values and checks signatures
 * with OpenSSL directly, apart from the identity code that made them. Alice is the sender and Bob
 * the recipient throughout, both loaded from test data, so golden values repeat from run to run.
 * The later tests start from a card or an item that holds, then alter one part at a time and
 * expect a refusal or a fallback.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quindrel/chat/auth/auth.h"
#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/text/base64.h"

namespace quindrel::chat::auth {
namespace {

using nq::identity::Identity;
namespace tx = quindrel::chat::text;

using quindrel::chat::testing::alice;
using quindrel::chat::testing::bob;
std::string link(const Identity& id) { return id.fingerprint().uri(); }

// OpenSSL as the independent oracle: RSA PKCS #1 v1.5 with SHA-256 over the exact bytes.
bool openssl_verifies(const std::string& public_key, const std::string& message,
                      const std::string& signature) {
  const auto der = tx::unbase64(public_key).value();
  const auto sig = tx::unbase64(signature).value();
  // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets a separate
  // variable.
  const uint8_t* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The calls can return 0 or a negative number on failure, hence the comparison with 1. The
  // result is kept in ok so that both objects are freed on either outcome.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(),
                       reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Fixed, unlike the output of new_message_key, because the golden signature and pair MAC below
// cover this text.
const std::string kMk = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Golden texts: the labels and the statement layout are a wire format between
// installations and must never change.
TEST(ChatAuth, StatementsAreFixedTexts) {
  EXPECT_EQ(card_statement("nq://AB", "KEY"), "quindrel-dh-card-v1:nq://AB:KEY");
  EXPECT_EQ(pq_card_statement("nq://AB", "KEY"), "quindrel-pq-card-v1:nq://AB:KEY");
  EXPECT_EQ(statement("nq://A", "nq://B", "MK"), "quindrel-chat-sig-v1:nq://A:nq://B:MK");
  EXPECT_EQ(pair_statement("nq://A", "nq://B", "MK"), "quindrel-chat-mac-v2:nq://A:nq://B:MK");
}

// Whole signature texts can be compared because RSA PKCS #1 v1.5 adds no randomness: the same key
// and message give the same bytes. The same is true of the pair MAC.
TEST(ChatAuth, GoldenSignatureAndPairMacUnderFixedKeys) {
  const std::string from = link(alice()), to = link(bob());
  EXPECT_EQ(from, "nq://JT1Y1XA754Y5ENC19Z2WK9KRKR094Z212J745730DYSQH3X5KPA0");
  EXPECT_EQ(to, "nq://NVYP8MHQ7GTD41EXR4PAF6RWW3GDE51S1JP9SHCB1G49RHXR71C0");
  const Card card = card_of(alice());
  EXPECT_EQ(card.key, "1J6+9LDP4ym02ACkkS5jdLxppGo1tBY9+vnlQTRFDxQ=");
  EXPECT_EQ(card.signature,
            "cbbmk0ePIWa6Fa/y9U3cv/JHKHtmj3SFgolABuXCEmecUNFqBJtkPTroEsmeeWORT7wUFDofvL/7jS/W"
            "bd1qlcM5Xe4OGHeAfghMgAxQ94SB87pX4lpTZtTmy/rePRSIVqXOXNWwB+SEBzEVfFFtfYgJV5khDDZI"
            "zR0FwteEddhs7fkWZszlBco5H1YIQw+pzjIKQKRo9YCEQEVjLusCwV+D5T1/pMNHFF5ePkXJgs91k4It"
            "aTxnHmRnjbE6QB431RTPDvmk2ewoshjRm5/Te146GsrkXMtwju3LYAyJgvYN1QVmMTDPdFWTd39OKvsI"
            "1IKM90T4d+Gyq9GsmG+O9g==");
  // The golden text shows that the signature is unchanged; this shows that it is a valid one over
  // exactly the card statement.
  EXPECT_TRUE(
      openssl_verifies(alice().public_key(), card_statement(from, card.key), card.signature));
  // Without a recipient card, prove has no X25519 key to pair with and signs instead.
  const auto v1 = prove(alice(), from, to, kMk, bob().public_key(), std::nullopt);
  EXPECT_TRUE(openssl_verifies(alice().public_key(), statement(from, to, kMk),
                               std::get<Signature>(v1).sig));
  EXPECT_EQ(std::get<Signature>(v1).sig,
            "eWnoLDwk1LoVNubEVuGLMSbw0F2c99vf06lCJyxf1/mI5ZLCRLAUuCdX01BLD3ffoKqm/uPc1zOkiFpN"
            "ZSxwrbupj/IV64BPTXo2SFwdZsX31zp8SEL6oQ+Laf9mwnt0VBHrCUPR99u86BY2F7BMR+WSYK38VVjn"
            "7djEs7GRyLCVhK7HOXFecuFZ/KCq+I0OIAiWAvonOlJFcYOrkaAOh97qy1/80n9DrQlIQVjWMFz/BGQg"
            "YnbKsXFIggDxDQbPaW8eIsyuwmPOMnF926qfICFMQGJDf2yFBCzPd88YDhmFlejyHAwsOvFHQavwAxrC"
            "IYQ/abPzoF3ddYOLOHtmXw==");
  // Bob's valid card switches the result to a pair MAC. std::get throws when the variant holds
  // another kind, so a wrong choice fails the test here.
  const auto v2 = prove(alice(), from, to, kMk, bob().public_key(), card_of(bob()));
  EXPECT_EQ(std::get<PairMac>(v2).ak, "u5CXXkubd8aZvX++aS8yy+uahymOYkPu/0h6s6gKl/s=");
  // Symmetric: the recipient computes the same pair MAC from the other side.
  EXPECT_EQ(bob().pair_mac(*dh_key(card.key), pair_statement(from, to, kMk)),
            std::get<PairMac>(v2).ak);
}

TEST(ChatAuth, LineMacIsHmacSha256UnderTheDecodedKey) {
  // Checked against Python's hmac module.
  EXPECT_EQ(mac(kMk, "hello"), "U8QCcqcMFcpO4K9N8fFV/WxB4AziMH2Jh+zUuzan6ZA=");
  // A key that is not base64 keys the MAC with its own bytes, on both sides alike.
  EXPECT_EQ(mac("not base64!", "hello"), "xQhgPokbHk4d1/zgK5paci2wmFPEEIgxsKilUlZjFFk=");
  // An empty key and an empty line are still tagged; this is the case for which mac passes the
  // address of kEmpty. It is accepts that refuses an empty mk, not mac.
  EXPECT_EQ(mac("", ""), "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0=");
  const std::string mk = new_message_key();
  // 32 bytes are ten groups of three, which give 40 characters, and two bytes left over, which
  // give three characters and one "=": 44.
  EXPECT_EQ(mk.size(), 44u);
  EXPECT_EQ(tx::unbase64(mk)->size(), 32u);
  EXPECT_NE(mk, new_message_key());
}

TEST(ChatAuth, CardsHoldOnlyForTheirOwnerAndKey) {
  const Card a = card_of(alice());
  const Card pq = pq_card_of(alice());
  EXPECT_EQ(pq.key, alice().pq_public());
  const std::string la = link(alice()), ka = alice().public_key();
  EXPECT_TRUE(card_is_valid(la, ka, a, nq::identity::verify));
  EXPECT_TRUE(pq_card_is_valid(la, ka, pq, nq::identity::verify));
  EXPECT_FALSE(pq_card_is_valid(la, ka, a, nq::identity::verify));  // statements differ
  // From here each line spoils one thing: the link, the public key, the signature, the key, and
  // last the key swapped for Bob's under Alice's signature.
  EXPECT_FALSE(card_is_valid(link(bob()), ka, a, nq::identity::verify));
  EXPECT_FALSE(card_is_valid(la, bob().public_key(), a, nq::identity::verify));
  EXPECT_FALSE(card_is_valid(la, ka, Card{a.key, ""}, nq::identity::verify));
  EXPECT_FALSE(card_is_valid(la, ka, Card{"", a.signature}, nq::identity::verify));
  EXPECT_FALSE(card_is_valid(la, ka, Card{card_of(bob()).key, a.signature}, nq::identity::verify));
  int calls = 0;
  // Approves whatever it is asked, so the refusal below can only come from the test for empty
  // parts.
  const SignatureCheck counting = [&](auto, auto, auto) { return ++calls, true; };
  EXPECT_FALSE(card_is_valid(la, ka, Card{a.key, ""}, counting));
  EXPECT_EQ(calls, 0);  // an empty part is refused before any check
}

TEST(ChatAuth, ProveFallsBackToASignatureUnlessThePairCardHolds) {
  const std::string from = link(alice()), to = link(bob());
  const std::string kb = bob().public_key();
  const Card good = card_of(bob());
  // Bob really signs the given key text, so a card with a key of the wrong length passes the
  // signature check and is stopped only by dh_key.
  const auto signed_card = [&](std::string key) {
    return Card{key, bob().sign(card_statement(to, key)).value()};
  };
  // One byte below and one above the 32 that dh_key demands.
  const std::vector<uint8_t> b31(31, 7), b33(33, 7);
  const std::optional<Card> cards[] = {
      std::nullopt,
      Card{good.key, ""},
      Card{good.key, card_of(alice()).signature},  // not Bob's signature
      signed_card(tx::base64(b31)),
      signed_card(tx::base64(b33)),
  };
  for (const auto& card : cards) {
    const Proof p = prove(alice(), from, to, kMk, kb, card);
    // ASSERT ends the test at this point, because std::get in the next check would throw on
    // another kind of proof.
    ASSERT_TRUE(std::holds_alternative<Signature>(p)) << (card ? card->key : "none");
    EXPECT_TRUE(nq::identity::verify(alice().public_key(), statement(from, to, kMk),
                                     std::get<Signature>(p).sig));
  }
  // The same arguments with a good card give a pair MAC, so the fallbacks above are due to the
  // cards alone.
  EXPECT_TRUE(std::holds_alternative<PairMac>(prove(alice(), from, to, kMk, kb, good)));
}

// Builds one item from Alice to Bob that holds, once with a signature and once with a pair MAC,
// and then changes one argument per case.
TEST(ChatAuth, AcceptsOnlyWhatEveryStepHolds) {
  const std::string from = link(alice()), to = link(bob());
  const std::string ka = alice().public_key();
  const std::string body = "\x01nq1;k=txt;id=1;b=hello";
  const std::string mk = new_message_key();
  const std::string m = mac(mk, body);
  const std::string sig =
      std::get<Signature>(prove(alice(), from, to, mk, bob().public_key(), std::nullopt)).sig;
  const std::string ak =
      std::get<PairMac>(prove(alice(), from, to, mk, bob().public_key(), card_of(bob()))).ak;
  // prove took Bob's card, but the item carries Alice's: each side needs the other's public key to
  // reach the same pair MAC.
  const PairPart pair{ak, card_of(alice())};
  // Bob is the receiving identity in every case, even where the to text names someone else.
  const auto ok = [&](std::string f, std::string k, std::string key, std::optional<std::string> s,
                      std::string mc, std::string b, std::string t, std::optional<PairPart> pp) {
    return accepts(f, k, key, s, mc, b, t, pp, bob());
  };
  EXPECT_TRUE(ok(from, ka, mk, sig, m, body, to, std::nullopt));
  EXPECT_TRUE(ok(from, ka, mk, std::nullopt, m, body, to, pair));
  // An empty signature counts as none, so the pair MAC decides.
  EXPECT_TRUE(ok(from, ka, mk, "", m, body, to, pair));
  // Both present: the signature alone decides.
  EXPECT_FALSE(ok(from, ka, mk, sig + "x", m, body, to, pair));
  // With a valid signature the pair part is not looked at, so a broken one does no harm.
  EXPECT_TRUE(ok(from, ka, mk, sig, m, body, to, PairPart{"bad", Card{}}));

  std::string last = m;
  // Picks a character that is sure to differ. A 44-character tag ends in "=", so here it becomes
  // "A", and the length stays the same.
  last.back() = last.back() == 'A' ? 'B' : 'A';
  const std::string bare = from.substr(5);  // the same identity without "nq://"
  struct Case {
    const char* what;
    bool result;
  };
  // The "empty mk" case tags the body under the empty key, so its tag would match and the refusal
  // comes from the emptiness test. In "pair ak flipped", index 43 is the last of 44 characters.
  const Case refused[] = {
      {"mac last char", ok(from, ka, mk, sig, last, body, to, std::nullopt)},
      {"mac shorter", ok(from, ka, mk, sig, m.substr(1), body, to, std::nullopt)},
      {"body", ok(from, ka, mk, sig, m, body + "!", to, std::nullopt)},
      {"empty mk", ok(from, ka, "", sig, mac("", body), body, to, std::nullopt)},
      {"empty mac", ok(from, ka, mk, sig, "", body, to, std::nullopt)},
      {"empty from", ok("", ka, mk, sig, m, body, to, std::nullopt)},
      {"empty to", ok(from, ka, mk, sig, m, body, "", std::nullopt)},
      {"empty key", ok(from, "", mk, sig, m, body, to, std::nullopt)},
      {"from as bare code", ok(bare, ka, mk, sig, m, body, to, std::nullopt)},
      {"pair: from as bare code", ok(bare, ka, mk, std::nullopt, m, body, to, pair)},
      {"another recipient", ok(from, ka, mk, sig, m, body, from, std::nullopt)},
      {"pair for another recipient", ok(from, ka, mk, std::nullopt, m, body, from, pair)},
      {"no proof", ok(from, ka, mk, std::nullopt, m, body, to, std::nullopt)},
      {"pair without ak", ok(from, ka, mk, std::nullopt, m, body, to, PairPart{"", pair.card})},
      {"pair ak flipped", ok(from, ka, mk, std::nullopt, m, body, to,
                             PairPart{ak.substr(0, 43) + (ak[43] == 'A' ? "B" : "A"), pair.card})},
      {"card of another key",
       ok(from, ka, mk, std::nullopt, m, body, to, PairPart{ak, card_of(bob())})},
      {"card unsigned",
       ok(from, ka, mk, std::nullopt, m, body, to, PairPart{ak, Card{pair.card.key, ""}})},
      {"sender key of another", ok(from, bob().public_key(), mk, sig, m, body, to, std::nullopt)},
  };
  // The results were computed while the array was built; this loop only reports them by name.
  for (const Case& c : refused) EXPECT_FALSE(c.result) << c.what;
  // A message key that is not base64 still authenticates on both sides.
  EXPECT_TRUE(ok(
      from, ka, "plain key",
      std::get<Signature>(prove(alice(), from, to, "plain key", bob().public_key(), std::nullopt))
          .sig,
      mac("plain key", body), body, to, std::nullopt));
}

TEST(ChatAuth, KeyNamesOnlyItsOwnFingerprint) {
  const std::string ka = alice().public_key();
  EXPECT_TRUE(key_names(link(alice()), ka));
  EXPECT_TRUE(key_names(link(alice()).substr(5), ka));  // the bare code parses too
  EXPECT_FALSE(key_names(link(bob()), ka));
  EXPECT_FALSE(key_names("nq://nonsense", ka));
  EXPECT_FALSE(key_names(link(alice()), "AAAA"));
  // A 32-byte key comes through with its bytes in place. The single byte of "AQ==" and a text that
  // is no key at all both give nullopt.
  EXPECT_EQ(dh_key(tx::base64(std::vector<uint8_t>(32, 1))).value()[0], 1);
  EXPECT_FALSE(dh_key("AQ==").has_value());
  EXPECT_FALSE(dh_key("not base64").has_value());
}

TEST(ChatAuth, SameTagComparesLengthAndEveryByte) {
  EXPECT_TRUE(same_tag("abc", "abc"));
  // Two empty tags are equal here, which is why accepts refuses an empty mac_text and an empty ak
  // before it compares.
  EXPECT_TRUE(same_tag("", ""));
  EXPECT_FALSE(same_tag("abc", "abd"));
  EXPECT_FALSE(same_tag("abc", "ab"));
  EXPECT_FALSE(same_tag("xbc", "abc"));
}

}  // namespace
}  // namespace quindrel::chat::auth
