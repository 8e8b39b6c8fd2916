// The one object through which the chat core reads and writes the chat database, with the
// rules the rest of the system relies on: which copy of a line wins, how lines are ordered,
// how many a conversation keeps, which status changes are allowed, who may delete what, how
// unread counts move, receipts, countdowns and the sweep of disappeared lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quindrel/chat/disappearing/timer.h"
#include "quindrel/chat/disappearing/tombstones.h"
#include "quindrel/chat/line/chat_line.h"
#include "quindrel/chat/line/micro_clock.h"
#include "quindrel/chat/line/wall_clock.h"
#include "quindrel/chat/store/chat_store.h"

namespace quindrel::chat::history {

using store::Error;
using store::Result;

// Lines a conversation keeps; older ones go when a line is recorded.
inline constexpr int64_t kLinesKept = 500;
// How long and how many ids of gone lines are kept, so that a copy the relay serves again
// does not come back: far beyond what a relay keeps an item.
inline constexpr int64_t kGoneKeptMs = 400ll * 24 * 3600 * 1000;
inline constexpr int64_t kGoneKept = 200'000;
// Lines of one page.
inline constexpr int64_t kPageSize = 100;

struct Recorded {
  line::ChatLine line;               // as stored, stamped
  std::vector<std::string> removed;  // ids the cap removed, oldest first
};

struct Swept {
  std::string thread;
  std::string id;
  friend bool operator==(const Swept&, const Swept&) = default;
};

// Every database error is given back unchanged; no operation retries or opens a
// transaction, so a failure leaves the steps before it done.
// Thread model: not safe for concurrent use; callers hold the one history mutex
// (SharedHistory) for a whole operation, never across network input or output.
// Blocking (file system): call on the blocking pool only.
class History {
 public:
  using WallMs = std::function<int64_t()>;
  using Change = std::function<void(line::ChatLine&)>;

  // Opens (creating or upgrading) the database file, then builds the history.
  static Result<History> open(const std::filesystem::path& path, WallMs wall = line::wall_ms);
  // Builds the history and sweeps the lines whose time passed while the program was closed;
  // that sweep's outcome is dropped. `wall` gives wall-clock milliseconds.
  explicit History(store::ChatStore store, WallMs wall = line::wall_ms);

  History(History&&) = default;
  History& operator=(History&&) = default;

  // Nothing when the line was ignored (its id belongs to another conversation, a peer's line
  // reuses the id of an own one, or a peer's line of this id was stored and is gone).
  Result<std::optional<Recorded>> record(std::string_view thread, line::ChatLine line,
                                         bool count_as_unread);
  // Own lines only, by the status rule.
  Result<std::optional<line::ChatLine>> set_status(std::string_view thread, std::string_view id,
                                                   line::Status status);
  // set_status, then the line as it is stored whether or not it changed: a sender's answer,
  // which a peer's receipt may have overtaken. Nothing when the line is not there.
  Result<std::optional<line::ChatLine>> settle_status(std::string_view thread,
                                                      std::string_view id, line::Status status);
  // The peer deletes only its own lines. The attachment file goes with the line.
  Result<bool> delete_line(std::string_view thread, std::string_view id, bool by_peer);
  // Lines, attachment files, unread count and call records; the timer stays.
  Result<void> delete_thread(std::string_view thread);
  // Nothing when there is no such line or it belongs to another conversation.
  Result<std::optional<line::ChatLine>> line_in(std::string_view thread, std::string_view id);
  // Up to kPageSize lines, newest first.
  Result<std::vector<line::ChatLine>> page(std::string_view thread);
  Result<std::vector<line::ChatLine>> page_before(std::string_view thread, int64_t before_us);

  Result<uint64_t> unread(std::string_view thread);
  Result<void> count_unread(std::string_view thread);
  Result<void> mark_read(std::string_view thread);
  // Conversations with unread lines.
  Result<size_t> waiting();

  // 0 seconds, version 0 when none is stored.
  Result<disappearing::Timer> timer_of(std::string_view thread);
  // Stored as given; which timer wins is the caller's rule.
  Result<void> set_timer(std::string_view thread, disappearing::Timer timer);
  Result<std::optional<int64_t>> next_expiry();

  // Receipts. Each gives the lines it changed, in the order of the ids; ids of another
  // conversation are skipped.
  // A peer's read receipt: own lines to READ (photos and files only from DELIVERED).
  Result<std::vector<line::ChatLine>> mark_theirs_read(std::string_view thread,
                                                       std::span<const std::string> ids);
  // A peer's delivery receipt: own lines other than photos and files, from SENDING, SENT or
  // FAILED, to DELIVERED.
  Result<std::vector<line::ChatLine>> mark_theirs_delivered(std::string_view thread,
                                                            std::span<const std::string> ids);
  // Our read receipt went out: the peer's lines to READ.
  Result<std::vector<line::ChatLine>> mark_receipt_sent(std::string_view thread,
                                                        std::span<const std::string> ids);
  // Our delivery receipt went out: the peer's lines acknowledged.
  Result<std::vector<line::ChatLine>> mark_delivery_acknowledged(std::string_view thread,
                                                                 std::span<const std::string> ids);

  // Starts the countdown of the peer's disappearing lines now shown (photos and files only
  // once complete); a running countdown is never moved.
  Result<std::vector<line::ChatLine>> start_countdowns(std::string_view thread, int64_t now_ms);
  // Deletes the lines whose countdown ran out, earliest first; each id becomes a tombstone.
  Result<std::vector<Swept>> sweep_expired(int64_t now_ms);
  // Keeps the record of gone ids within its age and count.
  Result<void> prune_gone();
  // The id belongs to a line that disappeared in this run.
  bool expired_here(std::string_view id) const { return tombstones_.contains(id); }

  // Applies `change` to a copy of the line and writes it only when it differs.
  Result<std::optional<line::ChatLine>> change(std::string_view thread, std::string_view id,
                                               const Change& change);

  // For the queries the history does not wrap (conversation list, call log, backup).
  store::ChatStore& store() { return store_; }
  int64_t wall_ms() const { return wall_(); }

 private:
  Result<std::vector<line::ChatLine>> walk(std::string_view thread,
                                           std::span<const std::string> ids, const Change& change);

  disappearing::Tombstones tombstones_;
  WallMs wall_;
  line::MicroClock clock_;
  store::ChatStore store_;
};

// Removes a line's attachment file; a failure (missing file, file in use) is ignored.
void remove_attachment(const std::optional<std::string>& path);

}  // namespace quindrel::chat::history
