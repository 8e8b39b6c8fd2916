// Recording, statuses, deletion and the queries of the history, on a real database file.
#include "quindrel/chat/history/history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quindrel/chat/history/line_changes.h"
#include "quindrel/chat/store/store_test_util.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::history {
namespace {

using line::ChatLine;
using line::Kind;
using line::Status;
using testing::text_line;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    history_.reset();
    auto h = History::open(dir_ / "quindrel.db", [this] { return wall_; });
    ASSERT_TRUE(h) << h.error().detail;
    history_.emplace(std::move(*h));
  }
  History& h() { return *history_; }
  ChatLine line(const std::string& id, bool mine) { return ChatLine(id, mine, "text", wall_); }
  std::filesystem::path attachment(const std::string& name) {
    const auto p = dir_ / name;
    std::ofstream(p) << "bytes";
    return p;
  }
  std::optional<ChatLine> stored(const std::string& thread, const std::string& id) {
    return *h().line_in(thread, id);
  }

  int64_t wall_ = 1'700'000'000'000;
  nq::testing::TempDir dir_;
  std::optional<History> history_;
};

TEST_F(HistoryTest, AnIdBelongsToOneConversation) {
  ASSERT_TRUE(*h().record("t1", line("a", false), true));
  auto other = h().record("t2", line("a", false), true);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_FALSE(stored("t2", "a"));
  EXPECT_EQ(stored("t1", "a")->text, "text");
  EXPECT_EQ(*h().unread("t2"), 0u);
  EXPECT_EQ(*h().unread("t1"), 1u);
}

TEST_F(HistoryTest, APeerCannotOverwriteAnOwnLine) {
  ChatLine own = line("a", true);
  own.text = "mine";
  ASSERT_TRUE(*h().record("t", own, false));
  ChatLine theirs = line("a", false);
  theirs.text = "theirs";
  EXPECT_FALSE(*h().record("t", theirs, true));
  EXPECT_EQ(stored("t", "a")->text, "mine");
  EXPECT_EQ(*h().unread("t"), 0u);  // an ignored line counts nothing

  // An own line may replace a stored line of the peer.
  ChatLine peer = line("b", false);
  ASSERT_TRUE(*h().record("t", peer, false));
  ChatLine mine = line("b", true);
  mine.text = "now mine";
  ASSERT_TRUE(*h().record("t", mine, false));
  EXPECT_EQ(stored("t", "b")->text, "now mine");
  EXPECT_TRUE(stored("t", "b")->mine);
}

TEST_F(HistoryTest, RecordingAgainMergesAndRestamps) {
  ChatLine l = line("a", false);
  l.ttl = 300;
  auto first = *h().record("t", l, false);
  ASSERT_TRUE(first);
  const int64_t stamp = first->line.at_us;
  EXPECT_EQ(stamp, wall_ * 1000);
  ASSERT_TRUE(*h().record("t", text_line("b", false, 0), false));  // a later line

  l.ttl = 30;
  ASSERT_TRUE(*h().record("t", l, false));
  EXPECT_EQ(stored("t", "a")->ttl, 30);
  l.ttl = 0;
  auto again = *h().record("t", l, false);
  EXPECT_EQ(stored("t", "a")->ttl, 30);
  // A fresh stamp moves it to the end of the conversation.
  EXPECT_GT(again->line.at_us, stamp);
  EXPECT_EQ(h().page("t")->front().id, "a");

  // A stamp from the caller stays.
  ChatLine stamped = line("c", true);
  stamped.at_us = 42;
  EXPECT_EQ((*h().record("t", stamped, false))->line.at_us, 42);
}

