// The store's queries and row readers on a real database file.
#include "quindrel/chat/store/chat_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quindrel/chat/store/store_test_util.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::store {
namespace {

using line::ChatLine;
using line::Kind;
using line::Status;
using testing::raw_exec;
using testing::text_line;

// Zero-padded to 16 digits so that, for the non-negative numbers used here, text order equals
// number order; the tie rules compare ids as text. The buffer's 17th byte holds the terminator.
std::string hex_id(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", i);
  return buf;
}

// Gives each test a store on a real file in its own directory. The store is optional so that a
// test can close it, edit the file with raw_exec and open it again, which checks how the readers
// treat rows that upsert would not write.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ChatStore::open(path());
    ASSERT_TRUE(s) << s.error().detail;
    store_.emplace(std::move(*s));
  }
  std::filesystem::path path() const { return dir_ / "quindrel.db"; }
  ChatStore& store() { return *store_; }
  std::vector<std::string> ids(const std::vector<ChatLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.id);
    return out;
  }

  // Declared before store_ and so destroyed after it, which closes the database before its
  // directory object goes away.
  nq::testing::TempDir dir_;
  std::optional<ChatStore> store_;
};

TEST_F(StoreTest, LinesRoundTripWithEveryField) {
  ChatLine l("00000000000000a1", true, "héllo ✓", 1234);
  l.at_us = 5'000'001;
  l.kind = Kind::FILE;
  l.image = "/data/chat-files/x-report.pdf";
  l.status = Status::DELIVERED;
  l.duration = 7;
  // A quarter is exact in single precision, so the trip through the database's double compares
  // equal.
  l.progress = 0.25f;
  l.ack = true;
  l.ttl = 300;
  l.expire_at = 99'000;
  l.fwd = true;
  ASSERT_TRUE(store().upsert("t1", l));
  auto got = store().load_message(l.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->thread, "t1");
  EXPECT_EQ((*got)->line, l);
  EXPECT_TRUE(*store().has_message(l.id));
  EXPECT_FALSE(*store().has_message("nope"));
  EXPECT_FALSE(store().load_message("nope")->has_value());

  // An unassigned stamp is stored as the wall time in microseconds.
  ChatLine fresh("00000000000000b2", false, "x", 4321);
  ASSERT_TRUE(store().upsert("t1", fresh));
  EXPECT_EQ((*store().load_message(fresh.id))->line.at_us, 4'321'000);
}

TEST_F(StoreTest, PagesComeBackOldestFirstWithTiesById) {
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(store().upsert("t1", text_line(hex_id(i), i % 2, 1'000'000 + i)));
  // A newer line in another conversation, which would be the last of the page if the thread filter
  // were missing.
  ASSERT_TRUE(store().upsert("t2", text_line(hex_id(9999), false, 5'000'000)));
  auto latest = store().load_latest("t1", 100);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 100u);
  EXPECT_EQ(latest->front().id, hex_id(150));
  EXPECT_EQ(latest->back().id, hex_id(249));
  // The oldest line shown is number 150, stamped 1'000'150. The strict bound leaves 0 to 149, and
  // the limit of 100 keeps 50 to 149.
  auto before = store().load_before("t1", latest->front().at_us, 100);
  ASSERT_EQ(before->size(), 100u);
  EXPECT_EQ(before->front().id, hex_id(50));
  EXPECT_EQ(before->back().id, hex_id(149));
  // The first line's own stamp as the bound gives nothing, since that line is not older than
  // itself.
  EXPECT_TRUE(store().load_before("t1", 1'000'000, 100)->empty());

  // Equal stamps: ascending id in pages; the limit keeps the greater ids.
  for (const char* id : {"ccc", "aaa", "bbb"})
    ASSERT_TRUE(store().upsert("t3", text_line(id, 1, 7)));
  EXPECT_EQ(ids(*store().load_latest("t3", 10)), (std::vector<std::string>{"aaa", "bbb", "ccc"}));
  EXPECT_EQ(ids(*store().load_latest("t3", 2)), (std::vector<std::string>{"bbb", "ccc"}));
}

