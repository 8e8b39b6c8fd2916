// The user's edits that the peer is told of once: a line deleted on both sides, a new timer.
#include <algorithm>
#include <limits>

#include "quindrel/chat/disappearing/timer_line.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/messenger/messenger.h"

namespace quindrel::chat::messenger {
namespace env = chat::envelope;
using line::ChatLine;

Result<bool> Messenger::delete_for_everyone(const nq::identity::Fingerprint& peer,
                                            std::string_view id) {
  // Stored conversations are keyed by lower-case hex, whatever case the page used.
  const std::string key = peer.hex();
  {
    auto h = history();
    auto found = h->line_in(key, id);
    if (!found) return std::unexpected(MessengerError::from(found.error()));
    if (!*found || !(*found)->mine) return false;
  }
  // One attempt: the line goes here whether or not the peer hears of it.
  (void)send(peer, {env::ChatEnvelope(env::Delete{std::string(id)}).encode()}, false);
  auto h = history();
  auto gone = h->delete_line(key, id, false);
  if (!gone) return std::unexpected(MessengerError::from(gone.error()));
  return *gone;
}

Result<std::optional<ChatLine>> Messenger::set_timer(const nq::identity::Fingerprint& peer,
                                                     int64_t seconds) {
  const std::string key = peer.hex();
  const int64_t wanted = std::max<int64_t>(seconds, 0);
  ChatLine recorded;
  std::string envelope;
  {
    auto h = history();
    auto stored = h->timer_of(key);
    if (!stored) return std::unexpected(MessengerError::from(stored.error()));
    if (stored->seconds == wanted) return std::nullopt;
    // A peer's setting can carry the largest version: ours then stays at it.
    const int32_t version = stored->version < std::numeric_limits<int32_t>::max()
                                ? stored->version + 1
                                : stored->version;
    const disappearing::Timer next{wanted, version};
    const std::string id = env::new_id();
    if (auto r = h->set_timer(key, next); !r)
      return std::unexpected(MessengerError::from(r.error()));
    ChatLine notice =
        disappearing::timer_line(id, true, next.seconds, std::max<int64_t>(h->wall_ms(), 0));
    notice.status = line::Status::SENDING;
    auto rec = h->record(key, notice, false);
    if (!rec) return std::unexpected(MessengerError::from(rec.error()));
    if (!*rec) return std::nullopt;
    recorded = (*rec)->line;
    envelope = env::ChatEnvelope(env::TimerSet{id, next.seconds, next.version}).encode();
  }
  const auto sent = send(peer, {envelope}, false);
  const auto status = sent && *sent == 1 ? line::Status::SENT : line::Status::FAILED;
  auto h = history();
  auto stored = h->settle_status(key, recorded.id, status);
  if (!stored) return std::unexpected(MessengerError::from(stored.error()));
  return *stored ? std::move(*stored) : std::optional<ChatLine>(std::move(recorded));
}

}  // namespace quindrel::chat::messenger
