// Settling a conversation after the peer's line was applied, read receipts and sending
// files: what happens next is decided by the peer's standing.
#include <algorithm>

#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/photo/photo.h"
#include "quindrel/conversations/conversations.h"

namespace quindrel::conversations {
namespace env = chat::envelope;
using chat::line::ChatLine;
using FK = ChatFailure::Kind;

namespace {

// A started line replaces its entry in place; others join at the end.
void merge_into(std::vector<ChatLine>& lines, std::vector<ChatLine> started) {
  // Matching by id means that a line which has just arrived and also begun its countdown reaches
  // the page once, in the version with its expiry.
  for (auto& s : started) {
    auto at =
        std::find_if(lines.begin(), lines.end(), [&](const ChatLine& l) { return l.id == s.id; });
    if (at != lines.end())
      *at = std::move(s);
    else
      lines.push_back(std::move(s));
  }
}

}  // namespace

// `on_screen` is the caller's copy, taken before the line was applied, so applying and settling
// agree on what was shown even if the user switches conversation in between.
Result<std::optional<Change>> Conversations::settle(const nq::identity::Fingerprint& peer,
                                                    chat::incoming::Applied applied,
                                                    const std::optional<std::string>& on_screen) {
  const std::string key = peer.hex();
  const auto standing = session_->standing(key);
  // Comes before any send, so a blocked peer gets no answer of any kind. The empty optional is a
  // success without a change, not a failure.
  if (standing == session::Standing::Blocked) return std::optional<Change>();
  const bool contact = standing == session::Standing::Contact;

  // Replies and re-acknowledgements are not retried here: their outcome is dropped.
  if (!applied.replies.empty()) (void)messenger_->send(peer, applied.replies, false);
  messenger_->answer(peer, applied.wants);
  // Strangers' signals are passed on too; the last argument tells the messenger whether the peer
  // is a contact.
  messenger_->data_signals(peer, applied.signals, contact);
  if (contact) {
    if (applied.reacknowledge)
      (void)messenger_->send(
          peer, {env::ChatEnvelope(env::Delivered{{*applied.reacknowledge}}).encode()}, false);
    if (applied.news) {
      // Unlike the sends whose outcome is dropped, a failure here ends settling and the page gets
      // no change.
      if (auto r = messenger_->send_delivery_acks(peer); !r)
        return std::unexpected(failure_of(r.error()));
    }
  }

  // With nothing on screen the optional is empty and equals no key, so this is false.
  const bool shown = on_screen == key;
  if (shown) {
    std::vector<ChatLine> started;
    {
      // The inner block releases the history lock before `receipts_for`, which takes the same lock
      // itself and then sends. Wall time below zero is raised to 0.
      auto h = messenger_->history();
      auto s = h->start_countdowns(key, std::max<int64_t>(h->wall_ms(), 0));
      if (!s) return std::unexpected(ChatFailure::from(s.error()));
      started = std::move(*s);
    }
    merge_into(applied.lines, std::move(started));
    if (applied.news) {
      if (auto r = receipts_for(key); !r) return std::unexpected(r.error());
    }
  }

  uint64_t unread = 0;
  {
    // Read last, so the count in the change reflects the steps before it.
    auto h = messenger_->history();
    auto u = h->unread(key);
    if (!u) return std::unexpected(ChatFailure::from(u.error()));
    unread = *u;
  }
  return Change{key,
                std::move(applied.lines),
                std::move(applied.removed),
                unread,
                applied.news,
                applied.timer,
                shown};
}

Result<std::optional<Change>> Conversations::arrived_on_session(
    const nq::identity::Fingerprint& peer, std::string_view text) {
  const auto screen = on_screen();
  // The messenger learns whether the conversation is shown and whether read receipts are on while
  // it applies the text.
  auto applied = messenger_->arrived_on_session(peer, text, screen == peer.hex(), shows_read());
  if (!applied) return std::unexpected(failure_of(applied.error()));
  return settle(peer, std::move(*applied), screen);
}

Result<std::optional<Change>> Conversations::arrived(const signal::SignalMessage& message) {
  const auto screen = on_screen();
  // The sender's key is known only once the messenger has worked it out from the message, so it
  // gets a test to call instead of a ready yes or no.
  auto applied = messenger_->arrived(
      message, [&screen](const std::string& key) { return screen == key; }, shows_read());
  if (!applied) return std::unexpected(failure_of(applied.error()));
  // Not proven: dropped without a word.
  if (!*applied) return std::optional<Change>();
  return settle((*applied)->first, std::move((*applied)->second), screen);
}

Result<void> Conversations::receipts_for(std::string_view key) {
  const auto peer = contact(key);
  // A failed contact check is turned into success on purpose: callers such as `settle` run this
  // for strangers too.
  if (!peer || !shows_read()) return {};
  const std::string thread = peer->hex();
  std::vector<std::string> ids;
  {
    // The ids are moved out and the lock released before anything is sent.
    auto h = messenger_->history();
    auto waiting = h->store().unreceipted_theirs(thread);
    if (!waiting) return std::unexpected(ChatFailure::from(waiting.error()));
    ids = std::move(*waiting);
  }
  // The messenger works through the ids in chunks, using the first callback to build the envelope
  // for a chunk and the second to record its ids as receipted.
  auto r = messenger_->receipts(
      *peer, "read", std::move(ids),
      [](std::span<const std::string> chunk) {
        return env::ChatEnvelope(env::Read{{chunk.begin(), chunk.end()}}).encode();
      },
      [m = messenger_, thread](std::span<const std::string> chunk) -> chat::store::Result<void> {
        // Takes the history lock for this one step only. The callback holds its own copies of the
        // messenger pointer and the thread key.
        auto h = m->history();
        auto marked = h->mark_receipt_sent(thread, chunk);
        if (!marked) return std::unexpected(marked.error());
        return {};
      });
  if (!r) return std::unexpected(failure_of(r.error()));
  return {};
}

Result<ChatLine> Conversations::send_file(std::string_view key, std::string name,
                                          std::vector<uint8_t> bytes) {
  // All three checks come before the transfer, so a refusal records nothing. A file of exactly
  // 25'600'000 bytes passes; one byte more is TooLarge.
  const auto peer = contact(key);
  if (!peer) return std::unexpected(peer.error());
  if (bytes.empty()) return std::unexpected(ChatFailure{FK::Empty, {}});
  if (bytes.size() > kLargestFile) return std::unexpected(ChatFailure{FK::TooLarge, {}});
  auto line = messenger_->send_transfer(*peer, std::move(bytes), std::move(name), true, false);
  if (!line) return std::unexpected(failure_of(line.error()));
  return std::move(*line);
}

Result<ChatLine> Conversations::send_photo(std::string_view key, std::span<const uint8_t> bytes) {
  const auto peer = contact(key);
  if (!peer) return std::unexpected(peer.error());
  // Runs after the contact check, so no preparation is spent on a key that will be refused.
  auto jpeg = chat::photo::prepare(bytes);
  if (!jpeg) return std::unexpected(ChatFailure{FK::Unreadable, {}});
  // No name and a false file flag make this a photo, the same pairing `forward_line` uses for
  // images; the last false means not forwarded.
  auto line = messenger_->send_transfer(*peer, std::move(*jpeg), std::nullopt, false, false);
  if (!line) return std::unexpected(failure_of(line.error()));
  return std::move(*line);
}

std::optional<chat::resume::Shown> Conversations::transfer_shown(std::string_view key,
                                                                 std::string_view id,
                                                                 bool relay_only) {
  // Direct data is on exactly when the user did not ask for the relay only.
  return messenger_->shown_mine(std::string(key), std::string(id), !relay_only);
}

}  // namespace quindrel::conversations
