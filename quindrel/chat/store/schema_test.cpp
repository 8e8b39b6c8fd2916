// Opening real database files: the schema of a new file, the upgrade of older ones, and files
// that must fail without being touched.
#include "quindrel/chat/store/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "quindrel/chat/store/chat_store.h"
#include "quindrel/chat/store/store_test_util.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::store {
namespace {

using testing::bytes_of;
using testing::fixture;
using testing::output_of;

// For queries that yield at least one row; the first column of the first row is the answer.
int64_t single_integer(ChatStore& s, Sql sql) {
  auto q = s.connection().query(sql);
  EXPECT_TRUE(q);
  auto row = q->step();
  EXPECT_TRUE(row && *row);
  return *q->integer(0);
}

// Sorted by cid, the position in the table, because columns_of returns a sorted set and so can't
// show the order in which columns were added.
std::vector<std::string> column_order(ChatStore& s) {
  auto q = s.connection().query("SELECT name FROM pragma_table_info('messages') ORDER BY cid");
  std::vector<std::string> out;
  while (*q->step()) out.push_back(*q->text(0));
  return out;
}

// The twelve base columns, then the three additions in kAdditions order. New and upgraded files
// must both end up with exactly this sequence.
const std::vector<std::string> kAllColumns = {
    "id",     "thread",   "mine",     "text", "at_ms", "at_us",     "kind", "image",
    "status", "duration", "progress", "ack",  "ttl",   "expire_at", "fwd"};

TEST(Schema, StatementListsForNewAndOlderFiles) {
  auto texts = [](const std::vector<Sql>& v) {
    std::vector<std::string> out;
    for (Sql s : v) out.emplace_back(s.text());
    return out;
  };
  const auto fresh = texts(create());
  // Five statements of create's own plus nine from ensure: three ALTERs and six for indexes,
  // tables and the trigger. So index 5 is the first ALTER and index 9, after the expiry index at
  // 8, creates `timers`.
  ASSERT_EQ(fresh.size(), 14u);
  EXPECT_EQ(fresh[1], "CREATE INDEX messages_by_thread ON messages(thread, at_us)");
  EXPECT_EQ(fresh[5], "ALTER TABLE messages ADD COLUMN ttl INTEGER NOT NULL DEFAULT 0");
  EXPECT_EQ(fresh[9],
            "CREATE TABLE IF NOT EXISTS timers(thread TEXT PRIMARY KEY, seconds INTEGER NOT "
            "NULL, version INTEGER NOT NULL)");

  std::set<std::string> with_ttl = base_columns();
  with_ttl.insert("ttl");
  // With `ttl` present its ALTER drops out, while the other eight statements stay in their order.
  EXPECT_EQ(texts(ensure(with_ttl)),
            (std::vector<std::string>{
                "ALTER TABLE messages ADD COLUMN expire_at INTEGER NOT NULL DEFAULT 0",
                "ALTER TABLE messages ADD COLUMN fwd INTEGER NOT NULL DEFAULT 0",
                "CREATE INDEX IF NOT EXISTS messages_by_expiry ON messages(expire_at) WHERE "
                "expire_at > 0",
                "CREATE TABLE IF NOT EXISTS timers(thread TEXT PRIMARY KEY, seconds INTEGER NOT "
                "NULL, version INTEGER NOT NULL)",
                "CREATE TABLE IF NOT EXISTS gone(id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)",
                "CREATE INDEX IF NOT EXISTS gone_by_time ON gone(at_ms)",
                "CREATE TRIGGER IF NOT EXISTS messages_gone AFTER DELETE ON messages BEGIN "
                "INSERT OR REPLACE INTO gone(id, at_ms) VALUES (old.id, unixepoch() * 1000); "
                "END",
                "CREATE INDEX IF NOT EXISTS messages_theirs_unstarted ON messages(thread, at_us) "
                "WHERE mine = 0 AND ttl > 0 AND expire_at = 0"}));
  // No known columns means all three ALTERs plus the six fixed statements.
  EXPECT_EQ(texts(ensure({})).size(), 9u);
  // Column names compare exactly: another letter case is a missing column.
  EXPECT_EQ(texts(ensure({"TTL", "expire_at", "fwd"})).size(), 7u);
}

TEST(Schema, NewFileHasExactlyTheSchemasStatements) {
  nq::testing::TempDir dir;
  const auto path = dir / "quindrel.db";
  {
    // The store lives in an inner scope so that it is closed before the sqlite3 command and the
    // byte comparison read the file.
    auto s = ChatStore::open(path);
    ASSERT_TRUE(s) << s.error().detail;
    EXPECT_EQ(single_integer(*s, "PRAGMA user_version"), 1);
    EXPECT_EQ(column_order(*s), kAllColumns);
  }
  // Needs the sqlite3 command-line tool on the PATH. Its dump covers tables, indexes and the
  // trigger, so a statement changed in schema.cpp needs the same change in the fixture.
  EXPECT_EQ(output_of("sqlite3 '" + path.string() + "' .schema"),
            bytes_of(fixture("new_schema.txt")));
  // Opening an up-to-date file again changes nothing.
  const std::string before = bytes_of(path);
  // The temporary store is gone at the end of this statement, so the bytes are compared with the
  // file closed. They match because ensure finds no column missing and its other statements skip
  // what exists.
  ASSERT_TRUE(ChatStore::open(path));
  EXPECT_EQ(bytes_of(path), before);
}

TEST(Schema, OlderFilesUpgradeAndKeepTheirRows) {
  struct Case {
    const char* file;
    std::vector<std::string> added;  // columns gained, in order
    // The version expected after the upgrade, which is the one the file came with: upgrade sets
    // user_version only in a new file.
    int64_t user_version;
  };
  const Case cases[] = {
      {"legacy12.db", {"ttl", "expire_at", "fwd"}, 0},
      {"ttl_only.db", {"expire_at", "fwd"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    nq::testing::TempDir dir;
    const auto path = dir / "quindrel.db";
    std::filesystem::copy_file(fixture(c.file), path);
    auto s = ChatStore::open(path);
    ASSERT_TRUE(s) << s.error().detail;
    EXPECT_EQ(column_order(*s), kAllColumns);
    EXPECT_EQ(single_integer(*s, "PRAGMA user_version"), c.user_version);
    // An index, two tables and a trigger, one of each name, so 4 means that none is missing.
    EXPECT_EQ(single_integer(*s,
                             "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                             "('messages_by_expiry', 'timers', 'gone', 'messages_gone')"),
              4);
    auto all = s->load_all();
    ASSERT_TRUE(all) << all.error().detail;
    ASSERT_FALSE(all->empty());
    // Rows written before these columns existed must read as the defaults: no expiry and not fwd.
    // `ttl` is left out because one fixture already holds values for it.
    for (const auto& tl : *all) {
      EXPECT_EQ(tl.line.expire_at, 0);
      EXPECT_FALSE(tl.line.fwd);
    }
    // The new columns work: a line with all fifteen fields round-trips.
    auto l = testing::text_line("00000000000000ff", true, 9'000'000);
    // The values differ from the column defaults, so a field lost on writing or reading would come
    // back as 0 or false and break the equality below.
    l.ttl = 30;
    l.expire_at = 40'000;
    l.fwd = true;
    ASSERT_TRUE(s->upsert("zz", l));
    EXPECT_EQ((*s->load_message(l.id))->line, l);
    ASSERT_TRUE(s->set_timer("zz", 30, 1));
  }
  // The rows of the oldest layout read back whole.
  nq::testing::TempDir dir;
  std::filesystem::copy_file(fixture("legacy12.db"), dir / "quindrel.db");
  auto s = ChatStore::open(dir / "quindrel.db");
  auto lines = s->load_latest("aa11", 10);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].text, "hello");
  EXPECT_EQ((*lines)[0].status, line::Status::READ);
  EXPECT_TRUE((*lines)[0].ack);
  // The column's default is 1, so a false here can only come from the stored row.
  EXPECT_FALSE((*lines)[1].ack);
  EXPECT_EQ(s->load_calls()->size(), 1u);
  EXPECT_EQ(s->load_unread()->at("aa11"), 1u);
  // A file with `ttl` keeps its values.
  nq::testing::TempDir dir2;
  std::filesystem::copy_file(fixture("ttl_only.db"), dir2 / "quindrel.db");
  auto s2 = ChatStore::open(dir2 / "quindrel.db");
  // 30 is not the default 0, which shows that the existing column and its contents were kept.
  EXPECT_EQ((*s2->load_message("00000000000000d4"))->line.ttl, 30);
}

// The fixture has `calls` but no `messages`, so is_new reports a new file. create then makes
// `messages` and its index before CREATE TABLE calls, which has no IF NOT EXISTS, fails on the
// existing table.
TEST(Schema, FailedUpgradeRollsBackAndLeavesTheFileByteIdentical) {
  nq::testing::TempDir dir;
  const auto path = dir / "quindrel.db";
  std::filesystem::copy_file(fixture("calls_only.db"), path);
  const std::string before = bytes_of(path);
  auto s = ChatStore::open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Failure::Statement);
  EXPECT_NE(s.error().detail.find("calls"), std::string::npos) << s.error().detail;
  EXPECT_EQ(bytes_of(path), before);
  // A journal left behind would mean an unfinished transaction, which SQLite would have to play
  // back at the next opening.
  EXPECT_FALSE(std::filesystem::exists(dir / "quindrel.db-journal"));
  // `messages` was created before the failure, so its absence here shows the rollback.
  EXPECT_EQ(output_of("sqlite3 '" + path.string() + "' .tables"), "calls\n");
}

TEST(Schema, AFailureHalfwayThroughTheUpgradeUndoesTheEarlierSteps) {
  nq::testing::TempDir dir;
  const auto path = dir / "quindrel.db";
  std::filesystem::copy_file(fixture("legacy12.db"), path);
  // "FWD" is not the column `fwd` by name, but SQLite refuses to add `fwd` beside it: the
  // upgrade adds `ttl` and `expire_at`, then fails.
  testing::raw_exec(path, "ALTER TABLE messages ADD COLUMN FWD INTEGER NOT NULL DEFAULT 0");
  // Taken after raw_exec, so the bytes to preserve include the FWD column.
  const std::string before = bytes_of(path);
  auto s = ChatStore::open(path);
  ASSERT_FALSE(s);
  // ensure compares names exactly and asks for `fwd`; SQLite compares them without regard to ASCII
  // case and refuses.
  EXPECT_NE(s.error().detail.find("duplicate column"), std::string::npos) << s.error().detail;
  EXPECT_EQ(bytes_of(path), before);
  EXPECT_EQ(output_of("sqlite3 '" + path.string() +
                      "' 'SELECT name FROM pragma_table_info(''messages'') WHERE name IN (''ttl'', "
                      "''expire_at'')'"),
            "");
}

TEST(Schema, AFileThatIsNotADatabaseFailsAndIsNotReplaced) {
  nq::testing::TempDir dir;
  const auto path = dir / "quindrel.db";
  // Long enough to hold SQLite's 100-byte header, but without its magic string. SQLite reads the
  // header only when the file is first used, not in sqlite3_open.
  const std::string junk(4096, 'Q');
  testing::write_file(path, junk);
  auto s = ChatStore::open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Failure::NotADatabase);
  EXPECT_NE(s.error().detail.find("not a database"), std::string::npos) << s.error().detail;
  EXPECT_EQ(bytes_of(path), junk);

