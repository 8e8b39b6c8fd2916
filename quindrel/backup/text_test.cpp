/*
 * Checks the backup text in both directions against literal strings. The reading tests mostly go
 * through decoded, which puts a good header before the body so that only the records decide the
 * result. Many message cases append words to kMsg and rely on a later key replacing an earlier
 * one. The writing tests build a Data by hand, encode it and decode the result again.
 */
#include "quindrel/backup/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quindrel::backup::Data;
using quindrel::backup::decode;
using quindrel::backup::encode;
using quindrel::backup::Message;
using quindrel::chat::line::ChatLine;
using quindrel::chat::line::Kind;
using quindrel::chat::line::Status;
using quindrel::chat::store::CallRecord;
using quindrel::chat::store::Direction;

// Ends with a line feed so that a body can follow directly, while kMsg has none so that words can
// be added to its line.
const std::string kTextHeader = "quindrel-backup v=1\n";
// "hi" in base64.
const std::string kMsg =
    "msg thread=t1 id=a1 mine=1 at=1700000000000 atus=1700000000000123 kind=TEXT status=SENT "
    "dur=0 ack=1 text=aGk=";

// Falls back to an empty Data when decoding fails, so the calling test reports the failure and
// goes on without reading an empty optional.
Data decoded(const std::string& body) {
  auto d = decode(kTextHeader + body);
  EXPECT_TRUE(d) << body;
  return d.value_or(Data{});
}

TEST(BackupText, HeaderDecidesWhetherTheTextIsABackup) {
  // The accepted texts hold nothing but a header and blank lines, so each must decode to an empty
  // Data. White space around the header is trimmed, but a tab inside it stays part of the word,
  // which then matches no header.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"quindrel-backup v=1\n", true},
      {"quindrel-backup v=1", true},
      {"\n  \r\n\tquindrel-backup   v=1  \r\n\n", true},
      {"hobrin-backup v=1\n", true},
      {"quindrel-backup v=2 v=1\n", true},  // the later value wins
      {"quindrel-backup v=1 v=2\n", false},
      {"quindrel-backup v=2\n", false},
      {"quindrel-backup v=01\n", false},
      {"quindrel-backup\n", false},
      {"Quindrel-backup v=1\n", false},
      {"quindrel-backup\tv=1\n", false},  // a tab does not separate words
      {kMsg + "\n" + kTextHeader, false},
      {"", false},
      {" \n\t\n", false},
  };
  for (const auto& c : cases) {
    const auto d = decode(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d) {
      EXPECT_EQ(*d, Data{}) << c.text;
    }
  }
}

TEST(BackupText, ReadsAMessageWithItsDefaults) {
  const Data d = decoded("\n   " + kMsg + "   \r\n\n");
  // Stops the test here if the message was skipped, as the next line indexes the vector.
  ASSERT_EQ(d.messages.size(), 1u);
  const Message& m = d.messages[0];
  EXPECT_EQ(m.thread, "t1");
  ChatLine want("a1", true, "hi", 1700000000000);
  // The constructor takes neither the stamp nor ack, so both are set by hand to match kMsg.
  want.at_us = 1700000000000123;
  want.ack = true;
  EXPECT_EQ(m.line, want);
  EXPECT_FALSE(m.img);

  // Leaves out dur, ack and fwd to show their defaults. The empty text is a present value, not a
  // missing one, so the message is kept.
  const auto empty = decoded("msg thread=t id=b mine=1 at=5 atus=5000 kind=TEXT status=SENT text=");
  ASSERT_EQ(empty.messages.size(), 1u);
  const auto& l = empty.messages[0].line;
  EXPECT_EQ(l.text, "");
  EXPECT_EQ(l.duration, 0);
  EXPECT_TRUE(l.ack);
  EXPECT_FALSE(l.fwd);
}

