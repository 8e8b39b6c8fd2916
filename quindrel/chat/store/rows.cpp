/*
 * Copies the result rows of a Query into vectors and maps of records. Each reader of a whole
 * result gives each_row a callback that reads the current row through the Query's strict getters;
 * the first error ends the loop and is returned in place of the rows read so far. Column numbers
 * are fixed here, so the SELECT behind a query must list its columns in the same order. The
 * readers neither bind nor reset, so parameters must be bound beforehand.
 */
#include "quindrel/chat/store/rows.h"

#include <utility>

namespace quindrel::chat::store {
namespace {

// Steps `q` and hands each row to `read`, which returns false to stop on an error.
template <class F>
Result<void> each_row(Query& q, F&& read) {
  for (;;) {
    auto row = q.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (auto r = read(); !r) return r;
  }
}

// On failure this returns from the enclosing function; inside a callback that is the callback
// itself, and each_row passes the error on. The target is assigned only on success.
#define NQ_TRY_FIELD(target, expr)                          \
  do {                                                      \
    auto v_ = (expr);                                       \
    if (!v_) return std::unexpected(std::move(v_.error())); \
    target = std::move(*v_);                                \
  } while (0)

}  // namespace

Result<line::ChatLine> read_line(const Query& row) {
  line::ChatLine l;
  int64_t flag = 0;
  std::string word;
  double progress = 0;
  NQ_TRY_FIELD(l.id, row.text(0));
  // Column 1, the thread, is skipped here, and thread_line_rows reads it. flag and word are
  // reused, so each value must be consumed before the next read into the same variable.
  NQ_TRY_FIELD(flag, row.integer(2));
  l.mine = flag != 0;
  NQ_TRY_FIELD(l.text, row.text(3));
  NQ_TRY_FIELD(l.at_ms, row.integer(4));
  NQ_TRY_FIELD(l.at_us, row.integer(5));
  NQ_TRY_FIELD(word, row.text(6));
  l.kind = line::parse_kind(word).value_or(line::Kind::TEXT);
  NQ_TRY_FIELD(l.image, row.optional_text(7));
  NQ_TRY_FIELD(word, row.text(8));
  l.status = line::parse_status(word).value_or(line::Status::SENT);
  NQ_TRY_FIELD(l.duration, row.integer(9));
  NQ_TRY_FIELD(progress, row.real(10));
  l.progress = static_cast<float>(progress);
  NQ_TRY_FIELD(flag, row.integer(11));
  l.ack = flag != 0;
  NQ_TRY_FIELD(l.ttl, row.integer(12));
  NQ_TRY_FIELD(l.expire_at, row.integer(13));
  NQ_TRY_FIELD(flag, row.integer(14));
  l.fwd = flag != 0;
  return l;
}

Result<std::vector<line::ChatLine>> line_rows(Query& q) {
  std::vector<line::ChatLine> out;
  auto done = each_row(q, [&]() -> Result<void> {
    auto l = read_line(q);
    if (!l) return std::unexpected(l.error());
    out.push_back(std::move(*l));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<std::vector<ThreadLine>> thread_line_rows(Query& q) {
  std::vector<ThreadLine> out;
  auto done = each_row(q, [&]() -> Result<void> {
    ThreadLine tl;
    NQ_TRY_FIELD(tl.thread, q.text(1));
    NQ_TRY_FIELD(tl.line, read_line(q));
    out.push_back(std::move(tl));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<std::vector<std::string>> text_rows(Query& q) {
  std::vector<std::string> out;
  auto done = each_row(q, [&]() -> Result<void> {
    std::string t;
    NQ_TRY_FIELD(t, q.text(0));
    out.push_back(std::move(t));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<std::vector<CallRecord>> call_rows(Query& q) {
  std::vector<CallRecord> out;
  auto done = each_row(q, [&]() -> Result<void> {
    std::string word;
    NQ_TRY_FIELD(word, q.text(2));
    auto direction = parse_direction(word);
    // The row is dropped before its other columns are read, so a bad id in it does not matter. A
    // direction that is not text has already failed the query above.
    if (!direction) return {};
    CallRecord c;
    c.direction = *direction;
    NQ_TRY_FIELD(c.id, q.text(0));
    NQ_TRY_FIELD(c.peer, q.text(1));
    NQ_TRY_FIELD(c.at_us, q.integer(3));
    NQ_TRY_FIELD(c.duration, q.integer(4));
    out.push_back(std::move(c));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<std::map<std::string, disappearing::Timer>> timer_rows(Query& q) {
  std::map<std::string, disappearing::Timer> out;
  auto done = each_row(q, [&]() -> Result<void> {
    std::string key;
    disappearing::Timer t;
    NQ_TRY_FIELD(key, q.text(0));
    NQ_TRY_FIELD(t.seconds, q.integer(1));
    NQ_TRY_FIELD(t.version, q.integer32(2));
    out[std::move(key)] = t;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<std::map<std::string, uint64_t>> unread_rows(Query& q) {
  std::map<std::string, uint64_t> out;
  auto done = each_row(q, [&]() -> Result<void> {
    std::string key;
    int64_t count = 0;
    NQ_TRY_FIELD(key, q.text(0));
    NQ_TRY_FIELD(count, q.integer(1));
    // A plain cast would turn -1 into 18446744073709551615. A repeated key is replaced, not
    // summed: counts of 2 and then 3 leave 3.
    out[std::move(key)] = count > 0 ? static_cast<uint64_t>(count) : 0;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace quindrel::chat::store