  // A folder in the file's place cannot be opened.
  std::filesystem::create_directory(dir / "folder.db");
  auto f = ChatStore::open(dir / "folder.db");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, Failure::CannotOpen);
}

// Another process holds an exclusive lock until the test lets it go.
class LockHolder {
 public:
  // Forks a child that takes the lock and returns only once it is held. `ready` carries one byte
  // from the child, 1 if the lock was taken; `release` carries no data, and closing its write end
  // is the signal to let go.
  explicit LockHolder(const std::filesystem::path& db) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    // The child closes its own copy of the write end of `release`, or its read would never see end
    // of file. It leaves through _exit, so the test program's exit handlers and destructors don't
    // run a second time.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Opened after the fork, because an SQLite connection must not be carried across one.
      sqlite3* h = nullptr;
      char ok = 0;
      if (sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
          sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK)
        ok = 1;
      (void)!::write(ready[1], &ok, 1);
      // Blocks until the parent closes its end, with the transaction and so the lock still open.
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 0;
    // The parent has closed its copy of the write end, so a child that dies early gives a read of
    // 0 here instead of a hang.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    ::close(ready[0]);
  }
  // Closing the pipe ends the child's read loop, and the lock goes with the process. Waiting for
  // the exit guarantees that the file is free when the destructor returns, and reaps the child.
  ~LockHolder() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(Schema, AFileLockedByAnotherProcessFailsClearlyAndIsNotReplaced) {
  nq::testing::TempDir dir;
  const auto path = dir / "quindrel.db";
  // One pass has a file that needs an upgrade, the other a file already up to date: the lock must
  // be reported even when there is nothing to change.
  for (const char* start : {"legacy12.db", ""}) {
    SCOPED_TRACE(start);
    // Both passes use the same path, and copy_file fails if its target exists.
    std::filesystem::remove(path);
    if (*start) {
      std::filesystem::copy_file(fixture(start), path);
    } else {
      ASSERT_TRUE(ChatStore::open(path));  // an up-to-date file
    }
    const std::string before = bytes_of(path);
    {
      // Declared before `s`, so it is destroyed after it, and the lock is gone by the end of this
      // block.
      LockHolder holder(path);
      auto s = ChatStore::open(path);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind, Failure::Locked);
      EXPECT_NE(s.error().detail.find("in use by another program"), std::string::npos)
          << s.error().detail;
    }
    EXPECT_EQ(bytes_of(path), before);
    EXPECT_TRUE(ChatStore::open(path));  // once released, it opens
  }
}

}  // namespace
}  // namespace quindrel::chat::store