// The three sizes sit just below, at and above the limit of 500, giving 0, 0 and 3 surplus lines.
TEST_F(StoreTest, OldestBeyondKeepsTheNewest) {
  for (int n : {499, 500, 503}) {
    const std::string thread = "t" + std::to_string(n);
    // One explicit transaction saves a commit for each of about 500 inserts.
    ASSERT_TRUE(store().connection().exec("BEGIN"));
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(store().upsert(thread, text_line(thread + hex_id(i), 1, 10 + (i * 7) % n)));
    ASSERT_TRUE(store().connection().exec("COMMIT"));
    auto beyond = store().oldest_beyond(thread, 500);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->size(), n > 500 ? size_t(n - 500) : 0u) << n;
    for (size_t k = 1; k < beyond->size(); ++k)
      EXPECT_LT((*beyond)[k - 1].at_us, (*beyond)[k].at_us);
    if (n == 503) {
      EXPECT_EQ(beyond->front().at_us, 10);
    }
  }
}

// Line o1 must not appear, since o2 is newer in the same conversation. The two tied conversations
// are ordered by line id, so m2 comes before m1.
TEST_F(StoreTest, HeadsAreNewestConversationFirstWithTiesByGreaterId) {
  ASSERT_TRUE(store().upsert("old", text_line("o1", 1, 100)));
  ASSERT_TRUE(store().upsert("old", text_line("o2", 1, 200)));
  ASSERT_TRUE(store().upsert("new", text_line("n1", 1, 900)));
  ASSERT_TRUE(store().upsert("tie-a", text_line("m1", 1, 500)));
  ASSERT_TRUE(store().upsert("tie-b", text_line("m2", 1, 500)));
  auto heads = store().load_heads();
  ASSERT_TRUE(heads);
  std::vector<std::string> got;
  for (const auto& h : *heads) got.push_back(h.thread + "/" + h.line.id);
  EXPECT_EQ(got, (std::vector<std::string>{"new/n1", "tie-b/m2", "tie-a/m1", "old/o2"}));
}

