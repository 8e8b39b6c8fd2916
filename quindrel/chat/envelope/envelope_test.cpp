/*
 * Pins the envelope text form through its public functions alone. Table-driven cases feed lines,
 * texts, numbers and file names in, and compare the result with a literal written out here.
 * Encoding and decoding are first checked against each other over one list of samples, then
 * separately: exact output strings for the writer, accept-or-refuse lines for the reader, and the
 * values read from lenient lines. The later tests cover cutting long texts, fresh ids, coordinate
 * formatting and parsing, and file-name reduction. The tests share constants and small builders
 * but no changing state, so they can run in any order.
 */
#include "quindrel/chat/envelope/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quindrel/chat/text/base64.h"

namespace quindrel::chat::envelope {
namespace {

// A std::string rather than the view, so that the cases can build lines with `+`.
const std::string P(kPrefix);

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
const std::string kId = "0123456789abcdef";
const std::string kHash = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// Consecutive bytes from `start`, wrapping past 255, so different starts give different keys. A
// digest of key(0) and a file key of key(7) in one envelope would show up as unequal if the two
// fields were swapped.
Key32 key(uint8_t start) {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

TEST(ChatEnvelope, EveryKindRoundTrips) {
  // Samples sit at the edges of their ranges: frame 1999 of 2000 is the last one, as frame numbers
  // start at 0, while an ack of 40000 of 40000 is a count and may equal n. The first body holds
  // ";" and a newline to show that a body needs no escaping.
  const std::vector<ChatEnvelope> all = {
      Text{kId, Stamp{30, 3}, true, "hi; k=del\nsecond line"},
      Text{kId, Stamp{0, std::nullopt}, false, ""},
      Delivered{{kId, "ab"}},
      Read{{"0"}},
      FrameAck{kId, 40000, 40000, true},
      Delete{kId},
      ImageFrame{kId, 1999, 2000, true, std::vector<uint8_t>(928, 0xFE)},
      FileMeta{kId, 25600000, "r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", key(0), Stamp{5, 1},
               true, true, true, key(7)},
      FileMeta{kId, 0, "", "", std::nullopt, std::nullopt, false, false, false, std::nullopt},
      ImageMeta{kId, 1280000, key(1), std::nullopt, true, false, true, std::nullopt},
      Restart{kId},
      FileFrame{kId, 0, 1, false, {1}},
      Retry{kId, {0, 39999, 5}},
      DataOffer{kId, "uf", "pw", {"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host"}},
      DataAnswer{kId, "u", "p", std::vector<std::string>(12, "c")},
      DataDecline{kId},
      Location{kId, -33.86785, 151.20732, Stamp{60, std::nullopt}, true},
      TimerSet{kId, 31536000, 2147483647},
      FrameNeed{kId, 40000, {{0, 4}, {7, 7}, {9, 39999}}},
      Stop{kId},
  };
  // One slot per variant alternative. Text and FileMeta appear twice in the samples, with and
  // without their optional parts, so counting envelopes would give 20 rather than the number of
  // kinds.
  std::vector<bool> seen(std::variant_size_v<ChatEnvelope::Item>);
  for (const ChatEnvelope& e : all) {
    const std::string line = e.encode();
    ASSERT_TRUE(is_frame(line)) << line;
    // An optional is compared with a plain value here: a failed decode is empty, compares unequal
    // and is reported without being dereferenced.
    EXPECT_EQ(ChatEnvelope::decode(line), e) << line;
    seen[e.item.index()] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 18);
}

TEST(ChatEnvelope, WritesFieldsInTheirOrder) {
  // The body has to be the last field, because the reader takes all that follows "b=" as text.
  EXPECT_EQ(ChatEnvelope(Text{kId, Stamp{30, 3}, true, "x"}).encode(),
            P + ";k=txt;id=" + kId + ";t=30;tv=3;fw=1;b=x");
  EXPECT_EQ(ChatEnvelope(Delivered{{"aa", "bb"}}).encode(), P + ";k=dlv;ids=aa,bb");
  EXPECT_EQ(ChatEnvelope(TimerSet{"1", 0, 4}).encode(), P + ";k=ttl;id=1;t=0;tv=4");
  EXPECT_EQ(ChatEnvelope(Location{"1", 52.52, -0.0, std::nullopt, false}).encode(),
            P + ";k=loc;id=1;at=52.52000,-0.00000");
  // An empty mime type is still written as "ft=", as the reader requires that field, while false
  // flags and absent optionals leave no trace.
  EXPECT_EQ(ChatEnvelope(FileMeta{"1", 3, "a", "", std::nullopt, std::nullopt, false, true, false,
                                  std::nullopt})
                .encode(),
            P + ";k=fmeta;id=1;n=3;fn=YQ==;ft=;rp=1");
  // Each candidate is encoded on its own. Base64 has neither "," nor ";", so a candidate's content
  // can't be mistaken for a separator.
  EXPECT_EQ(ChatEnvelope(DataOffer{"1", "u", "p", {"a", "b"}}).encode(),
            P + ";k=dpo;id=1;u=dQ==;p=cA==;c=YQ==,Yg==");
  // The largest text piece with a full stamp stays within one call text.
  const std::string piece(kPieceBytes, 'a');
  // 4 bytes of prefix, 6 for the kind, 20 for the id, 11 for t, 14 for tv, 5 for fw and 3 for
  // ";b=" make 63, and 63 + 864 = 927. A new text field or a larger kPieceBytes moves this sum.
  EXPECT_EQ(ChatEnvelope(Text{kId, Stamp{12345678, 1234567890}, true, piece}).encode().size(),
            927u);
}

TEST(ChatEnvelope, ReaderTakesOrRefusesAsTheFieldRulesSay) {
  const std::string t = P + ";k=txt;id=" + kId;
  // Shared tail of the img and file cases, valid in itself, so that n and q alone decide the
  // outcome.
  const std::string frame = ";id=1;e=1;b=AQ==";
  const std::string c1 = "Yw==";  // "c"
  // This list and the three below are well formed apart from their length, so a refusal can come
  // from the item count alone.
  std::string ids257 = P + ";k=read;ids=";
  for (int i = 0; i < 257; ++i) ids257 += (i ? ",a" : "a");
  std::string q121 = P + ";k=fretry;id=1;q=";
  for (int i = 0; i < 121; ++i) q121 += (i ? ",1" : "1");
  std::string g65 = P + ";k=fneed;id=1;n=1000;g=";
  // Frames 0, 2, 4 up to 128 lie two apart because touching ranges merge into one, which would
  // bring the count down. 128 also stays below n=1000.
  for (int i = 0; i < 65; ++i) g65 += (i ? "," : "") + std::to_string(i * 2);
  std::string c13 = P + ";k=dpo;id=1;u=dQ==;p=cA==;c=";
  // One more than the 12 candidates that round-trip in the DataAnswer sample above.
  for (int i = 0; i < 13; ++i) c13 += (i ? "," : "") + c1;
  struct Case {
    std::string text;
    bool decodes;
  };
  // Many cases come in pairs on either side of a limit, such as ids of 32 and 33 digits.
  // Strictness depends on the kind: a malformed stamp spoils a txt but is ignored on a del, and a
  // broken h is tolerated in fmeta but refused in imeta, whose digest is not optional. A broken fk
  // refuses both. For frame bytes, 1236 base64 characters give 927 bytes, so "AA==" reaches 928
  // and "AAA=" 929.
  const Case cases[] = {
      {t + ";b=", true},
      {t, false},  // no body
      {t + ";b=x;k=del;id=00", true},
      {t + ";b=x;", true},  // the body runs to the end
      {P + ";k=del;id=1;", false},
      {P + ";k=del;id=1;x", false},
      {P, false},
      {P + ":k=del;id=1", false},
      {"\x01nq2;k=del;id=1", false},
      {P + ";k=DEL;id=1", false},
      {P + ";k=nope;id=1", false},
      {P + ";id=1", false},
      {P + ";k=del;id=ABC", false},
      {P + ";k=del;id=", false},
      {P + ";k=del;id=" + std::string(33, 'a'), false},
      {P + ";k=del;id=" + std::string(32, 'a'), true},
      {P + ";k=del;id=zz;id=1", true},  // the last occurrence counts
      {P + ";k=del;;id=1", false},      // an empty segment hides the next key
      {P + ";k=dlv;ids=,aa,,bb,", true},
      {P + ";k=dlv;ids=", false},
      {P + ";k=dlv;ids=,,,", false},
      {P + ";k=dlv;ids=aa,AA", false},
      {ids257, false},
      {t + ";tv=3;b=x", false},
      {P + ";k=del;id=1;t=x;tv=y", true},
      {t + ";t=31536001;b=x", false},
      {t + ";t=+30;b=x", true},
      {t + ";t=-1;b=x", false},
      {t + ";t=+;b=x", false},
      {t + ";t=30;tv=0;b=x", false},
      {t + ";t=30;tv=2147483648;b=x", false},
      {P + ";k=ttl;id=1;t=30", false},
      {P + ";k=ttl;id=1;t=30;tv=1", true},
      {P + ";k=img;n=2001;q=0" + frame, false},
      {P + ";k=file;n=2001;q=0" + frame, true},
      {P + ";k=file;n=40001;q=0" + frame, false},
      {P + ";k=file;n=5;q=5" + frame, false},
      {P + ";k=file;n=5;q=-1" + frame, false},
      {P + ";k=iack;id=1;n=5;q=5", true},
      {P + ";k=iack;id=1;n=5;q=6", false},
      {P + ";k=iack;id=1;n=0;q=0", false},
      {P + ";k=file;id=1;n=1;q=0;b=", false},
      {P + ";k=file;id=1;n=1;q=0;b=" + std::string(1236, 'A') + "AA==", true},   // 928 bytes
      {P + ";k=file;id=1;n=1;q=0;b=" + std::string(1236, 'A') + "AAA=", false},  // 929 bytes
      {P + ";k=file;id=1;n=1;q=0;b=" + std::string(1240, 'A'), false},
      {P + ";k=file;id=1;n=1;q=0;b=AQ", false},
      {P + ";k=file;id=1;n=1;q=0;b=AR==", false},  // spare bits set
      {P + ";k=fmeta;id=1;n=1;fn=;ft=;h=broken", true},
      {P + ";k=fmeta;id=1;n=1;fn=;ft=", true},
      // A file name holds 200 UTF-16 units at most, however many bytes they take.
      {P + ";k=fmeta;id=1;n=1;fn=" + text::base64(std::string(200, 'a')) + ";ft=", true},
      {P + ";k=fmeta;id=1;n=1;fn=" + text::base64(std::string(201, 'a')) + ";ft=", false},
      {P + ";k=fmeta;id=1;n=1;fn=" + text::base64(repeat("\xE2\x82\xAC", 200)) + ";ft=", true},
      {P + ";k=fmeta;id=1;n=1;fn=" + text::base64(repeat("\xF0\x9F\x98\x80", 100)) + ";ft=",
       true},
      {P + ";k=fmeta;id=1;n=1;fn=" + text::base64(repeat("\xF0\x9F\x98\x80", 101)) + ";ft=",
       false},
      {P + ";k=fmeta;id=1;n=1;fn=" + std::string(1 << 20, 'A') + ";ft=", false},
      {P + ";k=fmeta;id=1;n=1;ft=", false},
      {P + ";k=fmeta;id=1;n=25600001;fn=;ft=", false},
      {P + ";k=fmeta;id=1;n=1;fn=;ft=;fk=broken", false},
      {P + ";k=fmeta;id=1;n=1;fn=;ft=;fk=" + kHash, true},
      {P + ";k=imeta;id=1;n=1;h=" + kHash, true},
      {P + ";k=imeta;id=1;n=1;h=broken", false},
      {P + ";k=imeta;id=1;n=1;h=" + kHash + ";fk=AAAA", false},
      {P + ";k=imeta;id=1;n=1280001;h=" + kHash, false},
      {P + ";k=fretry;id=1;q=0,39999", true},
      {P + ";k=fretry;id=1;q=40000", false},
      {P + ";k=fretry;id=1;q=,", false},
      {q121, false},
      {P + ";k=fneed;id=1;n=6;g=0-3,2-5", true},
      {P + ";k=fneed;id=1;n=6;g=5-3", false},
      {P + ";k=fneed;id=1;n=6;g=0-6", false},
      {g65, false},
      {c13, false},
      {P + ";k=dpo;id=1;u=;p=cA==;c=" + c1, false},
      {P + ";k=dpo;id=1;u=dQ==;p=cA==;c=" + c1 + ",@@@@", false},
      {P + ";k=dpa;id=1;u=dQ==;p=cA==;c=,," + c1, true},
      {P + ";k=dpa;id=1;u=dQ==;p=cA==;c=", false},
      {P + ";k=loc;id=1;at=91,0", false},
      {P + ";k=loc;id=1;at=1,2,3", false},
      {P + ";k=loc;id=1;at=inf,0", false},
      {P + ";k=loc;id=1;at=1e999,0", false},
      {P + ";k=loc;id=1;at= 12.5d , 13.25F ", true},
      {P + ";k=loc;id=1;at=0x1p3,0", false},
  };
  for (const Case& c : cases) {
    // Checks acceptance alone; the next test looks at the values that lenient lines produce.
    EXPECT_EQ(ChatEnvelope::decode(c.text).has_value(), c.decodes) << c.text;
  }
}

TEST(ChatEnvelope, ReaderKeepsWhatTheLastFieldsSay) {
  const auto body = ChatEnvelope::decode(P + ";k=txt;id=1;b=x;k=del;id=00");
  // std::get throws when the variant holds another kind, so this also proves that the "k=del"
  // inside the body did not change the kind.
  EXPECT_EQ(std::get<Text>(body->item).body, "x;k=del;id=00");
  EXPECT_EQ(std::get<Delete>(ChatEnvelope::decode(P + ";k=del;id=aa;id=bb")->item).id, "bb");
  EXPECT_EQ(std::get<Delivered>(ChatEnvelope::decode(P + ";k=dlv;ids=,aa,,bb,")->item).ids,
            (std::vector<std::string>{"aa", "bb"}));
  // A stamp without tv stays distinct from one with a version: tv is empty, not 0.
  EXPECT_EQ(std::get<Text>(ChatEnvelope::decode(P + ";k=txt;id=1;t=+30;b=")->item).stamp,
            (Stamp{30, std::nullopt}));
  // 0-2 and 3-4 touch and come back as the single range 0-4, so the decoded ranges need not match
  // the written ones.
  EXPECT_EQ(std::get<FrameNeed>(ChatEnvelope::decode(P + ";k=fneed;id=1;n=6;g=0-2,3-4")->item).g,
            (ranges::Ranges{{0, 4}}));
  // "AA==" is valid base64 but one byte instead of 32: the digest is dropped and the envelope
  // kept.
  EXPECT_EQ(
      std::get<FileMeta>(ChatEnvelope::decode(P + ";k=fmeta;id=1;n=1;fn=;ft=;h=AA==")->item).digest,
      std::nullopt);
  const auto loc =
      std::get<Location>(ChatEnvelope::decode(P + ";k=loc;id=1;at= 12.5d , 13.25F ")->item);
  // 12.5 and 13.25 are exact in binary, so plain equality is sound.
  EXPECT_EQ(loc.lat, 12.5);
  EXPECT_EQ(loc.lon, 13.25);
  // Invalid UTF-8 in a base64 text becomes U+FFFD.
  const auto meta = ChatEnvelope::decode(P + ";k=fmeta;id=1;n=1;fn=/w==;ft=");
  EXPECT_EQ(std::get<FileMeta>(meta->item).name, "\xEF\xBF\xBD");
}

TEST(ChatEnvelope, PlainTextIsNotAFrame) {
  for (const std::string& s : {std::string("hello"), P, P + "x", std::string("\x01nq1")})
    EXPECT_FALSE(is_frame(s)) << s;
  // Passing this test promises less than decoding: a line with ";id=1" and no kind is a frame, yet
  // decode refuses it.
  EXPECT_TRUE(is_frame(P + ";"));
}

// U+00E9 is 2 bytes, U+20AC 3 bytes, U+1F600 4 bytes and 2 UTF-16 units.
const std::string e2 = "\xC3\xA9", e3 = "\xE2\x82\xAC", e4 = "\xF0\x9F\x98\x80";

std::string times(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextPieces, CutWhereTheRuleSays) {
  struct Case {
    std::string text;
    std::vector<size_t> sizes;  // bytes of each piece
  };
  // An empty text still gives one empty piece. In the "a" plus 288 case, 1 + 287 * 3 = 862 and one
  // more character would make 865. With the space after 433 units, the space stays in the first
  // piece, hence 434.
  const Case cases[] = {
      {"", {0}},
      {std::string(864, 'a'), {864}},
      {std::string(865, 'a'), {864, 1}},
      {times(e2, 433), {864, 2}},
      {times(e3, 289), {864, 3}},
      {"a" + times(e3, 288), {862, 3}},  // the character that would pass 864 moves on
      {times(e4, 217), {864, 4}},
      {"a" + times(e4, 216), {861, 4}},  // a 4-byte character is never split
      // A space 433 units in: cut after it.
      {std::string(433, 'a') + " " + std::string(500, 'b'), {434, 500}},
      // A space exactly 432 units in: cut in the middle of the word at 864 bytes.
      {std::string(432, 'a') + " " + std::string(500, 'b'), {864, 69}},
      // UTF-16 units decide, not characters: 370 characters but 440 units before the space...
      {std::string(300, 'a') + times(e4, 70) + " " + std::string(600, 'b'), {581, 600}},
      // ...and not bytes: 600 bytes but 300 units before the space.
      {times(e2, 300) + " " + std::string(600, 'b'), {864, 337}},
  };
  for (const Case& c : cases) {
    const auto pieces = text_pieces(c.text);
    std::vector<size_t> sizes;
    std::string joined;
    // The pieces are views into c.text, which outlives them here.
    for (auto p : pieces) sizes.push_back(p.size()), joined += p;
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(sizes, c.sizes) << c.text.size();
  }
}

TEST(TextPieces, SplitGivesFreshTextEnvelopes) {
  // The same text as the 434 and 500 case above, so two envelopes are expected.
  const std::string text = std::string(433, 'a') + " " + std::string(500, 'b');
  const auto env = split_text(text);
  ASSERT_EQ(env.size(), 2u);
  const auto& a = std::get<Text>(env[0].item);
  const auto& b = std::get<Text>(env[1].item);
  EXPECT_EQ(a.body + b.body, text);
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(a.stamp || a.fw);
}

TEST(EnvelopeIds, AreSixteenLowerHexDigits) {
  const std::string a = new_id(), b = new_id();
  // Rests on chance: two draws of 8 random bytes coincide once in 2^64.
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Coordinates, FixedRoundsTheShortestFormHalfUp) {
  struct Case {
    double x;
    const char* want;
  };
  // Values such as 0.000005 have no exact binary form, so rounding works on the shortest decimal
  // digits. Half up applies to the magnitude: -179.999995 becomes -180.00000. The sign survives
  // even when all digits round to zero, and 9.999996 carries into a new integer digit.
  const Case cases[] = {
      {52.52, "52.52000"},     {9.999996, "10.00000"},     {0.000015, "0.00002"},
      {0.0000049, "0.00000"},  {0.000005, "0.00001"},      {-0.0, "-0.00000"},
      {-0.000001, "-0.00000"}, {0.0, "0.00000"},           {-179.999995, "-180.00000"},
      {1.000005, "1.00001"},   {123456.7, "123456.70000"}, {1e21, "1000000000000000000000.00000"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed(c.x), c.want) << c.x;
}

TEST(Coordinates, JavaDoubleReadsDecimalNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // Overflow is not a refusal at this level: "1e999" reads as infinity, and it is geo_parse that
  // turns it down for a location. Underflow reads as zero. The no-break space fails because
  // trimming stops at U+0020.
  const Case cases[] = {
      {"12.5", 12.5},
      {" 12.5d ", 12.5},
      {"13.25F", 13.25},
      {"+1", 1.0},
      {"-.5", -0.5},
      {"1.", 1.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"\t7\n", 7.0},
      {"1e999", HUGE_VAL},
      {"1e-999", 0.0},
      {"", {}},
      {"d", {}},
      {"1dd", {}},
      {"inf", {}},
      {"NaN", {}},
      {"0x10", {}},
      {"1e", {}},
      {".", {}},
      {"1 2", {}},
      {"--1", {}},
      {"1,5", {}},
      {"\xC2\xA0"
       "1",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(java_double(c.text), c.want) << c.text;
  // Both limits are inclusive; the next line steps just past the longitude limit.
  EXPECT_EQ(geo_parse("-90,180"), (std::pair<double, double>{-90, 180}));
  EXPECT_EQ(geo_parse("0,180.0001"), std::nullopt);
}

TEST(SafeFileName, KeepsOnlyASafeLastComponent) {
  struct Case {
    std::string in, want;
  };
  // In the first case the part after the last slash is "a:b?.txt", and dropping ":" and "?" leaves
  // "ab.txt". A backslash separates too. Names of dots alone or blanks alone fall back to "file",
  // while ". ." is kept.
  const Case cases[] = {
      {"../../a:b?.txt", "ab.txt"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"dir/", "file"},
      {"...", "file"},
      {"", "file"},
      {" \t ", "file"},
      {"\xE3\x80\x80", "file"},  // an ideographic space alone
      {"  a<b>|\"c*\x01.txt  ", "abc.txt"},
      {". .", ". ."},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_file_name(c.in), c.want) << c.in;
}

TEST(SafeFileName, FitsBesideTheIdPrefixInOneFileNameComponent) {
  struct Case {
    std::string in;
    size_t bytes;
  };
  // The byte limit is 255 - 33 = 222. Four-byte characters stop at 55 * 4 = 220, since a 56th
  // would make 224; 200 ASCII letters meet the unit limit before the byte limit.
  const Case cases[] = {
      {std::string(300, 'a'), 200},  // ASCII: the unit limit cuts first
      {times(e3, 200), 222},         // three-byte script: 74 whole characters
      {times(e4, 150), 220},         // 55 whole four-byte characters
      {times(e2, 150), 222},         // 111 two-byte characters
  };
  for (const Case& c : cases) {
    const std::string name = safe_file_name(c.in);
    EXPECT_EQ(name.size(), c.bytes);
    EXPECT_EQ(c.in.substr(0, name.size()), name);  // a prefix, cut between characters
    // Rebuilds the stored name's length with the longest id, 32 digits, plus the "-".
    EXPECT_LE(std::string(32, 'f').size() + 1 + name.size(), kFileNameBytes);
  }
}

}  // namespace
}  // namespace quindrel::chat::envelope
