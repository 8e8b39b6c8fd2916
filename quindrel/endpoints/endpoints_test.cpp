/*
 * Drives the server list through its public calls and checks server order, version, refresh timing
 * and the bytes of the saved file. The fixture tests open an Endpoints over a temporary folder, a
 * fake clock and a test operator's key, so time moves by exact steps and lists can be signed as
 * needed. Opening again over the same folder plays the part of a restart: the saved file then
 * carries the list and its fetch time across. The closing test leaves the fixture aside and checks
 * the reader and writer of the stored text by themselves.
 */
#include "quindrel/endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "quindrel/endpoints/file_io.h"
#include "quindrel/endpoints/stored.h"
#include "tests/fixtures/signed_list.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace quindrel::endpoints {
namespace {

using namespace std::chrono_literals;
using nq::testing::FakeClock;
using nq::testing::TempDir;
using nq::testing::TestOperator;

// Joins the pieces without escaping, so the URL must hold no quote or backslash. The result is
// unsigned: an operator's envelope() has to wrap it before adopt can accept it.
std::string manifest(int version, const std::string& url = "https://listed.test",
                     int priority = 0) {
  return R"({"version":)" + std::to_string(version) + R"(,"rendezvous":[{"url":")" + url +
         R"(","priority":)" + std::to_string(priority) + "}]}";
}

std::vector<std::string> urls(const std::vector<Endpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.url);
  return out;
}

// A file that cannot be opened reads as an empty string, so tests that depend on the file being
// there check for it separately.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the text is on file before the next line opens the path.
void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// GoogleTest builds a new fixture object for each test, so the folder and clock start fresh, while
// the two static operators are shared by the suite. Having two lets a list signed by one be
// offered to an instance that checks against the other's key.
class EndpointsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    op_ = new TestOperator();
    other_ = new TestOperator();
  }
  static void TearDownTestSuite() {
    delete op_;
    delete other_;
  }
  // Each call makes a separate instance over the same folder and clock. Failures and the last
  // refresh attempt are not in the file, so a second instance starts without them.
  std::shared_ptr<Endpoints> open() {
    return Endpoints::open_with(dir_.path(), clock_, op_->deployment());
  }
  std::filesystem::path file() const { return dir_.path() / "fleet.json"; }

  static TestOperator* op_;
  static TestOperator* other_;
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // The order expected from the operator's deployment while no list is held and no server has
  // failed; it has to match the floor in the test fixtures.
  const std::vector<std::string> floor_{"https://floor1.test", "https://floor2.test",
                                        "https://floor3.test"};
};
TestOperator* EndpointsTest::op_ = nullptr;
TestOperator* EndpointsTest::other_ = nullptr;

TEST_F(EndpointsTest, WithoutAFileTheFloorServesAndRefreshIsTriedEveryFifteenMinutes) {
  auto e = open();
  EXPECT_EQ(urls(e->all()), floor_);
  EXPECT_EQ(e->version(), 0);
  EXPECT_FALSE(e->opening_problem());
  EXPECT_TRUE(e->refresh_due());
  EXPECT_FALSE(e->refresh_due());
  // The pause counts from the last yes. Had the refused call just above counted as an attempt too,
  // the yes at exactly 15 minutes would still fit, but the refusal here at 1 ms less would push it
  // back.
  clock_->advance(15min - 1ms);
  EXPECT_FALSE(e->refresh_due());
  clock_->advance(1ms);
  EXPECT_TRUE(e->refresh_due());
  EXPECT_FALSE(std::filesystem::exists(file()));  // opening and asking write nothing
}