TEST_F(StoreTest, IdQueriesSelectTheLinesTheyName) {
  auto put = [&](const std::string& id, bool mine, Kind kind, Status status, auto&& edit) {
    // The stamp grows with the id's last letter, so the expected lists are in alphabetical order.
    ChatLine l = text_line(id, mine, 1000 + static_cast<int64_t>(id.back()));
    l.kind = kind;
    l.status = status;
    edit(l);
    ASSERT_TRUE(store().upsert("t", l));
  };
  auto none = [](ChatLine&) {};
  put("a", false, Kind::TEXT, Status::SENT, [](ChatLine& l) { l.ttl = 30; });
  put("b", false, Kind::IMAGE, Status::SENT, [](ChatLine& l) {
    l.ttl = 30;
    l.progress = 0.5f;
  });
  put("c", false, Kind::IMAGE, Status::SENT, [](ChatLine& l) {
    l.ttl = 30;
    l.image = "/p.jpg";
  });
  put("d", false, Kind::CALL, Status::SENT, none);
  put("e", false, Kind::TEXT, Status::READ, [](ChatLine& l) { l.ack = true; });
  put("f", true, Kind::TEXT, Status::FAILED, [](ChatLine& l) { l.ttl = 30; });
  put("g", true, Kind::IMAGE, Status::SENDING, [](ChatLine& l) { l.image = "/g.jpg"; });
  put("h", true, Kind::FILE, Status::FAILED, none);  // no staged copy
  put("i", true, Kind::LOCATION, Status::SENDING, none);
  // Line b is only half loaded, d and e have no lifetime, and f is one's own, so just a and c
  // remain.
  EXPECT_EQ(*store().unstarted_theirs("t"), (std::vector<std::string>{"a", "c"}));
  // Drops b for its progress, d as a call and e as already READ. Line c qualifies because it also
  // has an image value.
  EXPECT_EQ(*store().unreceipted_theirs("t"), (std::vector<std::string>{"a", "c"}));
  // Line b is back, as progress does not matter here; e is out because its ack is set.
  EXPECT_EQ(*store().unacknowledged_theirs("t"), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> unsent, unfinished;
  // The results are kept in variables because looping straight over a dereferenced temporary would
  // leave the loop reading a destroyed list.
  const auto unsent_rows = store().unsent_mine();
  const auto unfinished_rows = store().unfinished_transfers_mine();
  for (const auto& tl : *unsent_rows) unsent.push_back(tl.line.id);
  for (const auto& tl : *unfinished_rows) unfinished.push_back(tl.line.id);
  // Image g is a transfer and so belongs to the other list, and h is in neither because it has no
  // image value.
  EXPECT_EQ(unsent, (std::vector<std::string>{"f", "i"}));
  EXPECT_EQ(unfinished, (std::vector<std::string>{"g"}));
  EXPECT_EQ(store().all_ids()->size(), 9u);
  EXPECT_EQ(*store().count_thread("t"), 9);
  EXPECT_EQ(*store().count_thread("other"), 0);
}

TEST_F(StoreTest, UnsentLinesInPagesAreTheWholeListInOrder) {
  // Ties on the stamp are broken by id, across a page boundary too.
  for (int i = 0; i < 23; ++i) {
    // Dividing by 3 gives groups of three lines with one stamp: u100, u101 and u102 all get 1000.
    // The ids have equal length, so their text order is their number order.
    ChatLine l = text_line("u" + std::to_string(100 + i), true, 1'000 + i / 3);
    l.status = i % 2 ? Status::FAILED : Status::SENDING;
    // Every fourth line goes to a second conversation, since the paging runs across all of them.
    ASSERT_TRUE(store().upsert(i % 4 ? "t" : "s", l));
  }
  // Stamped in the midst of the others but not unsent, so it must be missing from the whole list
  // and from every page.
  ChatLine sent = text_line("u-sent", true, 1'001);
  ASSERT_TRUE(store().upsert("t", sent));
  const auto whole = store().unsent_mine().value();
  ASSERT_EQ(whole.size(), 23u);
  // A limit of 1 breaks inside every tie, 3 ends pages on group borders, 5 mixes both, 23 fills
  // one page exactly and 100 exceeds the list.
  for (int64_t limit : {1, 3, 5, 23, 100}) {
    std::vector<store::ThreadLine> paged;
    std::optional<std::pair<int64_t, std::string>> after;
    // Bounds the loop in case the cursor stops advancing. The longest run, with a limit of 1,
    // needs 24 rounds: 23 lines and one empty page.
    for (int guard = 0; guard < 100; ++guard) {
      auto page = store().unsent_mine_after(after, limit).value();
      ASSERT_LE(page.size(), static_cast<size_t>(limit));
      if (page.empty()) break;
      after.emplace(page.back().line.at_us, page.back().line.id);
      paged.insert(paged.end(), page.begin(), page.end());
    }
    EXPECT_EQ(paged, whole) << limit;
  }
}

TEST_F(StoreTest, ExpiryQueries) {
  EXPECT_FALSE(*store().next_expiry());
  // Line z has expire_at 0 and must show up neither as the next expiry nor as due, although 0 is
  // the smallest number.
  for (auto [id, at] : {std::pair{"x", 3000}, {"y", 1000}, {"z", 0}, {"w", 2000}}) {
    ChatLine l = text_line(id, false, 1);
    l.expire_at = at;
    ASSERT_TRUE(store().upsert(std::string("t-") + id, l));
  }
  EXPECT_EQ(*store().next_expiry(), 1000);
  // The time equals w's own expiry, which checks that the bound is inclusive; x at 3000 is not yet
  // due. The order follows expire_at, so y precedes w.
  auto due = store().expired(2000);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].line.id, "y");
  EXPECT_EQ((*due)[0].thread, "t-y");
  EXPECT_EQ((*due)[1].line.id, "w");
}

TEST_F(StoreTest, UnreadTimersAndDeletingAConversation) {
  ASSERT_TRUE(store().set_unread("t1", 3));
  ASSERT_TRUE(store().set_unread("t2", 1));
  // Setting 0 removes the row, so t2 is absent from the map below instead of mapped to 0.
  ASSERT_TRUE(store().set_unread("t2", 0));
  EXPECT_EQ(*store().load_unread(), (std::map<std::string, uint64_t>{{"t1", 3}}));

  EXPECT_FALSE(*store().timer("t1"));
  ASSERT_TRUE(store().set_timer("t1", 300, 2));
  // The second write replaces the first, which the single entry in load_timers confirms.
  ASSERT_TRUE(store().set_timer("t1", 3600, 3));
  EXPECT_EQ(*store().timer("t1"), (disappearing::Timer{3600, 3}));
  EXPECT_EQ(store().load_timers()->size(), 1u);

  ASSERT_TRUE(store().upsert("t1", text_line("a", true, 1)));
  ASSERT_TRUE(store().upsert("t9", text_line("b", true, 1)));
  ASSERT_TRUE(store().insert_call({"c1", "t1", Direction::DIALED, 5, 60}));
  // A call with another peer, to show that deleting t1 spares it.
  ASSERT_TRUE(store().insert_call({"c2", "t9", Direction::MISSED, 6, 0}));
  ASSERT_TRUE(store().delete_thread("t1"));
  EXPECT_EQ(*store().count_thread("t1"), 0);
  EXPECT_EQ(*store().count_thread("t9"), 1);
  EXPECT_TRUE(store().load_unread()->empty());
  auto calls = store().load_calls();
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(calls->front().id, "c2");
  EXPECT_TRUE(*store().timer("t1"));  // the timer stays
  ASSERT_TRUE(store().delete_call("c2"));
  ASSERT_TRUE(store().delete_call("c2"));  // nothing matched: no error
  EXPECT_TRUE(store().load_calls()->empty());
}

TEST_F(StoreTest, CallLogKeepsTheNewest500AndSkipsUnknownDirections) {
  // Stamps run from 1000 to 1500, so the last insert pushes out record 0, the oldest.
  for (int i = 0; i < 501; ++i)
    ASSERT_TRUE(store().insert_call({hex_id(i), "p", Direction::RECEIVED, 1000 + i, i}));
  auto calls = store().load_calls();
  ASSERT_EQ(calls->size(), 500u);
  EXPECT_EQ(calls->front().id, hex_id(500));
  EXPECT_EQ(calls->back().id, hex_id(1));
  EXPECT_EQ(calls->front(), (CallRecord{hex_id(500), "p", Direction::RECEIVED, 1500, 500}));

  store_.reset();
  // The stored words are upper case and matched exactly, so this row is skipped on reading,
  // leaving 499 of 500.
  raw_exec(path(), "UPDATE calls SET direction = 'dialed' WHERE id = '" + hex_id(300) + "'");
  store_.emplace(std::move(*ChatStore::open(path())));
  calls = store().load_calls();
  ASSERT_EQ(calls->size(), 499u);
  EXPECT_EQ(calls->back().id, hex_id(1));  // the rows after it are still read
}

TEST_F(StoreTest, RowReadersAreStrictAboutTypesButTolerantOfWords) {
  ASSERT_TRUE(store().upsert("t", text_line("a", true, 10)));
  ASSERT_TRUE(store().upsert("t", text_line("b", true, 20)));
  store_.reset();
  // Neither word is known. The reader falls back to SENT and TEXT instead of failing, while a
  // value of the wrong type fails the read, as the cases below show.
  raw_exec(path(),
           "UPDATE messages SET status = 'Read', kind = 'PHOTO', progress = 0.1 WHERE id = 'a'");
  store_.emplace(std::move(*ChatStore::open(path())));
  auto a = (*store().load_message("a"))->line;
  EXPECT_EQ(a.status, Status::SENT);
  EXPECT_EQ(a.kind, Kind::TEXT);
  EXPECT_EQ(a.progress, 0.1f);  // rounded to the nearest single-precision value
  // Shows that the value really was narrowed: 0.1 as a float, widened again, is not the double
  // 0.1.
  EXPECT_NE(static_cast<double>(a.progress), 0.1);

  struct Case {
    const char* update;
    Failure kind;
  };
  // The byte ff never occurs in UTF-8. The blob fails by its storage type, whereas the CAST gives
  // real text with bad bytes. In the last case hex doubles 600,000 bytes to 1,200,000 characters.
  const Case cases[] = {
      {"UPDATE messages SET at_ms = 'soon' WHERE id = 'b'", Failure::WrongType},
      {"UPDATE messages SET text = x'68ff' WHERE id = 'b'", Failure::WrongType},  // a blob
      {"UPDATE messages SET text = CAST(x'68ff' AS TEXT) WHERE id = 'b'", Failure::WrongType},
      {"UPDATE messages SET progress = 'half' WHERE id = 'b'", Failure::WrongType},
      {"UPDATE messages SET text = hex(zeroblob(600000)) WHERE id = 'b'", Failure::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    store_.reset();
    // Copies the good row b aside before damaging it. The DROP is needed because keep is left over
    // from the round before.
    raw_exec(path(), std::string("DROP TABLE IF EXISTS keep; CREATE TABLE keep AS SELECT * FROM "
                                 "messages WHERE id = 'b'; ") +
                         c.update);
    store_.emplace(std::move(*ChatStore::open(path())));
    auto lines = store().load_latest("t", 10);
    ASSERT_FALSE(lines);  // the whole query fails; no partial list
    EXPECT_EQ(lines.error().kind, c.kind) << lines.error().detail;
    // Deleting goes by id and reads no values, so it works on a row that cannot be loaded.
    ASSERT_TRUE(store().delete_message("b"));
    store_.reset();
    raw_exec(path(), "INSERT INTO messages SELECT * FROM keep");
    store_.emplace(std::move(*ChatStore::open(path())));
    // Checks that the restored row reads again, so the next case fails only through its own
    // damage.
    ASSERT_TRUE(store().load_latest("t", 10));
  }
  // A NULL where a value belongs cannot be stored by the schema at all; a table built
  // without the constraint shows the reader refuses it.
  store_.reset();
  // CREATE TABLE AS copies columns and values but no NOT NULL constraints, which is why the NULL
  // can be stored here.
  raw_exec(path(), "CREATE TABLE loose AS SELECT * FROM messages; UPDATE loose SET at_us = NULL;");
  store_.emplace(std::move(*ChatStore::open(path())));
  // Goes through the connection because the store's own line queries read only messages. The
  // columns must be listed in the order line_rows expects.
  auto q = store().connection().query(
      "SELECT id, thread, mine, text, at_ms, at_us, kind, image, status, duration, progress, ack, "
      "ttl, expire_at, fwd FROM loose");
  ASSERT_TRUE(q);
  auto rows = line_rows(*q);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, Failure::WrongType);
}

TEST_F(StoreTest, TimerAndUnreadRowsAreBounded) {
  store_.reset();
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits.
  raw_exec(path(),
           "INSERT INTO timers VALUES ('t', 30, 4294967296); INSERT INTO unread VALUES ('u', -4);");
  store_.emplace(std::move(*ChatStore::open(path())));
  auto t = store().timer("t");
  ASSERT_FALSE(t);  // a version beyond 32 bits is not silently cut
  EXPECT_EQ(t.error().kind, Failure::WrongType);
  // One bad row fails the whole map, just as it does for a list of lines.
  EXPECT_FALSE(store().load_timers());
  // A negative count reads as 0; converted directly to unsigned, -4 would become a huge number.
  EXPECT_EQ(store().load_unread()->at("u"), 0u);
}

TEST_F(StoreTest, WritesRefuseTextsThatCouldNotBeReadBack) {
  ChatLine l = text_line("a", true, 1, std::string("bad \xff byte"));
  auto w = store().upsert("t", l);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Failure::WrongType);
  // Plain ASCII one byte over the limit, so length is the only ground for refusing it.
  l.text = std::string(kMaxValueBytes + 1, 'x');
  w = store().upsert("t", l);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Failure::TooLarge);
  // Both refusals happened without leaving a row behind.
  EXPECT_EQ(*store().count_thread("t"), 0);
  // Text from a peer is a value, never part of a statement.
  const std::string hostile = "t'); DROP TABLE messages; --";
  // The same text serves as thread and as message, and must come back unchanged from a table that
  // still exists.
  ASSERT_TRUE(store().upsert(hostile, text_line("b", false, 1, hostile)));
  EXPECT_EQ((*store().load_message("b"))->thread, hostile);
  EXPECT_EQ(*store().count_thread(hostile), 1);
}

// Covers the path without a file: lines and timers can be written at once, so prepare has made
// their tables.
TEST(StoreMemory, InMemoryStoreHasTheSchema) {
  auto s = ChatStore::in_memory();
  ASSERT_TRUE(s) << s.error().detail;
  ASSERT_TRUE(s->upsert("t", text_line("a", true, 5)));
  ASSERT_TRUE(s->set_timer("t", 30, 1));
  EXPECT_EQ(s->load_all()->size(), 1u);
}

}  // namespace
}  // namespace quindrel::chat::store