TEST_F(HistoryTest, TheCapRemovesTheOldestLineAndItsFile) {
  const auto file = attachment("oldest.jpg");
  for (int i = 0; i < 500; ++i) {
    ChatLine l = text_line("id" + std::to_string(1000 + i), i % 3 == 0, 1'000'000 + i * 10);
    if (i == 1) l.at_us = 1'000'000;  // ties with the first: the smaller id goes first
    if (i == 0) {
      l.kind = Kind::IMAGE;
      l.image = file.string();
    }
    auto r = h().record("t", l, false);
    ASSERT_TRUE(r && *r);
    ASSERT_TRUE((*r)->removed.empty());
  }
  auto r = *h().record("t", text_line("id9999", false, 9'000'000), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->removed, (std::vector<std::string>{"id1000"}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(*h().store().count_thread("t"), 500);

  // The line just written falls out itself when its stamp is the oldest.
  auto old = *h().record("t", text_line("id0000", false, 5), false);
  EXPECT_EQ(old->removed, (std::vector<std::string>{"id0000"}));
  EXPECT_FALSE(stored("t", "id0000"));
}

TEST_F(HistoryTest, CallLinesNeverPushWordsOrFilesOut) {
  const auto file = attachment("kept.jpg");
  for (int i = 0; i < 500; ++i) {
    ChatLine l = text_line("w" + std::to_string(1000 + i), false, 1'000'000 + i * 10);
    if (i == 0) {
      l.kind = Kind::IMAGE;
      l.image = file.string();
    }
    ASSERT_TRUE(*h().record("t", l, false));
  }
  auto call = [&](int i) {
    ChatLine l = text_line("c" + std::to_string(1000 + i), false, 9'000'000 + i * 10);
    l.kind = Kind::CALL;
    l.text = "Missed call";
    return *h().record("t", l, true);
  };
  // The first call line finds no older call to make room: one over the cap.
  auto first = call(0);
  ASSERT_TRUE(first && first->removed.empty());
  EXPECT_EQ(*h().store().count_thread("t"), 501);
  // Each later one takes the place of the oldest call line.
  for (int i = 1; i < 600; ++i) {
    auto r = call(i);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->removed, (std::vector<std::string>{"c" + std::to_string(1000 + i - 1)}));
  }
  EXPECT_EQ(*h().store().count_thread("t"), 501);
  EXPECT_TRUE(stored("t", "w1000"));
  EXPECT_TRUE(std::filesystem::exists(file));
  // A line of words takes the cap back, from the oldest lines of any kind.
  auto r = *h().record("t", text_line("w9999", false, 99'000'000), false);
  EXPECT_EQ(r->removed, (std::vector<std::string>{"w1000", "w1001"}));
  EXPECT_EQ(*h().store().count_thread("t"), 500);
}

TEST_F(HistoryTest, UnreadCountsAndWaiting) {
  EXPECT_EQ(*h().unread("t1"), 0u);
  ASSERT_TRUE(h().record("t1", line("a", false), true));
  ASSERT_TRUE(h().record("t1", line("b", false), true));
  ASSERT_TRUE(h().record("t2", line("c", false), true));
  ASSERT_TRUE(h().record("t3", line("d", true), false));
  EXPECT_EQ(*h().unread("t1"), 2u);
  EXPECT_EQ(*h().waiting(), 2u);
  ASSERT_TRUE(h().count_unread("t3"));
  EXPECT_EQ(*h().waiting(), 3u);
  ASSERT_TRUE(h().mark_read("t1"));
  EXPECT_EQ(*h().unread("t1"), 0u);
  EXPECT_EQ(*h().waiting(), 2u);
  EXPECT_FALSE(h().store().load_unread()->contains("t1"));
}

TEST_F(HistoryTest, StatusesOnlyRiseFailedReplacesOnlyUndelivered) {
  struct Case {
    Status from, to;
    bool changes;
  };
  const Case cases[] = {
      {Status::SENT, Status::FAILED, true},       {Status::SENDING, Status::FAILED, true},
      {Status::DELIVERED, Status::FAILED, false}, {Status::READ, Status::FAILED, false},
      {Status::FAILED, Status::SENDING, true},    {Status::FAILED, Status::READ, true},
      {Status::READ, Status::DELIVERED, false},   {Status::SENT, Status::SENT, false},
      {Status::SENDING, Status::READ, true},      {Status::DELIVERED, Status::SENT, false},
      {Status::FAILED, Status::FAILED, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    SCOPED_TRACE(id);
    ChatLine l = line(id, true);
    l.status = c.from;
    ASSERT_TRUE(h().record("t", l, false));
    auto r = h().set_status("t", id, c.to);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.changes);
    EXPECT_EQ(stored("t", id)->status, c.changes ? c.to : c.from);
    EXPECT_EQ(status_allowed(c.from, c.to), c.changes);
  }
  // A peer's line never changes; an unknown id or another conversation gives nothing.
  ASSERT_TRUE(h().record("t", line("p", false), false));
  EXPECT_FALSE(*h().set_status("t", "p", Status::READ));
  EXPECT_FALSE(*h().set_status("t", "nope", Status::READ));
  EXPECT_FALSE(*h().set_status("other", "s0", Status::READ));
}

TEST_F(HistoryTest, DeletingLines) {
  const auto theirs_file = attachment("theirs.jpg");
  ChatLine theirs = line("p", false);
  theirs.kind = Kind::IMAGE;
  theirs.image = theirs_file.string();
  ASSERT_TRUE(h().record("t", theirs, true));
  ASSERT_TRUE(h().record("t", line("m", true), false));

  EXPECT_FALSE(*h().delete_line("t", "m", true));  // the peer deletes only its own
  EXPECT_TRUE(stored("t", "m"));
  EXPECT_FALSE(*h().delete_line("other", "p", false));
  EXPECT_TRUE(*h().delete_line("t", "p", true));
  EXPECT_FALSE(stored("t", "p"));
  EXPECT_FALSE(std::filesystem::exists(theirs_file));
  EXPECT_EQ(*h().unread("t"), 1u);  // counts are not touched
  EXPECT_TRUE(*h().delete_line("t", "m", false));
  EXPECT_FALSE(*h().delete_line("t", "m", false));

  // A missing attachment file or a folder in its place does not stop the deletion.
  ChatLine gone = line("g", true);
  gone.image = (dir_ / "never-written.jpg").string();
  ASSERT_TRUE(h().record("t", gone, false));
  EXPECT_TRUE(*h().delete_line("t", "g", false));
  std::filesystem::create_directory(dir_ / "folder");
  ChatLine folder = line("f", true);
  folder.image = (dir_ / "folder").string();
  ASSERT_TRUE(h().record("t", folder, false));
  EXPECT_TRUE(*h().delete_line("t", "f", false));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "folder"));
}

