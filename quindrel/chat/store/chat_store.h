// The chat database "quindrel.db": every line of every conversation, the call log, unread
// counts and disappearing-message timers. The only code that speaks SQL to the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quindrel/chat/disappearing/timer.h"
#include "quindrel/chat/line/chat_line.h"
#include "quindrel/chat/store/call_record.h"
#include "quindrel/chat/store/connection.h"
#include "quindrel/chat/store/error.h"
#include "quindrel/chat/store/rows.h"

namespace quindrel::chat::store {

// The file name inside the application data folder.
inline constexpr const char* kFileName = "quindrel.db";

// Each operation is one statement, or a short sequence of statements that each commit by
// themselves; its value or the database error.
// Thread model: one thread at a time; the owner (the history) is kept behind one mutex.
// Blocking (file system): call on the blocking pool only.
class ChatStore {
 public:
  // Opens the file read-write, creating it when missing, and makes or upgrades its schema.
  // A file that is not a database, or is locked, fails here and is left untouched.
  static Result<ChatStore> open(const std::filesystem::path& path);
  static Result<ChatStore> in_memory();
  // Makes or upgrades the schema of an opened connection; on failure the connection closes.
  static Result<ChatStore> prepare(Connection connection);

  // Lines.
  Result<void> upsert(std::string_view thread, const line::ChatLine& line);
  Result<std::optional<ThreadLine>> load_message(std::string_view id);
  Result<bool> has_message(std::string_view id);
  // The `limit` newest lines, returned oldest first.
  Result<std::vector<line::ChatLine>> load_latest(std::string_view thread, int64_t limit);
  // The `limit` newest lines stamped below `before_us`, returned oldest first.
  Result<std::vector<line::ChatLine>> load_before(std::string_view thread, int64_t before_us,
                                                  int64_t limit);
  // The lines beyond the newest `keep`, oldest first.
  Result<std::vector<line::ChatLine>> oldest_beyond(std::string_view thread, int64_t keep);
  // Up to as many of the oldest CALL lines (other than line `except`) as the conversation
  // has lines beyond `keep`, oldest first.
  Result<std::vector<line::ChatLine>> oldest_calls_beyond(std::string_view thread, int64_t keep,
                                                          std::string_view except);
  Result<std::vector<ThreadLine>> expired(int64_t now_ms);
  Result<std::vector<ThreadLine>> unsent_mine();
  // The same lines in pages: at most `limit` of them after (at_us, id) `after`, so that a
  // reader can let go of the history between pages.
  Result<std::vector<ThreadLine>> unsent_mine_after(
      const std::optional<std::pair<int64_t, std::string>>& after, int64_t limit);
  Result<std::vector<ThreadLine>> unfinished_transfers_mine();
  // Own texts and locations that went out (SENT) at or before `at_ms` and have had no
  // delivery receipt, oldest first, at most `limit`.
  Result<std::vector<ThreadLine>> undelivered_mine(int64_t at_ms, int64_t limit);
  Result<std::vector<ThreadLine>> load_all();
  // One (thread, newest line) per conversation, newest conversation first.
  Result<std::vector<ThreadLine>> load_heads();

  // Ids and counts.
  Result<std::vector<std::string>> unstarted_theirs(std::string_view thread);
  Result<std::vector<std::string>> unreceipted_theirs(std::string_view thread);
  Result<std::vector<std::string>> unacknowledged_theirs(std::string_view thread);
  Result<std::unordered_set<std::string>> all_ids();
  Result<int64_t> count_thread(std::string_view thread);
  Result<std::optional<int64_t>> next_expiry();
  // Column 0 of every row as text, for a query of the program's own with bound parameters.
  Result<std::vector<std::string>> strings(Sql sql, std::initializer_list<Param> params);

  // Writes.
  Result<void> delete_message(std::string_view id);
  // A line of this id was stored and has left the table since (see `prune_gone`).
  Result<bool> is_gone(std::string_view id);
  // Forgets the ids of lines gone before `before_ms`, then all but the `keep` newest.
  Result<void> prune_gone(int64_t before_ms, int64_t keep);
  // The conversation's lines, its unread count and its call records; its timer stays.
  Result<void> delete_thread(std::string_view thread);
  // A count of 0 removes the row.
  Result<void> set_unread(std::string_view thread, uint64_t count);
  Result<std::map<std::string, uint64_t>> load_unread();
  Result<void> set_timer(std::string_view thread, int64_t seconds, int32_t version);
  Result<std::optional<disappearing::Timer>> timer(std::string_view thread);
  Result<std::map<std::string, disappearing::Timer>> load_timers();

  // Call log. An insert keeps the 500 newest records.
  Result<void> insert_call(const CallRecord& record);
  Result<std::vector<CallRecord>> load_calls();
  Result<void> delete_call(std::string_view id);

  // Runs `writes` as one transaction, so a long run of writes syncs the file once, not once
  // per write. It commits either way: what was written before a failure stays.
  Result<void> in_one_go(const std::function<Result<void>()>& writes);

  Connection& connection() { return connection_; }

 private:
  explicit ChatStore(Connection c) : connection_(std::move(c)) {}
  Result<Query> bound(Sql sql, std::initializer_list<Param> params);
  Result<void> write(Sql sql, std::initializer_list<Param> params);

  Connection connection_;
};

}  // namespace quindrel::chat::store
