/*
 * Opens an SQLite database, prepares and caches its statements, and turns SQLite's result codes
 * and badly typed columns into Error values. A caller gets a Connection from open or open_memory,
 * asks query for a Query, binds its parameters, steps it and reads the columns of the current row.
 * A cached statement and its in-use flag stay with the Connection and are lent to a Query, whose
 * destructor hands them back. So a Query from the cache must be gone before its Connection closes.
 */
#include "quindrel/chat/store/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <utility>

#include "util/utf8.h"

namespace quindrel::chat::store {
namespace {

// What the user is told for each kind; SQLite's own text follows in parentheses.
const char* sentence(Failure kind) {
  switch (kind) {
    case Failure::CannotOpen:
      return "the chat database could not be opened";
    case Failure::NotADatabase:
      return "the chat database file is not a database or is damaged";
    case Failure::Locked:
      return "the chat database is in use by another program";
    case Failure::ReadOnly:
      return "the chat database cannot be written";
    case Failure::Io:
      return "the chat database could not be read or written";
    case Failure::TooLarge:
      return "a value is too large for the chat database";
    case Failure::WrongType:
      return "the chat database holds a value of the wrong type";
    case Failure::Statement:
      break;
  }
  return "";
}

Failure kind_of(int code) {
  // The low byte of an extended result code is its primary code, so one case covers a whole
  // family: SQLITE_BUSY_SNAPSHOT is 517, 517 & 0xff is 5, which is SQLITE_BUSY and maps to Locked.
  switch (code & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return Failure::CannotOpen;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return Failure::NotADatabase;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Failure::Locked;
    case SQLITE_READONLY:
      return Failure::ReadOnly;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
      return Failure::Io;
    case SQLITE_TOOBIG:
      return Failure::TooLarge;
    case SQLITE_MISMATCH:
      return Failure::WrongType;
    default:
      return Failure::Statement;
  }
}

Error make_error(Failure kind, const std::string& cause) {
  const char* s = sentence(kind);
  if (!*s) return {kind, cause};
  return {kind, std::string(s) + " (" + cause + ")"};
}

// Statements run one at a time: a text holding a second command is refused.
bool only_blank(const char* tail) {
  // The tail starts just past the first statement's semicolon, so a trailing newline passes, but a
  // second semicolon or a comment after it is refused.
  if (!tail) return true;
  for (; *tail; ++tail)
    if (!std::strchr(" \t\r\n", *tail)) return false;
  return true;
}

}  // namespace

Error error_of(sqlite3* db, int code) {
  // sqlite3_errmsg describes the latest call on the handle, so this must run before another call
  // replaces the message.
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return make_error(kind_of(code), text ? text : sqlite3_errstr(code));
}

// ---- Query ----

Query::Query(sqlite3_stmt* stmt, bool* in_use, bool owned)
    : stmt_(stmt), in_use_(in_use), owned_(owned) {}

// The source keeps a null statement, so its destructor does nothing and the statement is released
// once.
Query::Query(Query&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      owned_(other.owned_) {}

Query::~Query() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // A reset leaves the bindings in place, so they are cleared separately, or the next user would
  // inherit old values.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (in_use_) *in_use_ = false;
}

// Indexes start at 1, and binding comes before the first step: SQLite refuses to bind a statement
// that is running.
Result<void> Query::bind(int index, const Param& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    auto t = std::get<std::string_view>(value);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call. Text
    // longer than kMaxValueBytes fails here as TooLarge.
    rc = sqlite3_bind_text64(stmt_, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
  return {};
}

// Callers must stop at false, since SQLite starts a finished statement over when it is stepped
// again.
Result<bool> Query::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
}

Result<void> Query::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// Columns count from 0. For column 2 named mine, the cause reads: column 2 (mine) does not hold an
// integer.
Error Query::column_error(int column, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  std::string cause = "column " + std::to_string(column);
  if (name) cause += std::string(" (") + name + ")";
  cause += std::string(" does not hold ") + expected;
  return make_error(Failure::WrongType, cause);
}

Result<int64_t> Query::integer(int column) const {
  // The type is checked first because sqlite3_column_int64 converts instead of failing: the text
  // 12abc would read as 12 and NULL as 0.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
    return std::unexpected(column_error(column, "an integer"));
  return sqlite3_column_int64(stmt_, column);
}

Result<int32_t> Query::integer32(int column) const {
  auto v = integer(column);
  if (!v) return v;
  // Without this check the cast would wrap: 2147483648 would become -2147483648.
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
    return std::unexpected(column_error(column, "a 32-bit integer"));
  return static_cast<int32_t>(*v);
}

Result<double> Query::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return std::unexpected(column_error(column, "a number"));
  return sqlite3_column_double(stmt_, column);
}

