/*
 * Carries out the work on stored chat lines, unread counts and timers through one ChatStore. An id
 * is looked up across conversations, and line_in then hides a line of another one, which
 * set_status, settle_status and delete_line rely on. record merges, stamps, stores, trims and
 * counts, in that order. Attachment files lie outside the database, so they are removed here just
 * before the rows that name them.
 */
#include "quindrel/chat/history/history.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "quindrel/chat/history/line_changes.h"

namespace quindrel::chat::history {

using line::ChatLine;

// The error_code overloads report failures through ec, which is dropped, so a missing file does
// not stop the caller from deleting the row.
void remove_attachment(const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  // std::filesystem::remove would also delete an empty folder, hence the check. symlink_status
  // does not follow links, so a link to a folder passes it and only the link goes.
  std::error_code ec;
  // Only a file (or a link, not its target) is removed, never a folder.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(*path, ec))) return;
  std::filesystem::remove(*path, ec);
}

Result<History> History::open(const std::filesystem::path& path, WallMs wall) {
  auto store = store::ChatStore::open(path);
  if (!store) return std::unexpected(store.error());
  return History(std::move(*store), std::move(wall));
}

// Members are initialised in the order of their declaration: wall_ must stay before clock_, which
// copies it. The sweep needs the store and the tombstones, so it runs in the body.
History::History(store::ChatStore store, WallMs wall)
    : wall_(std::move(wall)), clock_(wall_), store_(std::move(store)) {
  (void)sweep_expired(wall_());
}

// The first argument is a cut-off time, not an age: now minus 34,560,000,000 ms, which is 400
// days.
Result<void> History::prune_gone() { return store_.prune_gone(wall_() - kGoneKeptMs, kGoneKept); }

Result<std::optional<Recorded>> History::record(std::string_view thread, ChatLine line,
                                                bool count_as_unread) {
  auto stored = store_.load_message(line.id);
  if (!stored) return std::unexpected(stored.error());
  std::optional<ChatLine> twin;
  if (*stored) {
    // A line id names one line in one conversation; a peer cannot overwrite an own line.
    if ((*stored)->thread != thread) return std::optional<Recorded>();
    if ((*stored)->line.mine && !line.mine) return std::optional<Recorded>();
    twin = std::move((*stored)->line);
  } else if (!line.mine) {
    // Deleted, disappeared or pruned here: a copy served again is not a new line.
    auto gone = store_.is_gone(line.id);
    if (!gone) return std::unexpected(gone.error());
    if (*gone) return std::optional<Recorded>();
  }
  ChatLine keep = line::merge(twin, std::move(line));
  // Stamped after the merge, so a time the merged line already has is kept; 0 means no time yet.
  if (keep.at_us == 0) keep.at_us = clock_.next();
  if (auto w = store_.upsert(thread, keep); !w) return std::unexpected(w.error());

  // A call line makes room among the older call lines only, so calls (which anyone may
  // place) never push a conversation's words or files out; with none to spare the
  // conversation holds one line over the cap until its next line of words.
  const bool call = keep.kind == line::Kind::CALL;
  Recorded out{std::move(keep), {}};
  // Asked after the upsert, so that the new line is already stored when the surplus is worked out.
  auto beyond = call ? store_.oldest_calls_beyond(thread, kLinesKept, out.line.id)
                     : store_.oldest_beyond(thread, kLinesKept);
  if (!beyond) return std::unexpected(beyond.error());
  for (auto& old : *beyond) {
    remove_attachment(old.image);
    if (auto d = store_.delete_message(old.id); !d) return std::unexpected(d.error());
    out.removed.push_back(std::move(old.id));
  }
  // The flag alone decides: a copy merged into a stored line counts as well when the caller asks
  // for it.
  if (count_as_unread)
    if (auto c = count_unread(thread); !c) return std::unexpected(c.error());
  return std::optional<Recorded>(std::move(out));
}

Result<std::optional<ChatLine>> History::set_status(std::string_view thread, std::string_view id,
                                                    line::Status status) {
  auto found = line_in(thread, id);
  // Hands back both a store error and the empty result for a line that is not there.
  if (!found || !*found) return found;
  ChatLine& l = **found;
  if (!l.mine || !status_allowed(l.status, status)) return std::optional<ChatLine>();
  l.status = status;
  if (auto w = store_.upsert(thread, l); !w) return std::unexpected(w.error());
  return found;
}

Result<std::optional<ChatLine>> History::settle_status(std::string_view thread,
                                                       std::string_view id, line::Status status) {
  auto changed = set_status(thread, id, status);
  // An empty result may mean a refused change or no such line; the second look-up tells them
  // apart.
  if (!changed || *changed) return changed;
  return line_in(thread, id);
}

Result<bool> History::delete_line(std::string_view thread, std::string_view id, bool by_peer) {
  auto found = line_in(thread, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  if (by_peer && (*found)->mine) return false;
  remove_attachment((*found)->image);
  if (auto d = store_.delete_message(id); !d) return std::unexpected(d.error());
  return true;
}

Result<void> History::delete_thread(std::string_view thread) {
  // The limit is the largest int64_t rather than kLinesKept, since a conversation can hold more
  // than the cap. The paths must be read before the rows go.
  auto all = store_.load_latest(thread, std::numeric_limits<int64_t>::max());
  if (!all) return std::unexpected(all.error());
  for (const auto& l : *all) remove_attachment(l.image);
  if (auto d = store_.delete_thread(thread); !d) return d;
  return prune_gone();
}

Result<std::optional<ChatLine>> History::line_in(std::string_view thread, std::string_view id) {
  auto stored = store_.load_message(id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || (*stored)->thread != thread) return std::optional<ChatLine>();
  return std::optional<ChatLine>(std::move((*stored)->line));
}

Result<std::vector<ChatLine>> History::page(std::string_view thread) {
  auto lines = store_.load_latest(thread, kPageSize);
  if (lines) std::reverse(lines->begin(), lines->end());
  return lines;
}

Result<std::vector<ChatLine>> History::page_before(std::string_view thread, int64_t before_us) {
  auto lines = store_.load_before(thread, before_us, kPageSize);
  // Reverses the order within the page only; an error passes through untouched.
  if (lines) std::reverse(lines->begin(), lines->end());
  return lines;
}

Result<uint64_t> History::unread(std::string_view thread) {
  auto all = store_.load_unread();
  if (!all) return std::unexpected(all.error());
  auto it = all->find(std::string(thread));
  return it == all->end() ? uint64_t{0} : it->second;
}

Result<void> History::count_unread(std::string_view thread) {
  auto now = unread(thread);
  if (!now) return std::unexpected(now.error());
  // Stays at the maximum, because adding one would wrap to 0 and show the conversation as read.
  const uint64_t next = *now == std::numeric_limits<uint64_t>::max() ? *now : *now + 1;
  return store_.set_unread(thread, next);
}

Result<void> History::mark_read(std::string_view thread) { return store_.set_unread(thread, 0); }

Result<size_t> History::waiting() {
  auto all = store_.load_unread();
  if (!all) return std::unexpected(all.error());
  // Entries with a count of 0, the value mark_read writes, are left out.
  return static_cast<size_t>(
      std::count_if(all->begin(), all->end(), [](const auto& kv) { return kv.second != 0; }));
}

Result<disappearing::Timer> History::timer_of(std::string_view thread) {
  auto t = store_.timer(thread);
  if (!t) return std::unexpected(t.error());
  return t->value_or(disappearing::Timer{});
}

Result<void> History::set_timer(std::string_view thread, disappearing::Timer timer) {
  return store_.set_timer(thread, timer.seconds, timer.version);
}

Result<std::optional<int64_t>> History::next_expiry() { return store_.next_expiry(); }

}  // namespace quindrel::chat::history
