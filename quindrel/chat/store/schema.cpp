/*
 * Brings the database behind a connection to the current chat schema, whether its file is empty or
 * older. prepare_schema asks is_new whether `messages` exists, then upgrade runs the list from
 * create or ensure inside one transaction. create ends with what ensure returns for the original
 * columns, so new and older files pass through the same additions.
 */
#include "quindrel/chat/store/schema.h"

#include <utility>

#include "quindrel/chat/store/rows.h"

namespace quindrel::chat::store {
namespace {

// Only the twelve original columns belong here, the same set as base_columns(). A column also
// listed in kAdditions would be added twice in a new file, and the ALTER would fail.
constexpr Sql kCreateMessages =
    "CREATE TABLE messages(\n"
    "           id TEXT PRIMARY KEY,\n"
    "           thread TEXT NOT NULL,\n"
    "           mine INTEGER NOT NULL,\n"
    "           text TEXT NOT NULL,\n"
    "           at_ms INTEGER NOT NULL,\n"
    "           at_us INTEGER NOT NULL,\n"
    "           kind TEXT NOT NULL,\n"
    "           image TEXT,\n"
    "           status TEXT NOT NULL,\n"
    "           duration INTEGER NOT NULL DEFAULT 0,\n"
    "           progress REAL NOT NULL DEFAULT 1,\n"
    "           ack INTEGER NOT NULL DEFAULT 1)";
constexpr Sql kCreateCalls =
    "CREATE TABLE calls(\n"
    "           id TEXT PRIMARY KEY,\n"
    "           peer TEXT NOT NULL,\n"
    "           direction TEXT NOT NULL,\n"
    "           at_us INTEGER NOT NULL,\n"
    "           duration INTEGER NOT NULL DEFAULT 0)";
constexpr Sql kMessagesByThread = "CREATE INDEX messages_by_thread ON messages(thread, at_us)";
constexpr Sql kCallsByTime = "CREATE INDEX calls_by_time ON calls(at_us)";
constexpr Sql kCreateUnread =
    "CREATE TABLE unread(thread TEXT PRIMARY KEY, count INTEGER NOT NULL)";
// A partial index: lines with expire_at = 0 take no room in it, and SQLite uses it only for
// queries whose condition implies expire_at > 0.
constexpr Sql kMessagesByExpiry =
    "CREATE INDEX IF NOT EXISTS messages_by_expiry ON messages(expire_at) WHERE expire_at > 0";
// The peer's disappearing lines whose countdown has not started: opening a conversation
// looks for them, and a long conversation holds few.
constexpr Sql kTheirsUnstarted =
    "CREATE INDEX IF NOT EXISTS messages_theirs_unstarted ON messages(thread, at_us) WHERE "
    "mine = 0 AND ttl > 0 AND expire_at = 0";
constexpr Sql kCreateTimers =
    "CREATE TABLE IF NOT EXISTS timers(thread TEXT PRIMARY KEY, seconds INTEGER NOT NULL, "
    "version INTEGER NOT NULL)";

// Ids of lines that left the table (deleted, expired, pruned, their conversation deleted),
// so that a copy served again is known; kept by the trigger whatever removes the row.
constexpr Sql kCreateGone =
    "CREATE TABLE IF NOT EXISTS gone(id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)";
constexpr Sql kGoneByTime = "CREATE INDEX IF NOT EXISTS gone_by_time ON gone(at_ms)";
// OR REPLACE renews the time of an id that is already in `gone`, where a plain INSERT would fail
// on the primary key and block the delete. unixepoch() counts seconds, hence the factor 1000.
constexpr Sql kGoneTrigger =
    "CREATE TRIGGER IF NOT EXISTS messages_gone AFTER DELETE ON messages BEGIN "
    "INSERT OR REPLACE INTO gone(id, at_ms) VALUES (old.id, unixepoch() * 1000); END";

struct Addition {
  const char* column;
  Sql statement;
};
// ALTER appends at the end, so this order becomes the column order. SQLite accepts a NOT NULL
// column here only with a non-null default, which existing rows then show.
constexpr Addition kAdditions[] = {
    {"ttl", "ALTER TABLE messages ADD COLUMN ttl INTEGER NOT NULL DEFAULT 0"},
    {"expire_at", "ALTER TABLE messages ADD COLUMN expire_at INTEGER NOT NULL DEFAULT 0"},
    {"fwd", "ALTER TABLE messages ADD COLUMN fwd INTEGER NOT NULL DEFAULT 0"},
};

// Only `messages` decides: a file holding other tables but not this one counts as new.
Result<bool> is_new(Connection& c) {
  auto q =
      c.query("SELECT COUNT(*) = 0 FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return true;
  auto v = q->integer(0);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// Stops at the first failure and leaves the transaction open for prepare_schema to roll back.
Result<void> run_all(Connection& c, const std::vector<Sql>& statements) {
  for (Sql s : statements)
    if (auto r = c.exec(s); !r) return r;
  return {};
}

Result<void> upgrade(Connection& c, bool fresh) {
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return r;
  if (fresh) {
    if (auto r = run_all(c, create()); !r) return r;
    // The version is written inside the transaction, so a rollback undoes it too. Older files keep
    // the number they have.
    if (auto r = c.exec("PRAGMA user_version = 1"); !r) return r;
  } else {
    auto columns = columns_of(c, "messages");
    if (!columns) return std::unexpected(columns.error());
    if (auto r = run_all(c, ensure(*columns)); !r) return r;
  }
  return c.exec("COMMIT");
}

}  // namespace

const std::set<std::string>& base_columns() {
  static const std::set<std::string> columns = {"id",     "thread",   "mine",     "text",
                                                "at_ms",  "at_us",    "kind",     "image",
                                                "status", "duration", "progress", "ack"};
  return columns;
}

std::vector<Sql> create() {
  std::vector<Sql> out = {kCreateMessages, kMessagesByThread, kCreateCalls, kCallsByTime,
                          kCreateUnread};
  for (Sql s : ensure(base_columns())) out.push_back(s);
  return out;
}

std::vector<Sql> ensure(const std::set<std::string>& columns) {
  std::vector<Sql> out;
  for (const auto& a : kAdditions)
    if (!columns.contains(a.column)) out.push_back(a.statement);
  // These follow the ALTERs because two of the indexes name ttl or expire_at. IF NOT EXISTS lets
  // them run at every opening.
  out.push_back(kMessagesByExpiry);
  out.push_back(kCreateTimers);
  out.push_back(kCreateGone);
  out.push_back(kGoneByTime);
  out.push_back(kGoneTrigger);
  out.push_back(kTheirsUnstarted);
  return out;
}

Result<std::set<std::string>> columns_of(Connection& connection, std::string_view table) {
  auto q = connection.query("SELECT name FROM pragma_table_info(?1)");
  if (!q) return std::unexpected(q.error());
  if (auto b = q->bind(1, table); !b) return std::unexpected(b.error());
  auto names = text_rows(*q);
  if (!names) return std::unexpected(names.error());
  return std::set<std::string>(std::make_move_iterator(names->begin()),
                               std::make_move_iterator(names->end()));
}

Result<void> prepare_schema(Connection& connection) {
  auto fresh = is_new(connection);
  if (!fresh) return std::unexpected(fresh.error());
  auto done = upgrade(connection, *fresh);
  // BEGIN may have failed, or SQLite may already have rolled back by itself, so the state is
  // checked first. The result of ROLLBACK is dropped so that the caller gets the original error.
  if (!done && connection.in_transaction()) (void)connection.exec("ROLLBACK");
  return done;
}

}  // namespace quindrel::chat::store
