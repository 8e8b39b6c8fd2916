// One SQLite connection with the few operations the chat store builds on: statements made
// only from literal SQL, bound parameters, strictly typed column reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "quindrel/chat/store/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quindrel::chat::store {

// SQL text that is part of the program. The constructor is consteval, so text that comes
// from anywhere else (a peer, a file) cannot become a statement; values go in as parameters.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}  // NOLINT: literals convert implicitly
  const char* text() const { return text_; }

 private:
  const char* text_;
};

// The largest text, blob or row the connection reads or writes. Rows of a file from
// outside are read within this bound; a larger value fails its query.
inline constexpr int kMaxValueBytes = 1 << 20;
// The pages of a file's database kept in memory, per connection, in KiB: a long history
// read or written costs at most this much beside what SQLite needs to run.
inline constexpr int kPageCacheKiB = 2048;

using Param = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

// The error SQLite reports for `code` on `db`, mapped to its kind.
Error error_of(sqlite3* db, int code);

// A statement in use: parameters bound, stepped row by row. Reset when it goes away.
class Query {
 public:
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  ~Query();

  Result<void> bind(int index, const Param& value);
  // True while a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows (or whose rows do not matter) to its end.
  Result<void> run();

  // Strict column reads of the current row: a value of another type is WrongType.
  Result<int64_t> integer(int column) const;
  Result<int32_t> integer32(int column) const;
  Result<double> real(int column) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  bool is_null(int column) const;

 private:
  friend class Connection;
  Query(sqlite3_stmt* stmt, bool* in_use, bool owned);
  Error column_error(int column, const char* expected) const;

  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache's flag for this statement; null for an uncached statement
  bool owned_;    // finalized here rather than returned to the cache
};

// Thread model: one thread at a time; the owner serialises every use (SQLite's own
// per-connection mutex is off).
class Connection {
 public:
  // Read-write, created when missing, URI names allowed.
  static Result<Connection> open(const std::filesystem::path& path);
  // A private in-memory database.
  static Result<Connection> open_memory();

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // A statement of one command, prepared once and kept for the connection's life.
  Result<Query> query(Sql sql);
  // Prepares and runs one command that takes no parameters.
  Result<void> exec(Sql sql);
  // True while a transaction is open.
  bool in_transaction() const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  static Result<Connection> open_with(const std::string& name, int flags);
  void close();

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    std::unique_ptr<bool> in_use;
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, Cached> cache_;
};

}  // namespace quindrel::chat::store
