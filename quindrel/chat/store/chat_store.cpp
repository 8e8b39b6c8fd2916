/*
 * Reads and writes the chat tables with literal SQL and bound values. A store is constructed only
 * after prepare has brought the connection's schema up to date. Multi-row reads go through bound,
 * which makes the query and fills its parameters, and then rows_of, which hands the query to a row
 * reader or passes the error on; writes take the same first step through write. Lines are ordered
 * by at_us, with ties broken by id. When a later statement of a sequence fails, the earlier ones
 * stay applied, and in_one_go does not change that for a callback that fails.
 */
#include "quindrel/chat/store/chat_store.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "quindrel/chat/store/schema.h"
#include "util/utf8.h"

namespace quindrel::chat::store {
namespace {

// Order matters: upsert binds its fifteen values in this sequence, and the selects that feed
// line_rows and thread_line_rows share it. It is a macro so that it joins the neighbouring string
// literals into one literal.
#define LINE_COLUMNS                                                                          \
  "id, thread, mine, text, at_ms, at_us, kind, image, status, duration, progress, ack, ttl, " \
  "expire_at, fwd"

Error not_utf8(const char* field) {
  return {Failure::WrongType, std::string("the chat database holds a value of the wrong type (") +
                                  field + " is not UTF-8 text)"};
}

// Takes the query as a Result so that a failed prepare or bind passes straight through without
// calling the reader. The query lives until read returns, so the rows must be fully copied out by
// then. T cannot be deduced and is named at each call.
template <class T, class F>
Result<T> rows_of(Result<Query> q, F&& read) {
  if (!q) return std::unexpected(q.error());
  return read(*q);
}

}  // namespace

Result<ChatStore> ChatStore::open(const std::filesystem::path& path) {
  auto c = Connection::open(path);
  if (!c) return std::unexpected(c.error());
  return prepare(std::move(*c));
}

Result<ChatStore> ChatStore::in_memory() {
  auto c = Connection::open_memory();
  if (!c) return std::unexpected(c.error());
  return prepare(std::move(*c));
}

// The schema step runs before the private constructor, so a failed upgrade never yields a store.
Result<ChatStore> ChatStore::prepare(Connection connection) {
  if (auto r = prepare_schema(connection); !r) return std::unexpected(r.error());
  return ChatStore(std::move(connection));
}

// SQLite numbers parameters from 1, so the first element of params fills ?1, the second ?2,
// whatever order the SQL text mentions them in. The first failed bind ends the loop and drops the
// query.
Result<Query> ChatStore::bound(Sql sql, std::initializer_list<Param> params) {
  auto q = connection_.query(sql);
  if (!q) return q;
  int index = 1;
  for (const Param& p : params)
    if (auto b = q->bind(index++, p); !b) return std::unexpected(b.error());
  return q;
}

Result<void> ChatStore::write(Sql sql, std::initializer_list<Param> params) {
  auto q = bound(sql, params);
  if (!q) return std::unexpected(q.error());
  return q->run();
}

// Checks the texts before any SQL runs, so a refused line leaves the table as it was. REPLACE
// writes a whole new row and merges nothing from the old one, so l must carry every field.
Result<void> ChatStore::upsert(std::string_view thread, const line::ChatLine& l) {
  if (!nq::util::utf8::valid(l.id)) return std::unexpected(not_utf8("id"));
  if (!nq::util::utf8::valid(thread)) return std::unexpected(not_utf8("thread"));
  if (!nq::util::utf8::valid(l.text)) return std::unexpected(not_utf8("text"));
  if (l.image && !nq::util::utf8::valid(*l.image)) return std::unexpected(not_utf8("image"));
  // A missing image becomes SQL NULL, not an empty string, because unreceipted_theirs and
  // unfinished_transfers_mine test for IS NOT NULL.
  const Param image = l.image ? Param(std::string_view(*l.image)) : Param(nullptr);
  // The stamp goes through stamp_of rather than l.at_us, so a line without a stamp still sorts by
  // time: at_ms 4321 with at_us 0 is stored as 4321000.
  return write(
      "INSERT OR REPLACE INTO messages(" LINE_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      {std::string_view(l.id), thread, int64_t{l.mine}, std::string_view(l.text), l.at_ms,
       line::stamp_of(l), word(l.kind), image, word(l.status), l.duration,
       static_cast<double>(l.progress), int64_t{l.ack}, l.ttl, l.expire_at, int64_t{l.fwd}});
}

// Keeps three outcomes apart: an error, an empty optional when no row has this id, and the line.
Result<std::optional<ThreadLine>> ChatStore::load_message(std::string_view id) {
  auto rows = rows_of<std::vector<ThreadLine>>(
      bound("SELECT " LINE_COLUMNS " FROM messages WHERE id = ?1", {id}), thread_line_rows);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<ThreadLine>();
  return std::optional<ThreadLine>(std::move(rows->front()));
}

// Reads no column, so a row whose values the readers would refuse still counts as present.
Result<bool> ChatStore::has_message(std::string_view id) {
  auto q = bound("SELECT 1 FROM messages WHERE id = ?1", {id});
  if (!q) return std::unexpected(q.error());
  return q->step();
}

// Sorting downwards makes LIMIT keep the newest lines, and the reverse restores reading order.
// With ids aaa, bbb and ccc on one stamp and a limit of 2, SQL gives ccc, bbb and the caller gets
// bbb, ccc.
Result<std::vector<line::ChatLine>> ChatStore::load_latest(std::string_view thread, int64_t limit) {
  auto rows = rows_of<std::vector<line::ChatLine>>(
      bound("SELECT " LINE_COLUMNS
            " FROM messages WHERE thread = ?1 ORDER BY at_us DESC, id DESC LIMIT ?2",
            {thread, limit}),
      line_rows);
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

// The bound is strict: a line stamped exactly before_us is not in the page. Passing the oldest
// shown line's at_us therefore does not return that line again.
Result<std::vector<line::ChatLine>> ChatStore::load_before(std::string_view thread,
                                                           int64_t before_us, int64_t limit) {
  auto rows = rows_of<std::vector<line::ChatLine>>(
      bound("SELECT " LINE_COLUMNS
            " FROM messages WHERE thread = ?1 AND at_us < ?2 ORDER BY at_us DESC, id DESC "
            "LIMIT ?3",
            {thread, before_us, limit}),
      line_rows);
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

Result<std::vector<line::ChatLine>> ChatStore::oldest_beyond(std::string_view thread,
                                                             int64_t keep) {
  auto count = count_thread(thread);
  if (!count) return std::unexpected(count.error());
  // This return also protects the LIMIT below. With 499 lines and a keep of 500 the limit would be
  // -1, which SQLite takes as no limit, and the whole conversation would come back as surplus.
  if (*count <= keep) return std::vector<line::ChatLine>();
  return rows_of<std::vector<line::ChatLine>>(
      bound("SELECT " LINE_COLUMNS
            " FROM messages WHERE thread = ?1 ORDER BY at_us ASC, id ASC LIMIT ?2",
            {thread, *count - keep}),
      line_rows);
}

// The surplus is counted over all lines, not just calls: 503 lines with a keep of 500 allow up to
// 3 calls, and fewer come back when the conversation has fewer. The parameter list follows the
// numbers, so except is ?3 although it appears before ?2 in the text.
Result<std::vector<line::ChatLine>> ChatStore::oldest_calls_beyond(std::string_view thread,
                                                                   int64_t keep,
                                                                   std::string_view except) {
  auto count = count_thread(thread);
  if (!count) return std::unexpected(count.error());
  if (*count <= keep) return std::vector<line::ChatLine>();
  return rows_of<std::vector<line::ChatLine>>(
      bound("SELECT " LINE_COLUMNS
            " FROM messages WHERE thread = ?1 AND kind = 'CALL' AND id != ?3"
            " ORDER BY at_us ASC, id ASC LIMIT ?2",
            {thread, *count - keep, except}),
      line_rows);
}

// An expire_at of 0 means no running countdown, so it must be excluded or such lines would count
// as long overdue. A line due exactly at now_ms is included.
Result<std::vector<ThreadLine>> ChatStore::expired(int64_t now_ms) {
  return rows_of<std::vector<ThreadLine>>(
      bound("SELECT " LINE_COLUMNS
            " FROM messages WHERE expire_at > 0 AND expire_at <= ?1 ORDER BY expire_at",
            {now_ms}),
      thread_line_rows);
}

Result<std::vector<ThreadLine>> ChatStore::unsent_mine() {
  return rows_of<std::vector<ThreadLine>>(
      bound("SELECT " LINE_COLUMNS
            " FROM messages WHERE mine = 1 AND kind IN ('TEXT', 'LOCATION') AND status IN "
            "('SENDING', 'FAILED') ORDER BY at_us, id",
            {}),
      thread_line_rows);
}

// Must keep the same filter and order as unsent_mine, or the pages would not add up to its list.
// No cursor means the first page.
Result<std::vector<ThreadLine>> ChatStore::unsent_mine_after(
    const std::optional<std::pair<int64_t, std::string>>& after, int64_t limit) {
  if (!after)
    return rows_of<std::vector<ThreadLine>>(
        bound("SELECT " LINE_COLUMNS
              " FROM messages WHERE mine = 1 AND kind IN ('TEXT', 'LOCATION') AND status IN "
              "('SENDING', 'FAILED') ORDER BY at_us, id LIMIT ?1",
              {limit}),
        thread_line_rows);
  // The row comparison looks at at_us first and at id only on a tie. After (1000, u101), a line
  // u102 also stamped 1000 is still returned, where comparing at_us alone would skip it.
  return rows_of<std::vector<ThreadLine>>(
      bound("SELECT " LINE_COLUMNS
            " FROM messages WHERE mine = 1 AND kind IN ('TEXT', 'LOCATION') AND status IN "
            "('SENDING', 'FAILED') AND (at_us, id) > (?1, ?2) ORDER BY at_us, id LIMIT ?3",
            {after->first, std::string_view(after->second), limit}),
      thread_line_rows);
}

// The cutoff compares the wall time at_ms, while the order uses the stamp at_us. The status test
// drops lines already DELIVERED or READ.
Result<std::vector<ThreadLine>> ChatStore::undelivered_mine(int64_t at_ms, int64_t limit) {
  return rows_of<std::vector<ThreadLine>>(
      bound("SELECT " LINE_COLUMNS
            " FROM messages WHERE mine = 1 AND kind IN ('TEXT', 'LOCATION') AND status = 'SENT'"
            " AND at_ms <= ?1 ORDER BY at_us, id LIMIT ?2",
            {at_ms, limit}),
      thread_line_rows);
}

// Lines without an image value are left out, even when their status is SENDING or FAILED.
Result<std::vector<ThreadLine>> ChatStore::unfinished_transfers_mine() {
  return rows_of<std::vector<ThreadLine>>(
      bound("SELECT " LINE_COLUMNS
            " FROM messages WHERE mine = 1 AND kind IN ('IMAGE', 'FILE') AND status IN "
            "('SENDING', 'FAILED') AND image IS NOT NULL ORDER BY at_us, id",
            {}),
      thread_line_rows);
}

Result<std::vector<ThreadLine>> ChatStore::load_all() {
  return rows_of<std::vector<ThreadLine>>(
      bound("SELECT " LINE_COLUMNS " FROM messages ORDER BY thread, at_us, id", {}),
      thread_line_rows);
}

// Runs one query for the thread names and one more per conversation, then sorts in memory because
// the heads come from separate queries.
Result<std::vector<ThreadLine>> ChatStore::load_heads() {
  auto threads = rows_of<std::vector<std::string>>(
      bound("SELECT DISTINCT thread FROM messages", {}), text_rows);
  if (!threads) return std::unexpected(threads.error());
  std::vector<ThreadLine> heads;
  heads.reserve(threads->size());
  for (auto& thread : *threads) {
    auto latest = load_latest(thread, 1);
    if (!latest) return std::unexpected(latest.error());
    // Guards the front() below, which is undefined on an empty vector.
    if (latest->empty()) continue;
    // The name may be moved only now, since load_latest above needed it as its argument.
    heads.push_back({std::move(thread), std::move(latest->front())});
  }
  // Newest stamp first, and on equal stamps the greater id first, the same tie rule load_latest
  // uses to pick the newest line.
  std::stable_sort(heads.begin(), heads.end(), [](const ThreadLine& a, const ThreadLine& b) {
    const int64_t sa = line::stamp_of(a.line), sb = line::stamp_of(b.line);
    if (sa != sb) return sa > sb;
    return a.line.id > b.line.id;
  });
  return heads;
}

// Finds lines that have a lifetime but no countdown yet. An image or file counts only once its
// progress has reached 1, so a half-loaded one is not listed.
Result<std::vector<std::string>> ChatStore::unstarted_theirs(std::string_view thread) {
  return strings(
      "SELECT id FROM messages WHERE thread = ?1 AND mine = 0 AND ttl > 0 AND expire_at = 0 "
      "AND (kind NOT IN ('IMAGE', 'FILE') OR progress >= 1) ORDER BY at_us, id",
      {thread});
}

// Stricter on media than unstarted_theirs: a finished image or file must also have its image value
// set. Calls are never listed.
Result<std::vector<std::string>> ChatStore::unreceipted_theirs(std::string_view thread) {
  return strings(
      "SELECT id FROM messages WHERE thread = ?1 AND mine = 0 AND kind != 'CALL' AND status != "
      "'READ' AND (kind NOT IN ('IMAGE', 'FILE') OR (progress >= 1 AND image IS NOT NULL)) "
      "ORDER BY at_us, id",
      {thread});
}

// Unlike the two queries above, this sets no condition on progress, so an image still loading is
// listed as long as its ack is 0.
Result<std::vector<std::string>> ChatStore::unacknowledged_theirs(std::string_view thread) {
  return strings(
      "SELECT id FROM messages WHERE thread = ?1 AND mine = 0 AND kind != 'CALL' AND ack = 0 "
      "ORDER BY at_us, id",
      {thread});
}

Result<std::unordered_set<std::string>> ChatStore::all_ids() {
  auto ids = strings("SELECT id FROM messages", {});
  if (!ids) return std::unexpected(ids.error());
  return std::unordered_set<std::string>(std::make_move_iterator(ids->begin()),
                                         std::make_move_iterator(ids->end()));
}

Result<int64_t> ChatStore::count_thread(std::string_view thread) {
  auto q = bound("SELECT COUNT(*) FROM messages WHERE thread = ?1", {thread});
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return int64_t{0};
  return q->integer(0);
}

Result<std::optional<int64_t>> ChatStore::next_expiry() {
  auto q = bound("SELECT MIN(expire_at) FROM messages WHERE expire_at > 0", {});
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  // MIN over no matching rows still yields one row, holding NULL, so the null test is what detects
  // that nothing is due to expire.
  if (!*row || q->is_null(0)) return std::optional<int64_t>();
  auto v = q->integer(0);
  if (!v) return std::unexpected(v.error());
  return std::optional<int64_t>(*v);
}

Result<std::vector<std::string>> ChatStore::strings(Sql sql, std::initializer_list<Param> params) {
  return rows_of<std::vector<std::string>>(bound(sql, params), text_rows);
}

Result<void> ChatStore::delete_message(std::string_view id) {
  return write("DELETE FROM messages WHERE id = ?1", {id});
}

Result<bool> ChatStore::is_gone(std::string_view id) {
  auto q = bound("SELECT 1 FROM gone WHERE id = ?1", {id});
  if (!q) return std::unexpected(q.error());
  return q->step();
}

// Two separate deletes: age first, then number. If the first fails, the second does not run.
Result<void> ChatStore::prune_gone(int64_t before_ms, int64_t keep) {
  if (auto r = write("DELETE FROM gone WHERE at_ms < ?1", {before_ms}); !r) return r;
  // The inner select lists newest first and skips keep rows, leaving the surplus to delete. SQLite
  // accepts OFFSET only after a LIMIT, and -1 means no limit. Equal times are ordered by rowid.
  return write(
      "DELETE FROM gone WHERE rowid IN "
      "(SELECT rowid FROM gone ORDER BY at_ms DESC, rowid DESC LIMIT -1 OFFSET ?1)",
      {keep});
}

// Call records hold the conversation key in peer, hence the different column. A failure keeps the
// deletes before it, and calling again removes the rest.
Result<void> ChatStore::delete_thread(std::string_view thread) {
  if (auto r = write("DELETE FROM messages WHERE thread = ?1", {thread}); !r) return r;
  if (auto r = write("DELETE FROM unread WHERE thread = ?1", {thread}); !r) return r;
  return write("DELETE FROM calls WHERE peer = ?1", {thread});
}

Result<void> ChatStore::set_unread(std::string_view thread, uint64_t count) {
  if (count == 0) return write("DELETE FROM unread WHERE thread = ?1", {thread});
  // SQLite integers are signed 64-bit. Without the cap, a count of 2^63 would be stored as a
  // negative number, which is read back as 0.
  const auto stored = static_cast<int64_t>(
      std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  return write("INSERT OR REPLACE INTO unread(thread, count) VALUES (?1, ?2)", {thread, stored});
}

Result<std::map<std::string, uint64_t>> ChatStore::load_unread() {
  return rows_of<std::map<std::string, uint64_t>>(bound("SELECT thread, count FROM unread", {}),
                                                  unread_rows);
}

// Overwrites whatever is stored, even a higher version, so the caller must decide beforehand which
// timer wins.
Result<void> ChatStore::set_timer(std::string_view thread, int64_t seconds, int32_t version) {
  return write("INSERT OR REPLACE INTO timers(thread, seconds, version) VALUES (?1, ?2, ?3)",
               {thread, seconds, int64_t{version}});
}

Result<std::optional<disappearing::Timer>> ChatStore::timer(std::string_view thread) {
  auto q = bound("SELECT seconds, version FROM timers WHERE thread = ?1", {thread});
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<disappearing::Timer>();
  auto seconds = q->integer(0);
  if (!seconds) return std::unexpected(seconds.error());
  // The 32-bit read refuses a version that does not fit instead of cutting it down.
  auto version = q->integer32(1);
  if (!version) return std::unexpected(version.error());
  return std::optional<disappearing::Timer>(disappearing::Timer{*seconds, *version});
}

Result<std::map<std::string, disappearing::Timer>> ChatStore::load_timers() {
  return rows_of<std::map<std::string, disappearing::Timer>>(
      bound("SELECT thread, seconds, version FROM timers", {}), timer_rows);
}

Result<void> ChatStore::insert_call(const CallRecord& r) {
  if (!nq::util::utf8::valid(r.id)) return std::unexpected(not_utf8("id"));
  if (!nq::util::utf8::valid(r.peer)) return std::unexpected(not_utf8("peer"));
  if (auto w = write(
          "INSERT OR REPLACE INTO calls(id, peer, direction, at_us, duration) VALUES (?1, ?2, "
          "?3, ?4, ?5)",
          {std::string_view(r.id), std::string_view(r.peer), word(r.direction), r.at_us,
           r.duration});
      !w)
    return w;
  // Trims after each insert. A record older than the 500 already in the log is therefore removed
  // at once, though the call still succeeds. If only the trim fails, the error is returned after
  // the insert has taken place.
  return write(
      "DELETE FROM calls WHERE id IN (SELECT id FROM calls ORDER BY at_us DESC LIMIT -1 OFFSET "
      "500)",
      {});
}

Result<std::vector<CallRecord>> ChatStore::load_calls() {
  return rows_of<std::vector<CallRecord>>(
      bound("SELECT id, peer, direction, at_us, duration FROM calls ORDER BY at_us DESC, id DESC",
            {}),
      call_rows);
}

Result<void> ChatStore::delete_call(std::string_view id) {
  return write("DELETE FROM calls WHERE id = ?1", {id});
}

// The callback's error, if it has one, is returned even when the commit fails as well.
Result<void> ChatStore::in_one_go(const std::function<Result<void>()>& writes) {
  // SQLite cannot nest BEGIN, so an inner call joins the open transaction and leaves the commit to
  // whoever began it.
  if (connection_.in_transaction()) return writes();
  // IMMEDIATE takes the write lock now, so a locked database fails here, before writes has run.
  if (auto r = connection_.exec("BEGIN IMMEDIATE"); !r) return r;
  auto out = writes();
  if (auto done = connection_.exec("COMMIT"); !done) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail. The
    // check is needed because SQLite may already have rolled back by itself, in which case
    // ROLLBACK would be an error.
    if (connection_.in_transaction()) (void)connection_.exec("ROLLBACK");
    if (out) return done;
  }
  return out;
}

}  // namespace quindrel::chat::store