TEST_F(EndpointsTest, AFailureSortsLastForSixtySecondsOrUntilASuccess) {
  auto e = open();
  e->failed("https://floor1.test");
  const std::vector<std::string> moved{"https://floor2.test", "https://floor3.test",
                                       "https://floor1.test"};
  EXPECT_EQ(urls(e->all()), moved);
  EXPECT_EQ(e->current()->url, "https://floor2.test");
  // At 59,999 ms the failure still counts; at exactly 60,000 ms it no longer does, so the window
  // excludes its end.
  clock_->advance(59'999ms);
  EXPECT_EQ(urls(e->all()), moved);
  clock_->advance(1ms);
  EXPECT_EQ(urls(e->all()), floor_);

  e->failed("https://floor1.test");
  e->failed("https://floor2.test");
  EXPECT_EQ(e->current()->url, "https://floor3.test");
  // A success clears the failure at once, without waiting for the window, so floor1 returns to its
  // place ahead of floor3 and only floor2 stays behind.
  e->succeeded("https://floor1.test");
  EXPECT_EQ(urls(e->all()), (std::vector<std::string>{"https://floor1.test", "https://floor3.test",
                                                      "https://floor2.test"}));
  // A later failure replaces the older time.
  clock_->advance(30s);
  e->failed("https://floor2.test");
  // floor2 failed at 0 s and again at 30 s. Now, at 75 s, the first failure would have run out,
  // but the second is only 45 s old and keeps the server last.
  clock_->advance(45s);
  EXPECT_EQ(e->all().back().url, "https://floor2.test");
}

TEST_F(EndpointsTest, ByUrlMatchesExactlyElseTheFirst) {
  auto e = open();
  EXPECT_EQ(e->by_url("https://floor3.test")->url, "https://floor3.test");
  // URLs are not normalised: the trailing slash makes this an unknown server, so the first one is
  // returned.
  EXPECT_EQ(e->by_url("https://floor3.test/")->url, "https://floor1.test");
  EXPECT_EQ(e->by_url(std::nullopt)->url, "https://floor1.test");
  // With an empty floor and no file in the folder there is no server to fall back on, so even
  // by_url returns none.
  auto empty = Endpoints::open_with(dir_.path(), clock_, {op_->public_key(), {}});
  EXPECT_FALSE(empty->current());
  EXPECT_FALSE(empty->by_url("https://floor1.test"));
}

TEST_F(EndpointsTest, AdoptsNewerOrEqualVersionsAndKeepsTheListOnARefusal) {
  auto e = open();
  ASSERT_TRUE(e->adopt(op_->envelope(manifest(3))));
  // Records the fetch time from which the 24 hours below are counted: one millisecond short of
  // them the list is fresh, at exactly 24 hours it is due.
  e->fetched();
  EXPECT_EQ(e->version(), 3);
  const std::vector<std::string> with_list{"https://listed.test", "https://floor1.test",
                                           "https://floor2.test", "https://floor3.test"};
  EXPECT_EQ(urls(e->all()), with_list);
  EXPECT_FALSE(e->refresh_due());
  clock_->advance(24h - 1ms);
  EXPECT_FALSE(e->refresh_due());
  clock_->advance(1ms);
  EXPECT_TRUE(e->refresh_due());

  // Taken before the refusals, so that each one can be shown to leave the file byte for byte as it
  // was.
  const std::string saved = slurp(file());
  struct Refusal {
    const char* what;
    std::string envelope;
    Failure kind;
  };
  std::string damaged = op_->envelope(manifest(9));
  // Flips one bit in the middle and keeps the length. Version 9 is above the held 3, so the
  // refusal must come from verification and not from the version check.
  damaged[damaged.size() / 2] ^= 1;
  const Refusal refusals[] = {
      {"older", op_->envelope(manifest(2, "https://older.test")), Failure::Older},
      {"another key", other_->envelope(manifest(9)), Failure::NotVerified},
      {"damaged", damaged, Failure::NotVerified},
      {"over the cap", std::string(fleet::kMaxEnvelopeBytes + 1, ' '), Failure::NotVerified},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    auto got = e->adopt(r.envelope);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, r.kind);
    EXPECT_EQ(e->version(), 3);
    EXPECT_EQ(urls(e->all()), with_list);
    EXPECT_EQ(slurp(file()), saved);
  }
  // Same version 3 but another URL, which tells a real second adoption apart from a call that
  // succeeds and changes nothing.
  ASSERT_TRUE(e->adopt(op_->envelope(manifest(3, "https://again.test"))));
  EXPECT_EQ(e->all().front().url, "https://again.test");
}

// Adopting saves at once (not only when the fetch is recorded): a restart right after
// still has the list.
TEST_F(EndpointsTest, AnAdoptedListIsSavedAndThereAfterARestart) {
  const std::string env = op_->envelope(manifest(4, "https://adopted.test"));
  {
    auto e = open();
    ASSERT_TRUE(e->adopt(env));
  }
  ASSERT_TRUE(std::filesystem::exists(file()));
  // The envelope must come back exactly as it was received, because opening verifies this stored
  // text again.
  EXPECT_EQ(read_stored(slurp(file())).envelope, env);
  auto again = open();
  EXPECT_FALSE(again->opening_problem());
  EXPECT_EQ(again->version(), 4);
  EXPECT_EQ(again->all().front().url, "https://adopted.test");
}

