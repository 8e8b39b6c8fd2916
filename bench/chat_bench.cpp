// The chat history's write path beside a bare SQLite insert of the same rows, and the
// conversation list (one query per conversation) beside one window-function query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "quindrel/chat/history/history.h"
#include "quindrel/chat/store/chat_store.h"

namespace {

using quindrel::chat::history::History;
using quindrel::chat::line::ChatLine;
using quindrel::chat::store::ChatStore;

// On disk by default; in memory (/dev/shm) the sync to disk is gone and only the work of
// the statements themselves is left.
struct BenchDir {
  // mkdtemp writes the chosen name over the X's of its argument, so both templates are writable
  // arrays rather than literals. path copies the result before the arrays go out of scope.
  explicit BenchDir(bool in_memory = false) {
    char disk[] = "/tmp/nq-bench-chat-XXXXXX";
    char shm[] = "/dev/shm/nq-bench-chat-XXXXXX";
    path = ::mkdtemp(in_memory ? shm : disk);
  }
  // Takes the database and whatever SQLite left beside it. Users declare their BenchDir ahead of
  // the store or history in it, so that, destroyed in reverse order, the database is closed before
  // its directory goes.
  ~BenchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Sixteen digits and the terminating NUL fill buf exactly. Zero padding gives every id the same
// width, so ids sort as text in the order of their numbers: 255 becomes 00000000000000ff.
std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Distinct for each i: 1 gives abcdef0000000001 and then 0000000000000001 twice, 48 digits in all.
std::string thread_key(int i) { return hex16(0xabcdef0000000000ull + i) + hex16(i) + hex16(i); }

// Id and times all derive from n, so a higher n is a new and later line: n = 5 gets at_ms
// 1700000000005 and at_us 1700000000005000. The two clocks must agree, since the lists sort by
// at_us.
ChatLine row(uint64_t n) {
  ChatLine l(hex16(n), n % 2 == 0, "a line of text about as long as a chat message is", 1);
  l.at_ms = 1'700'000'000'000 + static_cast<int64_t>(n);
  l.at_us = l.at_ms * 1000;
  return l;
}

// Conversations under the cap: record writes one row (and the unread count when asked).
void BM_HistoryRecord(benchmark::State& state) {
  // range(0) is "unread" and range(1) is "shm", in the order of ArgNames below. The directory is
  // fresh on each call of this function, so a longer rerun by the library starts from an empty
  // history again.
  BenchDir dir(state.range(1) != 0);
  auto h = History::open(dir.path / "quindrel.db");
  if (!h) return state.SkipWithError(h.error().detail.c_str());
  const bool unread = state.range(0) != 0;
  uint64_t n = 0;
  for (auto _ : state) {
    ChatLine l = row(n);
    // A conversation gets a line every 1,000 iterations, so 500 lines each are reached only after
    // 500,000. With unread on, just the odd n count; 1,000 being even, those always fall in the
    // odd-numbered conversations.
    auto r = h->record(thread_key(static_cast<int>(n % 1000)), std::move(l), unread && n % 2);
    if (!r) return state.SkipWithError(r.error().detail.c_str());
    ++n;
  }
  state.SetLabel(std::string(unread ? "counting unread" : "not counting unread") +
                 (state.range(1) ? ", in memory" : ", on disk"));
}
BENCHMARK(BM_HistoryRecord)
    ->ArgNames({"unread", "shm"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The same with the record of gone lines full: every new line of a peer is looked up there.
void BM_HistoryRecordBesideAFullGoneRecord(benchmark::State& state) {
  BenchDir dir(state.range(0) != 0);
  auto h = History::open(dir.path / "quindrel.db");
  if (!h) return state.SkipWithError(h.error().detail.c_str());
  // The recursive query yields i from 1 to 200000. Its ids are 16 characters like those of hex16
  // but begin with g, which is no hex digit, so a recorded line never matches one and each lookup
  // is a miss in a full table.
  if (!h->store().connection().exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
          "INSERT INTO gone(id, at_ms) SELECT printf('g%015x', i), i FROM n"))
    return state.SkipWithError("cannot fill the record");
  uint64_t n = 0;
  for (auto _ : state) {
    auto r = h->record(thread_key(static_cast<int>(n % 1000)), row(n), false);
    if (!r) return state.SkipWithError(r.error().detail.c_str());
    ++n;
  }
}
BENCHMARK(BM_HistoryRecordBesideAFullGoneRecord)
    ->ArgName("shm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// A full conversation: every record also removes the oldest line.
void BM_HistoryRecordAtCap(benchmark::State& state) {
  BenchDir dir(state.range(0) != 0);
  auto h = History::open(dir.path / "quindrel.db");
  if (!h) return state.SkipWithError(h.error().detail.c_str());
  const std::string thread = thread_key(0);
  {
    // Filled through upsert, which goes past the history's trimming, and in one transaction, so
    // the setup commits once instead of 500 times.
    auto& c = h->store().connection();
    (void)c.exec("BEGIN");
    for (uint64_t n = 0; n < 500; ++n) (void)h->store().upsert(thread, row(n));
    (void)c.exec("COMMIT");
  }
  // Carries on where the fill stopped: the first timed line is row 500, newer than all that are
  // stored, which leaves row 0 as the oldest.
  uint64_t n = 500;
  for (auto _ : state) {
    auto r = h->record(thread, row(n++), false);
    // Exactly one removal for each line added keeps the conversation at 500, so every iteration
    // measures the same work. Any other count means the setup no longer matches the cap, and the
    // run is dropped rather than reported.
    if (!r || !*r || (*r)->removed.size() != 1) return state.SkipWithError("cap did not apply");
  }
}
BENCHMARK(BM_HistoryRecordAtCap)->ArgName("shm")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same rows through one prepared INSERT OR REPLACE, nothing else.
void BM_PlainInsert(benchmark::State& state) {
  BenchDir dir(state.range(0) != 0);
  const auto path = dir.path / "quindrel.db";
  // Opened only to create the file and its tables; the temporary store is gone at the end of the
  // condition, so the bare connection below has the file to itself.
  if (!ChatStore::open(path)) return state.SkipWithError("open failed");
  sqlite3* db = nullptr;
  // Settings that SQLite keeps per connection, such as synchronous, are at their defaults here,
  // whatever the store sets on its own connection.
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  // There is no BEGIN around the loop, so each step is a transaction of its own and commits its
  // row. The ids are new in every iteration, so the REPLACE part never has a row to replace.
  sqlite3_prepare_v2(db,
                     "INSERT OR REPLACE INTO messages(id, thread, mine, text, at_ms, at_us, kind, "
                     "image, status, duration, progress, ack, ttl, expire_at, fwd) VALUES (?1, "
                     "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                     -1, &st, nullptr);
  uint64_t n = 0;
  for (auto _ : state) {
    const ChatLine l = row(n);
    const std::string thread = thread_key(static_cast<int>(n % 1000));
    // SQLITE_TRANSIENT makes SQLite copy the text; the literals further down are bound
    // SQLITE_STATIC, without a copy, as they live as long as the program.
    sqlite3_bind_text(st, 1, l.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, thread.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, l.mine);
    sqlite3_bind_text(st, 4, l.text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, l.at_ms);
    sqlite3_bind_int64(st, 6, l.at_us);
    sqlite3_bind_text(st, 7, "TEXT", -1, SQLITE_STATIC);
    sqlite3_bind_null(st, 8);
    sqlite3_bind_text(st, 9, "SENT", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 10, l.duration);
    sqlite3_bind_double(st, 11, l.progress);
    sqlite3_bind_int64(st, 12, l.ack);
    sqlite3_bind_int64(st, 13, l.ttl);
    sqlite3_bind_int64(st, 14, l.expire_at);
    sqlite3_bind_int64(st, 15, l.fwd);
    if (sqlite3_step(st) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
    // A statement that has been stepped refuses new bindings until it is reset. Reset keeps the
    // old values, but the next iteration binds all fifteen again.
    sqlite3_reset(st);
    ++n;
  }
  // The statement goes first: sqlite3_close fails with SQLITE_BUSY while one is still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_PlainInsert)->ArgName("shm")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 1,000 conversations of 500 lines, built once.
struct HeadsFile {
  // If the store can't be opened, the pointer stays null, and both benchmarks check for that
  // before using it.
  HeadsFile() {
    const auto path = dir.path / "quindrel.db";
    auto s = ChatStore::open(path);
    if (!s) return;
    auto& c = s->connection();
    (void)c.exec("BEGIN");
    // Runs on across the conversations, so all 500,000 ids differ; starting again for each thread
    // would repeat them.
    uint64_t n = 0;
    for (int t = 0; t < 1000; ++t)
      for (int i = 0; i < 500; ++i) {
        ChatLine l = row(n++);
        // Interleave the conversations in time so the newest heads are spread out.
        l.at_us = 1'700'000'000'000'000 + static_cast<int64_t>(i) * 1'000'000 + (t * 7919) % 1000;
        (void)s->upsert(thread_key(t), l);
      }
    (void)c.exec("COMMIT");
    store = std::make_unique<ChatStore>(std::move(*s));
  }
  // Declared before store so that it is destroyed after it, once the database is closed.
  BenchDir dir;
  std::unique_ptr<ChatStore> store;
};

HeadsFile& heads_file() {
  // Built by whichever benchmark asks first, outside its timed loop, then shared by both and
  // removed at exit.
  static HeadsFile f;
  return f;
}

quindrel::chat::store::Result<std::vector<quindrel::chat::store::ThreadLine>> window_heads(
    ChatStore& s) {
  // Lines are numbered within each thread from the newest, ties going to the higher id, and number
  // 1 is kept. The outer order falls back to at_ms * 1000 where at_us is 0. Columns are named one
  // by one because the inner * also brings rn, which thread_line_rows is not meant to read.
  auto q = s.connection().query(
      "SELECT id, thread, mine, text, at_ms, at_us, kind, image, status, duration, progress, "
      "ack, ttl, expire_at, fwd FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY thread ORDER BY "
      "at_us DESC, id DESC) AS rn FROM messages) WHERE rn = 1 ORDER BY CASE WHEN at_us = 0 THEN "
      "at_ms * 1000 ELSE at_us END DESC, id DESC");
  if (!q) return std::unexpected(q.error());
  return quindrel::chat::store::thread_line_rows(*q);
}

void BM_HeadsPerConversation(benchmark::State& state) {
  auto& f = heads_file();
  if (!f.store) return state.SkipWithError("could not build the file");
  for (auto _ : state) {
    auto heads = f.store->load_heads();
    if (!heads || heads->size() != 1000) return state.SkipWithError("wrong heads");
    benchmark::DoNotOptimize(heads);
  }
}
BENCHMARK(BM_HeadsPerConversation)->Unit(benchmark::kMillisecond);

void BM_HeadsWindowQuery(benchmark::State& state) {
  auto& f = heads_file();
  if (!f.store) return state.SkipWithError("could not build the file");
  auto expect = f.store->load_heads();
  auto got = window_heads(*f.store);
  // Compared once before timing, order included, so the two benchmarks are known to produce the
  // same list for their times to be set side by side.
  if (!expect || !got || *expect != *got) return state.SkipWithError("the two lists differ");
  for (auto _ : state) {
    auto heads = window_heads(*f.store);
    if (!heads || heads->size() != 1000) return state.SkipWithError("wrong heads");
    benchmark::DoNotOptimize(heads);
  }
}
BENCHMARK(BM_HeadsWindowQuery)->Unit(benchmark::kMillisecond);

}  // namespace