TEST_F(HistoryTest, DeletingAConversationKeepsItsTimer) {
  const auto file = attachment("a.jpg");
  ChatLine l = line("a", false);
  l.image = file.string();
  ASSERT_TRUE(h().record("t", l, true));
  ASSERT_TRUE(h().record("keep", line("b", false), true));
  ASSERT_TRUE(h().set_timer("t", {3600, 4}));
  ASSERT_TRUE(h().store().insert_call({"c", "t", store::Direction::MISSED, 1, 0}));
  ASSERT_TRUE(h().delete_thread("t"));
  EXPECT_TRUE(h().page("t")->empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(*h().unread("t"), 0u);
  EXPECT_TRUE(h().store().load_calls()->empty());
  EXPECT_EQ(*h().timer_of("t"), (disappearing::Timer{3600, 4}));
  EXPECT_EQ(h().page("keep")->size(), 1u);
}

TEST_F(HistoryTest, PagesAreNewestFirst) {
  EXPECT_TRUE(h().page("t")->empty());
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(h().record("t", text_line("l" + std::to_string(1000 + i), true, 10 + i), false));
  auto page = h().page("t");
  ASSERT_EQ(page->size(), 100u);
  EXPECT_EQ(page->front().id, "l1149");
  EXPECT_EQ(page->back().id, "l1050");
  auto before = h().page_before("t", page->back().at_us);
  ASSERT_EQ(before->size(), 50u);
  EXPECT_EQ(before->front().id, "l1049");
  EXPECT_EQ(before->back().id, "l1000");
  EXPECT_TRUE(h().page_before("t", before->back().at_us)->empty());
}

TEST_F(HistoryTest, TimersAndNextExpiry) {
  EXPECT_EQ(*h().timer_of("t"), (disappearing::Timer{0, 0}));
  ASSERT_TRUE(h().set_timer("t", {30, 1}));
  ASSERT_TRUE(h().set_timer("t", {0, 2}));  // stored as given
  EXPECT_EQ(*h().timer_of("t"), (disappearing::Timer{0, 2}));
  EXPECT_FALSE(*h().next_expiry());
  ChatLine l = line("a", true);
  l.ttl = 30;
  l.expire_at = wall_ + 30'000;
  ASSERT_TRUE(h().record("t", l, false));
  EXPECT_EQ(*h().next_expiry(), wall_ + 30'000);
}

TEST_F(HistoryTest, OpeningSweepsLinesThatExpiredWhileClosed) {
  const auto file = attachment("a.jpg");
  ChatLine l = line("a", false);
  l.ttl = 30;
  l.expire_at = wall_ + 30'000;
  l.image = file.string();
  ASSERT_TRUE(h().record("t", l, false));
  ASSERT_TRUE(h().record("t", line("b", false), false));
  wall_ += 31'000;
  reopen();
  EXPECT_FALSE(stored("t", "a"));
  EXPECT_TRUE(stored("t", "b"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(h().expired_here("a"));
  // Tombstones are not saved: after another restart the id is no longer known.
  reopen();
  EXPECT_FALSE(h().expired_here("a"));
}

TEST_F(HistoryTest, OpeningAFileThatIsNotADatabaseFails) {
  history_.reset();
  testing::write_file(dir_ / "junk.db", std::string(2048, 'z'));
  auto h = History::open(dir_ / "junk.db");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, store::Failure::NotADatabase);
  EXPECT_EQ(testing::bytes_of(dir_ / "junk.db"), std::string(2048, 'z'));
}

}  // namespace
}  // namespace quindrel::chat::history

namespace quindrel::chat::history {
namespace {

// The relay can serve a sealed line again at any time: once gone here, it stays gone, across
// restarts, whichever way it left.
TEST_F(HistoryTest, ALineGoneHereIsNotRecordedAgain) {
  struct Case {
    const char* name;
    std::function<void(History&)> remove;
  };
  const Case cases[] = {
      {"deleted by the peer", [](History& h) { ASSERT_TRUE(*h.delete_line("t", "a", true)); }},
      {"deleted by the user", [](History& h) { ASSERT_TRUE(*h.delete_line("t", "a", false)); }},
      {"its conversation deleted", [](History& h) { ASSERT_TRUE(h.delete_thread("t")); }},
      {"disappeared", [this](History& h) {
         wall_ += 31'000;
         ASSERT_EQ(h.sweep_expired(wall_)->size(), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "quindrel.db");
    reopen();
    ChatLine l = line("a", false);
    l.ttl = 30;
    l.expire_at = wall_ + 30'000;
    ASSERT_TRUE(*h().record("t", l, true));
    c.remove(h());
    ASSERT_TRUE(h().mark_read("t"));
    reopen();
    for (int again = 0; again < 2; ++again) {
      auto r = h().record("t", line("a", false), true);
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    }
    EXPECT_FALSE(stored("t", "a"));
    EXPECT_EQ(*h().unread("t"), 0u);
    // Other lines of the peer still arrive, and an own line may still use the id.
    EXPECT_TRUE(*h().record("t", line("b", false), true));
    EXPECT_TRUE(*h().record("t", line("a", true), false));
  }
}

TEST_F(HistoryTest, TheRecordOfGoneLinesIsBoundedByAgeAndCount) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(*h().record("t", line(id, false), false));
    ASSERT_TRUE(*h().delete_line("t", id, true));
  }
  ASSERT_TRUE(h().store().prune_gone(0, 2));
  EXPECT_FALSE(*h().store().is_gone("a"));  // the oldest beyond the count (same time: first in)
  EXPECT_TRUE(*h().store().is_gone("b"));
  EXPECT_TRUE(*h().store().is_gone("c"));
  wall_ = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count() +
          kGoneKeptMs + 60'000;
  ASSERT_TRUE(h().prune_gone());
  EXPECT_FALSE(*h().store().is_gone("b"));
  EXPECT_FALSE(*h().store().is_gone("c"));
}

}  // namespace
}  // namespace quindrel::chat::history
