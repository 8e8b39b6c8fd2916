/*
 * Checks the line-based text form of signal messages from both ends: built messages are encoded
 * and read back, and hand-written texts go to decode to fix what it accepts and refuses. The
 * round-trip and MAC tests share one filled-in message, so a field added there is covered by both.
 * The MAC test compares mac_text before and after changing fields, which shows which of them the
 * MAC binds.
 */
#include "quindrel/signal/signal.h"

#include <gtest/gtest.h>

#include <string>

namespace quindrel::signal {
namespace {

const std::string kFrom = "nq://from";

// The fields are set whatever the type, so the round trip also covers fields a type does not need.
// ak is present but empty and must come back so, not as absent; the line feed in body would break
// the line format if it were written raw.
SignalMessage full(SignalType t) {
  SignalMessage m(t, kFrom);
  m.key = "KEY", m.ufrag = "uf", m.pwd = "pw";
  m.candidates = {"candidate:1 1 udp 1 10.0.0.1 5000 typ host"};
  m.call = "0123456789abcdef";
  m.body = "\x01nq1;k=txt;id=1;b=hi\nthere";
  m.mk = "MK", m.mac = "MAC", m.sig = "SIG", m.ak = "", m.dh = "DH", m.dhsig = "DS";
  return m;
}

TEST(SignalText, EveryTypeRoundTrips) {
  // Relies on the enumerators running from 0 without gaps and on Chat being the last; a type added
  // after it would go untested.
  for (int t = 0; t <= static_cast<int>(SignalType::Chat); ++t) {
    const SignalMessage m = full(static_cast<SignalType>(t));
    EXPECT_EQ(SignalMessage::decode(m.encode()), m) << t;
    EXPECT_EQ(from_wire(wire(m.type)), m.type);
  }
  // Fields that are not set leave no line at all, and the order of the lines is fixed.
  SignalMessage ringing(SignalType::Ringing, kFrom);
  ringing.call = "0123456789abcdef";
  EXPECT_EQ(ringing.encode(), "v=1\ntype=ringing\nfrom=nq://from\ncall=0123456789abcdef\n");
}

TEST(SignalText, DecodeRefusesWhatTheTypeLacksOrTheLimitsForbid) {
  // A chat that lacks only its proof; aGk= is base64 for "hi".
  const std::string head = "v=1\ntype=chat\nfrom=f\nkey=k\nmk=m\nmac=c\nbody=aGk=\n";
  struct Case {
    std::string text;
    bool decodes;
  };
  // A repeated key takes its last value, so type=Ringing followed by type=busy decodes, while a
  // good body followed by a bad one does not. Unknown keys are ignored, yet their values are still
  // bounded. In aGl= the l is 100101, whose two low bits are left over and must be zero, as they
  // are in the k of aGk=.
  const Case cases[] = {
      {head + "sig=s\n", true},
      {head + "sig=\nak=a\ndh=d\ndhsig=s\n", true},
      {head + "sig=\nak=a\ndh=d\n", false},
      {head, false},
      {"v=1\ntype=offer\nfrom=f\nkey=k\nufrag=u\npwd=p", true},
      {"v=1\ntype=offer\nfrom=f\nkey=k\nufrag=u\npwd=", false},
      {"v=2\ntype=ringing\nfrom=f\n", false},
      {"v=01\ntype=ringing\nfrom=f\n", false},
      {"v=1\r\ntype=ringing\nfrom=f\n", false},
      {"type=ringing\nfrom=f\n", false},
      {"v=1\ntype=Ringing\nfrom=f\n", false},
      {"v=1\ntype=Ringing\ntype=busy\nfrom=f\n", true},
      {"v=1\ntype=busy\nfrom=\n", false},
      {"v=1\ntype=busy\nfrom=f\nother=x\n", true},
      {"v=1\ntype=busy\nfrom=f\nother=" + std::string(1025, 'x') + "\n", false},
      {"v=1\ntype=busy\nfrom=f\nnothing\n", false},
      {"v=1\ntype=busy\nfrom=f\n=x\n", false},
      {"v=1\ntype=candidate\nfrom=f\n", false},
      {head + "sig=s\nbody=aGk\n", false},
      // The body has a bound of its own, above the other values' and below the text's.
      {head + "sig=s\nbody=" + std::string(4096, 'A') + "\n", true},
      {head + "sig=s\nbody=" + std::string(4100, 'A') + "\n", false},
      {head + "sig=s\nbody=aGl=\n", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SignalMessage::decode(c.text).has_value(), c.decodes) << c.text;

  std::string cands = "v=1\ntype=candidate\nfrom=f\n";
  for (int i = 0; i < 32; ++i) cands += "cand=c\n";
  EXPECT_TRUE(SignalMessage::decode(cands));
  EXPECT_FALSE(SignalMessage::decode(cands + "cand=c\n"));

  const std::string busy = "v=1\ntype=busy\nfrom=f\n";
  // A malformed call does not refuse the message: it only leaves call unset, even when a valid one
  // came before it.
  EXPECT_EQ(SignalMessage::decode(busy + "call=0123456789ABCDEF\n")->call, std::nullopt);
  EXPECT_EQ(SignalMessage::decode(busy + "call=0123456789abcdef\ncall=x\n")->call, std::nullopt);
  // /w== is the single byte 0xFF, which is not UTF-8 and comes back as U+FFFD.
  EXPECT_EQ(SignalMessage::decode(head + "sig=s\nbody=/w==\n")->body, "\xEF\xBF\xBD");
  // The whole text is bounded in UTF-16 units.
  const std::string pad = "x=" + std::string(1022, 'y') + "\n";  // 1025 units a line
  std::string at_limit = busy;
  while (at_limit.size() + pad.size() <= kMaxTextUnits) at_limit += pad;
  // Line feeds fill what is left, so blank lines must be accepted; the text is ASCII, so one byte
  // is one unit.
  at_limit += std::string(kMaxTextUnits - at_limit.size() - 1, '\n') + "\n";
  ASSERT_EQ(at_limit.size(), kMaxTextUnits);
  EXPECT_TRUE(SignalMessage::decode(at_limit));
  EXPECT_FALSE(SignalMessage::decode(at_limit + "\n"));
}

TEST(SignalText, TheMacCoversEverythingButTheProof) {
  const SignalMessage m = full(SignalType::Offer);
  const std::string covered = mac_text(m);
  SignalMessage proof = m;
  proof.sig = "other", proof.mk = "other", proof.mac = "other", proof.ak.reset();
  proof.dh.reset(), proof.dhsig.reset();
  EXPECT_EQ(mac_text(proof), covered);
  // The receiver covers what it decoded.
  EXPECT_EQ(mac_text(*SignalMessage::decode(m.encode())), covered);
  for (auto change : std::initializer_list<void (*)(SignalMessage&)>{
           [](SignalMessage& x) { x.from = "nq://else"; },
           [](SignalMessage& x) { x.type = SignalType::Answer; },
           [](SignalMessage& x) { x.key = "KEY2"; },
           [](SignalMessage& x) { x.call = "fedcba9876543210"; },
           [](SignalMessage& x) { x.candidates.push_back("candidate:2"); },
           [](SignalMessage& x) { x.pwd = "pw2"; },
       }) {
    SignalMessage x = m;
    change(x);
    EXPECT_NE(mac_text(x), covered);
  }
  // For a chat the covered text is the body alone, without the other fields.
  EXPECT_EQ(mac_text(full(SignalType::Chat)), *full(SignalType::Chat).body);
}

}  // namespace
}  // namespace quindrel::signal