// Each case changes kMsg by appending words (a later key wins) or by replacing it.
TEST(BackupText, MessageFieldsAreCheckedOneByOne) {
  struct Case {
    std::string line;
    bool kept;
  };
  // The first rows each spoil one required field; the last four are kept. 9223372036854775808 is
  // one above the largest int64_t, while -9223372036854775808 is the smallest and still fits. In
  // the row with a tab, "atus=1\tkind=TEXT" is a single word, so atus is no number and kind is
  // missing.
  const Case skipped[] = {
      {kMsg + " mine=2", false},
      {kMsg + " mine=", false},
      {kMsg + " kind=text", false},
      {kMsg + " status=", false},
      {kMsg + " status=sent", false},
      {kMsg + " text=aGk", false},    // padding missing
      {kMsg + " text=aGl=", false},   // spare bits set
      {kMsg + " text=/w==", false},   // 0xFF is not UTF-8
      {kMsg + " text=aG k=", false},  // the space ends the value
      {kMsg + " at=", false},
      {kMsg + " at=+", false},
      {kMsg + " at=-", false},
      {kMsg + " at=9223372036854775808", false},
      {kMsg + " at=1e3", false},
      {kMsg + " atus=+-1", false},
      {"msg id=a1 mine=1 at=1 atus=1 kind=TEXT status=SENT text=", false},     // no thread
      {"msg thread=t mine=1 at=1 atus=1 kind=TEXT status=SENT text=", false},  // no id
      {"msg thread=t id=a mine=1 at=1 kind=TEXT status=SENT text=", false},    // no atus
      {"msg thread=t id=a mine=1 at=1 atus=1\tkind=TEXT status=SENT text=", false},
      {"msg  thread=t  id=a  mine=1  at=1  atus=1  kind=TEXT  status=SENT  text=", true},
      {kMsg + " =x y z=", true},
      {kMsg + " at=-9223372036854775808", true},
      {kMsg + " at=+12", true},
  };
  for (const auto& c : skipped)
    EXPECT_EQ(decoded(c.line).messages.size(), c.kept ? 1u : 0u) << c.line;

  // These fields never cost the message: a bad value gives the default for that field alone, as "
  // dur=x" gives 0 and " img=../a1.img" gives no image.
  const struct {
    std::string extra;
    int64_t dur;
    bool ack, fwd;
    std::optional<std::string> img;
  } optional[] = {
      {" dur=x", 0, true, false, std::nullopt},  {" dur=-7", -7, true, false, std::nullopt},
      {" ack=0", 0, false, false, std::nullopt}, {" ack=no", 0, true, false, std::nullopt},
      {" fwd=1", 0, true, true, std::nullopt},   {" fwd=true", 0, true, false, std::nullopt},
      {" img=a1.img", 0, true, false, "a1.img"}, {" img=../a1.img", 0, true, false, std::nullopt},
      {" img=", 0, true, false, std::nullopt},
  };
  for (const auto& c : optional) {
    const Data d = decoded(kMsg + c.extra);
    ASSERT_EQ(d.messages.size(), 1u) << c.extra;
    const auto& m = d.messages[0];
    EXPECT_EQ(m.line.duration, c.dur) << c.extra;
    EXPECT_EQ(m.line.ack, c.ack) << c.extra;
    EXPECT_EQ(m.line.fwd, c.fwd) << c.extra;
    EXPECT_EQ(m.img, c.img) << c.extra;
  }
}

TEST(BackupText, OtherRecordsAndTheirLimits) {
  const Data d = decoded(
      "call id=c1 peer=p1 dir=DIALED atus=-5 dur=61\n"
      "call id=c2 peer=p1 dir=RECEIVED atus=7 dur=x\n"
      "call id=c3 peer=p1 dir=dialed atus=7\n"
      "call id=c4 dir=MISSED atus=7\n"
      "timer thread=a s=31536000 v=1\n"
      "timer thread=b s=31536001 v=1\n"
      "timer thread=c s=-1 v=1\n"
      "timer thread=d s=30 v=0\n"
      "timer thread=e s=0 v=3\n"
      "timer thread=f s=30 v=2147483648\n"
      "timer thread=a s=60 v=2\n"
      "unread thread=a count=0\n"
      "unread thread=b count=+4\n"
      "unread thread=c count=-1\n"
      "unread thread=d count=3\n"
      "unread thread=d count=9\n"
      "contact fp=f1 name=QW5u verified=1\n"
      "contact fp=f2 name=QW5u verified=true\n"
      "contact fp=f3 name=QW5\n"
      "contact name=QW5u\n"
      "nonsense a=b\n"
      "timer\n");
  // c3 is dropped because direction words are case-sensitive, c4 because it has no peer. A
  // negative stamp is kept, and the unreadable duration of c2 becomes 0.
  EXPECT_EQ(d.calls, (std::vector<CallRecord>{{"c1", "p1", Direction::DIALED, -5, 61},
                                              {"c2", "p1", Direction::RECEIVED, 7, 0}}));
  using T = quindrel::chat::disappearing::Timer;
  // Thread a is first read with the longest time allowed, 31536000, and then replaced by 60 with
  // version 2. b is one second too long, c is negative, d has version 0 and f has a version one
  // above the int32_t maximum. e stays, as 0 seconds is in range.
  EXPECT_EQ(d.timers, (std::map<std::string, T>{{"a", {60, 2}}, {"e", {0, 3}}}));
  // "+4" reads as 4, a sign of "-" is refused for an unsigned count, and for d the later 9
  // replaces 3.
  EXPECT_EQ(d.unread, (std::map<std::string, uint64_t>{{"b", 4}, {"d", 9}}));
  // f2 is kept but not verified, as only "1" counts. f3 lacks its base64 padding, and the last
  // contact has no fp.
  EXPECT_EQ(d.contacts, (std::vector<quindrel::backup::ContactEntry>{{"f1", "Ann", true},
                                                                     {"f2", "Ann", false}}));
}

