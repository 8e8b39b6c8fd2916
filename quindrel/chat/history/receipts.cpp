// The operations that change lines already stored: receipt marks, countdowns, the sweep of
// disappeared lines and the single-line change.
#include <utility>

#include "quindrel/chat/history/history.h"

namespace quindrel::chat::history {

using line::ChatLine;
using line::Kind;
using line::Status;

namespace {

bool is_transfer(const ChatLine& l) { return l.kind == Kind::IMAGE || l.kind == Kind::FILE; }

}  // namespace

Result<std::vector<ChatLine>> History::walk(std::string_view thread,
                                            std::span<const std::string> ids,
                                            const Change& change) {
  std::vector<ChatLine> changed;
  for (const auto& id : ids) {
    auto done = this->change(thread, id, change);
    if (!done) return std::unexpected(done.error());
    if (*done) changed.push_back(std::move(**done));
  }
  return changed;
}

Result<std::optional<ChatLine>> History::change(std::string_view thread, std::string_view id,
                                                const Change& change) {
  auto found = line_in(thread, id);
  if (!found || !*found) return found;
  ChatLine copy = **found;
  change(copy);
  if (copy == **found) return std::optional<ChatLine>();
  if (auto w = store_.upsert(thread, copy); !w) return std::unexpected(w.error());
  return std::optional<ChatLine>(std::move(copy));
}

Result<std::vector<ChatLine>> History::mark_theirs_read(std::string_view thread,
                                                        std::span<const std::string> ids) {
  return walk(thread, ids, [](ChatLine& l) {
    if (!l.mine) return;
    if (is_transfer(l) ? l.status == Status::DELIVERED : l.status != Status::READ)
      l.status = Status::READ;
  });
}

Result<std::vector<ChatLine>> History::mark_theirs_delivered(std::string_view thread,
                                                             std::span<const std::string> ids) {
  return walk(thread, ids, [](ChatLine& l) {
    if (!l.mine || is_transfer(l)) return;
    if (l.status == Status::SENDING || l.status == Status::SENT || l.status == Status::FAILED)
      l.status = Status::DELIVERED;
  });
}

Result<std::vector<ChatLine>> History::mark_receipt_sent(std::string_view thread,
                                                         std::span<const std::string> ids) {
  return walk(thread, ids, [](ChatLine& l) {
    if (!l.mine) l.status = Status::READ;
  });
}

Result<std::vector<ChatLine>> History::mark_delivery_acknowledged(
    std::string_view thread, std::span<const std::string> ids) {
  return walk(thread, ids, [](ChatLine& l) {
    if (!l.mine) l.ack = true;
  });
}

Result<std::vector<ChatLine>> History::start_countdowns(std::string_view thread, int64_t now_ms) {
  auto ids = store_.unstarted_theirs(thread);
  if (!ids) return std::unexpected(ids.error());
  return walk(thread, *ids, [now_ms](ChatLine& l) {
    if (l.mine || l.ttl <= 0 || l.expire_at != 0) return;
    if (is_transfer(l) && !(l.progress >= 1.0f)) return;
    l.expire_at = disappearing::expiry_of(now_ms, l.ttl);
  });
}

Result<std::vector<Swept>> History::sweep_expired(int64_t now_ms) {
  auto due = store_.expired(now_ms);
  if (!due) return std::unexpected(due.error());
  std::vector<Swept> swept;
  for (auto& [thread, l] : *due) {
    tombstones_.add(l.id);
    remove_attachment(l.image);
    if (auto d = store_.delete_message(l.id); !d) return std::unexpected(d.error());
    swept.push_back({std::move(thread), std::move(l.id)});
  }
  if (auto p = prune_gone(); !p) return std::unexpected(p.error());
  return swept;
}

}  // namespace quindrel::chat::history
