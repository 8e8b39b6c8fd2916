/*
 * Pins the exact JSON and debug texts of the chat shapes. Sample values from plain() and picture()
 * are written through json() and compared byte for byte with files loaded by golden(), while
 * words() gathers enumeration words into one array for a single file. The remaining tests use
 * inline expectations for finer points: floats that survive a round trip, bytes that are not
 * UTF-8, and failure details that are escaped or dropped.
 */
#include "quindrel/conversations/shapes/shapes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace quindrel::conversations {
namespace {

using chat::disappearing::Timer;
using chat::line::ChatLine;
using chat::line::Kind;
using chat::line::Status;
using chat::resume::Shown;
using chat::store::Direction;
using FK = ChatFailure::Kind;

// A file that cannot be opened yields an empty string, which the caller must check for. Binary
// mode avoids newline translation, and trailing newlines are removed because the writers append
// none.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(NQ_SOURCE_DIR) + "/quindrel/conversations/shapes/testdata/" + name,
                  std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

const std::string kKey(64, 'a');

// Sets only the constructor's fields and `at_us`, so its file also pins the defaults of the
// others. The two times agree: 1,700,000,000,123,456 µs is 1,700,000,000,123 ms and a fraction.
ChatLine plain() {
  ChatLine l("0123456789abcdef", false, "hello", 1'700'000'000'123);
  l.at_us = 1'700'000'000'123'456;
  return l;
}

// Gives the fields left alone by plain() values of their own. The text starts with a four-byte
// UTF-8 character, which must come through unescaped. `expire_at` is the time plus the ttl:
// 1,700,000,000,500 + 30,000 = 1,700,000,030,500.
ChatLine picture(float progress) {
  ChatLine l("fedcba9876543210", true, "\xF0\x9F\x93\xB7 Photo", 1'700'000'000'500);
  l.at_us = 1'700'000'000'500'001;
  l.kind = Kind::IMAGE;
  l.image = "/data/chat-images/fedcba9876543210.jpg";
  l.status = Status::DELIVERED;
  l.progress = progress;
  l.ack = true;
  l.ttl = 30;
  l.expire_at = 1'700'000'030'500;
  l.fwd = true;
  return l;
}

std::string words() {
  std::string out = "[";
  // Generic, so the type of each enumerator picks its `write` overload. A size above 1 means that
  // something already follows the bracket and a comma is due.
  auto add = [&](auto v) {
    if (out.size() > 1) out += ',';
    write(out, v);
  };
  for (auto k : {Kind::TEXT, Kind::IMAGE, Kind::CALL, Kind::FILE, Kind::LOCATION, Kind::TIMER})
    add(k);
  for (auto s : {Status::SENDING, Status::SENT, Status::DELIVERED, Status::READ, Status::FAILED})
    add(s);
  for (auto s : {Shown::Moving, Shown::ConnectingDirect, Shown::Paused, Shown::WaitingDirect,
                 Shown::DirectOff, Shown::Stopped, Shown::Failed})
    add(s);
  for (auto s : {StandingView::Contact, StandingView::Request, StandingView::Blocked}) add(s);
  return out + "]";
}

// Every shape against its committed file.
TEST(ShapesTest, WritersMatchTheGoldenFiles) {
  const struct {
    const char* file;
    std::function<std::string()> written;
  } cases[] = {
      {"line_plain.json", [] { return json(plain()); }},
      {"line_picture_tenth.json", [] { return json(picture(0.1f)); }},
      {"line_picture_third.json", [] { return json(picture(1.0f / 3.0f)); }},
      {"words.json", words},
      {"timer.json",
       [] {
         // A negative number and the largest 32-bit signed one, to show that neither is clipped.
         return json(Timer{-1, 2'147'483'647});
       }},
      {"head_contact.json",
       [] {
         // The quotes inside the name must come out escaped.
         return json(Head{kKey, "Ann \"A\"", "ABCD-EFGH", plain(), 3, StandingView::Contact});
       }},
      {"head_request.json",
       [] {
         return json(
             Head{kKey, std::nullopt, "ABCD-EFGH", picture(1.0f), 0, StandingView::Request});
       }},
      {"change_no_timer.json",
       [] {
         return json(Change{
             kKey, {plain(), picture(0.1f)}, {"1111111111111111"}, 2, true, std::nullopt, false});
       }},
      {"change_timer.json",
       [] {
         return json(Change{kKey, {}, {}, 0, false, Timer{3600, 4}, true});
       }},
      {"call_entry_contact.json",
       [] {
         return json(CallEntry{"2222222222222222", kKey, "Ann", "ABCD-EFGH", Direction::DIALED,
                               1'234, 65, StandingView::Contact});
       }},
      {"call_entry_blocked.json",
       [] {
         return json(CallEntry{"3333333333333333", kKey, std::nullopt, "ABCD-EFGH",
                               Direction::MISSED, 0, 0, StandingView::Blocked});
       }},
      {"failure_store.json",
       [] {
         return json(ChatFailure{FK::Store, "disk I/O error"});
       }},
      {"failure_not_a_contact.json",
       [] {
         return json(ChatFailure{FK::NotAContact, {}});
       }},
  };
  for (const auto& c : cases) {
    const std::string want = golden(c.file);
    // Fatal and first, so a missing file is reported by name rather than as a text mismatch.
    ASSERT_FALSE(want.empty()) << c.file;
    EXPECT_EQ(c.written(), want) << c.file;
    // Checks the expected file itself: if writer and file held the same malformed text, the
    // comparison alone would pass.
    EXPECT_TRUE(nlohmann::json::accept(want)) << c.file;
  }
}

TEST(ShapesTest, ProgressIsTheShortestTextThatReadsBackAsTheSameFloat) {
  const struct {
    float progress;
    const char* text;
  } cases[] = {{0.1f, "0.1"}, {1.0f / 3.0f, "0.33333334"},
               {1.0f, "1"},   {0.0f, "0"},
               {0.5f, "0.5"}, {1e-7f, "1e-07"}};
  for (const auto& c : cases) {
    ChatLine l = plain();
    l.progress = c.progress;
    const auto j = nlohmann::json::parse(json(l));
    EXPECT_EQ(j["progress"].dump(), nlohmann::json::parse(c.text).dump()) << c.text;
    // The text is read as a double and narrowed: 0.33333334 is not a third, but it is nearest to
    // the same float as 1.0f / 3.0f.
    EXPECT_EQ(static_cast<float>(j["progress"].get<double>()), c.progress) << c.text;
    // The parsed comparison cannot see spelling, so the raw text is searched too. The closing
    // comma rules out a longer number that merely starts with the expected digits.
    EXPECT_NE(json(l).find(std::string("\"progress\":") + c.text + ","), std::string::npos)
        << json(l);
  }
  // JSON has no infinity or NaN: the member stays, as null.
  ChatLine l = plain();
  l.progress = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(nlohmann::json::parse(json(l))["progress"].is_null());
}

TEST(ShapesTest, PeerTextThatIsNotUtf8IsReplacedNotRefused) {
  ChatLine l = plain();
  // 0xFF never occurs in UTF-8. It becomes the three bytes of U+FFFD, while the quote and the
  // newline around it survive the round trip.
  l.text = "a\xFF\"b\n";
  const auto j = nlohmann::json::parse(json(l));
  EXPECT_EQ(j["text"], "a\xEF\xBF\xBD\"b\n");
}

TEST(ShapesTest, FailureValuesAndDebugTexts) {
  const struct {
    ChatFailure failure;
    const char* value;
    const char* debug;
  } cases[] = {
      {{FK::Unavailable, "no \"vault\"\\\n"},
       R"({"kind":"Unavailable","detail":"no \"vault\"\\\n"})",
       R"(Unavailable("no \"vault\"\\\n"))"},
      {{FK::NoSuchPerson, {}}, R"({"kind":"NoSuchPerson"})", "NoSuchPerson"},
      {{FK::NotAContact, {}}, R"({"kind":"NotAContact"})", "NotAContact"},
      {{FK::Empty, {}}, R"({"kind":"Empty"})", "Empty"},
      {{FK::Store, "disk I/O error"},
       R"({"kind":"Store","detail":"disk I/O error"})",
       R"(Store("disk I/O error"))"},
      {{FK::TooLarge, {}}, R"({"kind":"TooLarge"})", "TooLarge"},
      {{FK::Unreadable, {}}, R"({"kind":"Unreadable"})", "Unreadable"},
      // Control characters are escaped in the debug text too.
      {{FK::Store, std::string("a\x01"
                               "b")},
       R"({"kind":"Store","detail":"a\u0001b"})",
       R"(Store("a\u{1}b"))"},
      {{FK::Unavailable, std::string("t\tr\r\0e\x7f", 7)},
       R"({"kind":"Unavailable","detail":"t\tr\r\u0000e)" "\x7f" R"("})",
       R"(Unavailable("t\tr\r\0e\u{7f}"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.failure), c.value);
    EXPECT_EQ(c.failure.debug(), c.debug);
  }
  // A failure without detail ignores one given by mistake.
  EXPECT_EQ(json(ChatFailure{FK::TooLarge, "x"}), R"({"kind":"TooLarge"})");
  // The conversion keeps only the detail; the store's own failure code, Io here, is not carried
  // over.
  EXPECT_EQ(ChatFailure::from({chat::store::Failure::Io, "disk I/O error"}),
            (ChatFailure{FK::Store, "disk I/O error"}));
}

}  // namespace
}  // namespace quindrel::conversations