TEST(BackupText, WritesEveryRecordInItsOrder) {
  Data d;
  ChatLine own("a1", true, "hi there", 1700000000000);  // stamp 0: written from the wall time
  own.kind = Kind::IMAGE;
  own.status = Status::READ;
  own.fwd = true;
  ChatLine theirs("b2", false, "", 5);
  theirs.at_us = 5001;
  theirs.duration = 42;
  theirs.ack = true;
  theirs.kind = Kind::CALL;
  // Messages keep their order in the vector, so t2 comes first, while unread and timers are maps
  // and are written by thread, t1 before t2.
  d.messages = {{"t2", own, "a1.img"}, {"t1", theirs, std::nullopt}};
  d.calls = {{"b2", "t1", Direction::MISSED, 5001, 42}};
  d.unread = {{"t2", 0}, {"t1", 3}};
  d.contacts = {{"f1", "Zoë K", true}};
  // Both values for t2 are outside the reader's limits, and encode must write them all the same.
  d.timers = {{"t2", {31536001, 0}}, {"t1", {300, 2}}};
  const std::string want =
      "quindrel-backup v=1\n"
      "msg thread=t2 id=a1 mine=1 at=1700000000000 atus=1700000000000000 kind=IMAGE "
      "status=READ dur=0 ack=0 text=aGkgdGhlcmU= img=a1.img fwd=1\n"
      "msg thread=t1 id=b2 mine=0 at=5 atus=5001 kind=CALL status=SENT dur=42 ack=1 text=\n"
      "call id=b2 peer=t1 dir=MISSED atus=5001 dur=42\n"
      "unread thread=t1 count=3\n"
      "unread thread=t2 count=0\n"
      "contact fp=f1 name=Wm/DqyBL verified=1\n"
      "timer thread=t1 s=300 v=2\n"
      "timer thread=t2 s=31536001 v=0\n";
  EXPECT_EQ(encode(d), want);

  // Reading applies its limits to what writing let through; the rest comes back whole.
  const auto back = decode(want);
  ASSERT_TRUE(back);
  Data expected = d;
  // The written stamp comes back in place of 0: 1700000000000 ms times 1000.
  expected.messages[0].line.at_us = 1700000000000000;
  expected.unread.erase("t2");
  // Skipped on reading, with 31536001 seconds one over the limit and version 0 below 1.
  expected.timers.erase("t2");
  EXPECT_EQ(*back, expected);
}

TEST(BackupText, ExtremeStampsAreWrittenSaturated) {
  Data d;
  // In microseconds this time would be about 100 times the int64_t maximum, so the multiplication
  // must stop at the limit instead of overflowing.
  d.messages = {{"t", ChatLine("a", false, "", INT64_MAX / 10), std::nullopt}};
  const auto back = decode(encode(d));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->messages.size(), 1u);
  EXPECT_EQ(back->messages[0].line.at_us, INT64_MAX);
}

TEST(BackupText, Base64OfUtf8Only) {
  using quindrel::backup::unb64;
  // A four-byte character followed by ASCII. The escape \xB7 ends at "P", which is not a hex
  // digit.
  EXPECT_EQ(unb64("8J+Tt1Bob3Rv"), "\xF0\x9F\x93\xB7Photo");
  EXPECT_EQ(unb64(""), "");
  // Decodes to the bytes ED A0 80, which follow the UTF-8 bit pattern but stand for U+D800.
  EXPECT_FALSE(unb64("7aCA"));  // an encoded surrogate
  // Even one line feed after the padding is refused.
  EXPECT_FALSE(unb64("aGk=\n"));
  EXPECT_FALSE(unb64("aGk"));
}

}  // namespace