TEST_F(EndpointsTest, TheFileIsReverifiedAtEveryStart) {
  // Lists a server that is already in the floor. The entry is merged, not added twice: priority 50
  // moves floor2 behind floor1 and floor3, and by_url returns it with that priority.
  const std::string env = op_->envelope(manifest(5, "https://floor2.test", 50));
  {
    auto e = open();
    ASSERT_TRUE(e->adopt(env));
    e->fetched();
  }
  // Read after the save, so the exact comparison below relies on the fake clock standing still in
  // between.
  const uint64_t at = static_cast<uint64_t>(clock_->wall_ms());
  nlohmann::ordered_json want;
  want["envelope"] = env;
  want["fetchedAt"] = at;
  EXPECT_EQ(slurp(file()), want.dump());

  auto again = open();
  EXPECT_EQ(again->version(), 5);
  EXPECT_EQ(urls(again->all()),
            (std::vector<std::string>{"https://floor1.test", "https://floor3.test",
                                      "https://floor2.test"}));
  EXPECT_EQ(again->by_url("https://floor2.test")->priority, 50);
  EXPECT_FALSE(again->refresh_due());  // fetched just now

  // Another operator's key: the stored list no longer holds, "fetchedAt" stays, and the
  // next save drops the envelope.
  auto foreign = Endpoints::open_with(dir_.path(), clock_, other_->deployment());
  EXPECT_EQ(foreign->version(), 0);
  ASSERT_TRUE(foreign->opening_problem());
  EXPECT_EQ(foreign->opening_problem()->kind, Failure::NotVerified);
  EXPECT_EQ(urls(foreign->all()), floor_);
  EXPECT_TRUE(foreign->refresh_due());  // no list held: the age does not matter
  foreign->fetched();
  EXPECT_EQ(read_stored(slurp(file())), (Stored{std::nullopt, at}));
}

TEST_F(EndpointsTest, AWallClockSetBackCountsTheListAsFresh) {
  auto e = open();
  ASSERT_TRUE(e->adopt(op_->envelope(manifest(1))));
  e->fetched();
  const int64_t at = clock_->wall_ms();
  clock_->advance(25h);
  // The wall clock now gives the fetch an age of minus one hour. An unsigned subtraction without a
  // guard would wrap to a huge age and report the list as due.
  clock_->set_wall_ms(at - 3'600'000);  // a day on, but an hour before the fetch by the wall
  EXPECT_FALSE(e->refresh_due());
}

TEST_F(EndpointsTest, AnUnreadableFileMeansNoListAndIsNotOverwrittenAtOpening) {
  {
    // One byte over the cap is enough for a refusal. The size check below shows that opening did
    // not replace the file with an empty state.
    spit(file(), std::string(kMaxFileBytes + 1, ' '));
    auto e = open();
    ASSERT_TRUE(e->opening_problem());
    EXPECT_EQ(e->opening_problem()->kind, Failure::Unreadable);
    EXPECT_EQ(e->version(), 0);
    EXPECT_EQ(std::filesystem::file_size(file()), kMaxFileBytes + 1);
  }
  std::filesystem::remove(file());
  // A folder at the file's path can be opened for reading, so it gets past open and is refused by
  // the regular-file check; later it also makes the save's rename fail.
  std::filesystem::create_directory(file());
  auto e = open();
  ASSERT_TRUE(e->opening_problem());
  EXPECT_EQ(e->opening_problem()->kind, Failure::Unreadable);
  EXPECT_EQ(urls(e->all()), floor_);
  // A save that cannot replace it keeps the state in memory and leaves nothing behind.
  ASSERT_TRUE(e->adopt(op_->envelope(manifest(2))));
  EXPECT_EQ(e->version(), 2);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  // The one entry left is the folder itself, so the failed save has removed its temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST(Stored, ReadsEachMemberTolerantly) {
  struct Case {
    const char* text;
    Stored want;
  };
  // The largest 64-bit value is kept, while one more than that no longer fits an integer, is
  // parsed as floating point and reads as 0. A bad member falls back alone; a text that is no
  // object or is cut short gives an empty Stored.
  const Case cases[] = {
      {R"({"envelope":"e","fetchedAt":12})", {"e", 12}},
      {R"({"fetchedAt":18446744073709551615,"envelope":null})", {std::nullopt, UINT64_MAX}},
      {R"({"envelope":"e","fetchedAt":-1})", {"e", 0}},
      {R"({"envelope":"e","fetchedAt":1.5})", {"e", 0}},
      {R"({"envelope":"e","fetchedAt":"12"})", {"e", 0}},
      {R"({"envelope":7,"fetchedAt":3})", {std::nullopt, 3}},
      {R"({"envelope":"e","fetchedAt":18446744073709551616})", {"e", 0}},
      {R"(["e"])", {}},
      {R"({"envelope":"e")", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_stored(c.text), c.want);
  }
  EXPECT_EQ(write_stored({std::nullopt, 0}), R"({"envelope":null,"fetchedAt":0})");
  // The envelope holds quotes, a backslash sequence and a two-byte UTF-8 character. Writing must
  // escape the backslash, or reading would turn the sequence into a control character.
  const Stored s{"{\"manifest\":\"\\u0001\xc3\xa9\"}", 42};
  EXPECT_EQ(read_stored(write_stored(s)), s);
}

}  // namespace
}  // namespace quindrel::endpoints