Result<std::string> Query::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
    return std::unexpected(column_error(column, "a text"));
  // The text is fetched before its length, because fetching may convert it to UTF-8 and the length
  // must count the converted bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!p && n) {
    const int rc = sqlite3_errcode(sqlite3_db_handle(stmt_));
    return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
  }
  std::string out(p ? p : "", static_cast<size_t>(n));
  // SQLite does not check the encoding of stored text, so it is checked here.
  if (!nq::util::utf8::valid(out)) return std::unexpected(column_error(column, "UTF-8 text"));
  return out;
}

Result<std::optional<std::string>> Query::optional_text(int column) const {
  // NULL gives an empty optional, while empty text gives a present, empty string.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

bool Query::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // A moved-from map need not be empty, and an entry left in it would make the other's close()
  // finalize a statement that now belongs here.
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Cached statements go before the handle. If an uncached Query is still alive, sqlite3_close_v2
  // puts off the real close until that statement is finalized.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Connection> Connection::open_with(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  Connection c(db);  // closes the handle on every path
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  // A file from outside may carry a hostile schema: no functions with side effects run
  // from it, and nothing may rewrite the schema behind the engine's back.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  return c;
}

namespace {

// Drops the group and other bits of a folder or regular file of ours.
void tighten(const std::filesystem::path& p, mode_t keep) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  // lstat does not follow links, so a symbolic link is neither kind and is left alone.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  // Bits are only taken away: 0755 with keep 0700 becomes 0700, and 0444 with keep 0600 becomes
  // 0400.
  if ((st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & keep);
}

// The history is the user's alone, whatever the umask: its folder 0700, the file 0600 (SQLite
// gives its journal and WAL files the file's mode), also for what an older build made.
void keep_private(const std::filesystem::path& path) {
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  tighten(folder, 0700);
  // Creating the file here gives it its narrow mode before SQLite can create it with a wider one;
  // SQLite takes an empty file as a new database. If the file exists, O_EXCL makes this fail
  // without harm, and the loop below tightens it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    tighten(std::filesystem::path(path.string() + suffix), 0600);
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path) {
  keep_private(path);
  auto c = open_with(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                        SQLITE_OPEN_NOMUTEX);
  if (c) {
    // A negative cache_size counts KiB, a positive one pages. Sql takes only constant text, so the
    // number cannot be built from kPageCacheKiB, and the assert keeps the two equal.
    static_assert(kPageCacheKiB == 2048, "the pragma below says the same");
    if (auto r = c->exec("PRAGMA cache_size = -2048"); !r) return std::unexpected(r.error());
  }
  return c;
}

Result<Connection> Connection::open_memory() {
  return open_with(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY |
                                   SQLITE_OPEN_NOMUTEX);
}

Result<Query> Connection::query(Sql sql) {
  // The key is the literal's address, not its characters. Equal literals at two addresses just get
  // an entry each.
  auto it = cache_.find(sql.text());
  if (it != cache_.end() && !*it->second.in_use) {
    *it->second.in_use = true;
    return Query(it->second.stmt, it->second.in_use.get(), false);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // A statement of the same text still in use (a nested query) gets a copy of its own.
  const bool keep = it == cache_.end();
  const int rc =
      sqlite3_prepare_v3(db_, sql.text(), -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  // Blank text or a lone comment prepares without an error but yields a null statement.
  if (!stmt || !only_blank(tail)) {
    sqlite3_finalize(stmt);
    return std::unexpected(make_error(Failure::Statement, "not exactly one statement"));
  }
  if (!keep) return Query(stmt, nullptr, true);
  // The entry is made only after the checks have passed, so it has both a statement and a flag,
  // which the lookup above dereferences. The flag is a heap object of its own, so its address
  // holds when the map grows or the Connection moves.
  auto& c = cache_[sql.text()];
  c.stmt = stmt;
  c.in_use = std::make_unique<bool>(true);
  return Query(stmt, c.in_use.get(), false);
}

Result<void> Connection::exec(Sql sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.text(), -1, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  // q takes the statement over at once, so the returns below finalize it.
  Query q(stmt, nullptr, true);
  if (!stmt || !only_blank(tail))
    return std::unexpected(make_error(Failure::Statement, "not exactly one statement"));
  // A parameter left unbound would silently count as NULL, so the statement is refused before it
  // runs.
  if (sqlite3_bind_parameter_count(stmt) != 0)
    return std::unexpected(
        make_error(Failure::Statement, "a schema statement takes no parameters"));
  return q.run();
}

// SQLite is asked directly because it can roll a transaction back by itself after some errors,
// such as a full disk.
bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

}  // namespace quindrel::chat::store