namespace quindrel::chat::store {
namespace {

// The mask drops the file type and keeps the permission, set-id and sticky bits, so comparing with
// 0700 also shows that none of the latter is set.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Other accounts of the machine read nothing of the history, whatever the umask and whatever
// an older build left.
TEST(Schema, TheFolderAndTheFilesAreTheUsersAlone) {
  // Under 022 a file asked for with 0666 gets 0644, so the narrow modes expected below can't come
  // from the umask. The old value is put back at the end because the umask belongs to the whole
  // process.
  const mode_t old_umask = ::umask(022);
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "made by an older build" : "new");
    nq::testing::TempDir dir;
    const auto folder = dir / "data";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const auto path = folder / "quindrel.db";
    if (older) {
      std::filesystem::copy_file(fixture("legacy12.db"), path);
      ::chmod(path.c_str(), 0644);
      testing::write_file(folder / "quindrel.db-wal", "");
      ::chmod((folder / "quindrel.db-wal").c_str(), 0644);
    }
    auto s = ChatStore::open(path);
    ASSERT_TRUE(s) << s.error().detail;
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    // A side file that was already there with wider rights must be narrowed as well.
    if (older) {
      EXPECT_EQ(mode_of(folder / "quindrel.db-wal"), 0600u);
    }
    // The journal of a write in progress.
    ASSERT_TRUE(s->connection().exec("BEGIN IMMEDIATE"));
    // SQLite creates the rollback journal at the first change, not at BEGIN, so a write is needed
    // before its mode can be read. The check comes before COMMIT because committing normally
    // removes the journal.
    ASSERT_TRUE(s->set_unread("t", 1));
    EXPECT_EQ(mode_of(folder / "quindrel.db-journal"), 0600u);
    ASSERT_TRUE(s->connection().exec("COMMIT"));
  }
  ::umask(old_umask);
}

}  // namespace
}  // namespace quindrel::chat::store
