/*
 * Pins the exact text that the call view, the dial refusals and the failure reasons produce. JSON
 * is compared byte for byte with files under testdata, so a renamed field, a changed order or
 * different spacing fails here. The failure texts are checked against a table, for both sides of
 * the call.
 */
#include "quindrel/calls/service/view.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "quindrel/calls/service/event.h"

namespace quindrel::calls::service {
namespace {

using K = CallFailure::Kind;

// Trailing newlines are dropped, as json() writes none. A file that can't be opened gives an empty
// string, which the caller has to check for.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(NQ_SOURCE_DIR) + "/quindrel/calls/service/testdata/" + name,
                  std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// 32 times "ab", a key of 64 characters.
std::string key() {
  std::string k;
  for (int i = 0; i < 32; ++i) k += "ab";
  return k;
}

// Calling is given Ringing as its progress, not its default, and Reconnecting has attempt 2 and
// `moved` set, so a field that was left unwritten or stuck at its default would show.
TEST(CallViewJson, EveryPhaseMatchesItsGolden) {
  const struct {
    const char* file;
    CallView view;
  } cases[] = {
      {"view_idle.json", CallView{}},
      {"view_calling.json", CallView::Calling{key(), Progress::Ringing}},
      {"view_waiting.json", CallView::Waiting{}},
      {"view_ringing.json", CallView::Ringing{key()}},
      {"view_connecting.json", CallView::Connecting{key()}},
      {"view_active.json", CallView::Active{key(), "apple banana cherry", "host -> host", 0, true,
                                            std::string(kNothingLeaving)}},
      {"view_active_fresh.json",
       CallView::Active{key(), "", "relay 127.0.0.1:3478 -> host 192.0.2.10:5000",
                        1'700'000'000'123, false, ""}},
      {"view_reconnecting.json", CallView::Reconnecting{key(), 2, 3, true}},
      {"view_ended.json", CallView::Ended{key(), std::string(why::kBusy)}},
  };
  for (const auto& c : cases) {
    const std::string want = golden(c.file);
    // Stops at a missing or empty golden file, naming it, before the comparison can give a
    // confusing mismatch.
    ASSERT_FALSE(want.empty()) << c.file;
    EXPECT_EQ(c.view.json(), want) << c.file;
  }
  // An active view: seven members, "phase" first and "audioProblem" last, sinceMs an integer.
  const auto v = CallView(CallView::Active{key(), "", "", 0, false, ""}).value();
  // "phase" plus the six fields of Active. The empty strings and the zero time count too: fields
  // are written even when they hold nothing.
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(v.begin().key(), "phase");
  EXPECT_EQ((--v.end()).key(), "audioProblem");
  EXPECT_TRUE(v["sinceMs"].is_number_integer());
}

TEST(CallViewJson, DialRefusedIsItsNameAsAString) {
  std::string all = "[";
  for (auto r : {DialRefused::NotAContact, DialRefused::Blocked, DialRefused::InACall,
                 DialRefused::NoSuchPerson}) {
    // Before the first name `all` holds just "[", size 1, so no comma is put there.
    if (all.size() > 1) all += ",";
    all += json(r);
  }
  EXPECT_EQ(all + "]", golden("dial_refused.json"));
}

// Each kind is asked for twice, once per side. Canceled is the only one whose answering text isn't
// "Call failed".
TEST(CallViewWhy, EachFailureEndsWithItsTextBySide) {
  const struct {
    K kind;
    std::string_view placing, answering;
  } cases[] = {
      {K::Canceled, why::kCanceled, why::kMissed},
      {K::Declined, why::kDeclined, why::kFailed},
      {K::Busy, why::kBusy, why::kFailed},
      {K::NoAnswer, why::kNoAnswer, why::kFailed},
      {K::NoConnection, why::kCouldNotConnect, why::kFailed},
      {K::Other, why::kUnreachable, why::kFailed},
      {K::NotRegistered, why::kUnreachable, why::kFailed},
      {K::Offline, why::kNoConnection, why::kFailed},
      {K::WrongKey, why::kFailed, why::kFailed},
      {K::NoRelay, why::kFailed, why::kFailed},
      {K::NoRoute, why::kFailed, why::kFailed},
      {K::BadOffer, why::kFailed, why::kFailed},
  };
  for (const auto& c : cases) {
    // The detail "x" appears in no expected text: the result depends on the kind and the side
    // alone.
    const CallFailure f{c.kind, "x"};
    EXPECT_EQ(why_of(f, true), c.placing) << static_cast<int>(c.kind);
    EXPECT_EQ(why_of(f, false), c.answering) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace quindrel::calls::service
