/*
 * Carries out what the page asks of conversations: opening and reading them, sending, timers,
 * deletion, expiry, the call log and backup. Sends first pass `contact`, which turns the key into
 * a fingerprint, and then go to the messenger. Stored lines, counts and calls are reached through
 * a handle from `messenger_->history()`, while names and blocking come from the session. Errors
 * from both sides become a ChatFailure, through `failure_of` for the messenger and `store_failure`
 * for the store. `screen_` and `hidden_` are read and changed only under `screen_mu_`.
 */
#include "quindrel/conversations/conversations.h"

#include <algorithm>
#include <limits>

#include "quindrel/chat/disappearing/timer_line.h"
#include "quindrel/chat/envelope/envelope.h"

namespace quindrel::conversations {
namespace env = chat::envelope;
using chat::line::ChatLine;
using chat::messenger::MessengerError;
using FK = ChatFailure::Kind;

namespace {

// Takes a store result of any value type and passes on only its error, so it may be called only on
// a result that failed.
template <class T>
std::unexpected<ChatFailure> store_failure(const chat::store::Result<T>& r) {
  return std::unexpected(ChatFailure::from(r.error()));
}

}  // namespace

// Only a store failure carries its detail on; the other two kinds say enough by themselves. The
// return after the switch covers a value outside the enum and treats it as a store failure.
ChatFailure failure_of(const MessengerError& e) {
  switch (e.kind) {
    case chat::messenger::Failure::Store:
      return {FK::Store, e.detail};
    case chat::messenger::Failure::Empty:
      return {FK::Empty, {}};
    case chat::messenger::Failure::TooLarge:
      return {FK::TooLarge, {}};
  }
  return {FK::Store, e.detail};
}

// A problem does not discard the lines: they are returned either way. Only the two kinds named
// here are reported, and any other leaves `problem` empty.
SendOutcome SendOutcome::from(chat::messenger::Sent sent) {
  using chat::send::Failure;
  SendOutcome out{std::move(sent.lines), std::nullopt};
  if (sent.problem) {
    if (sent.problem->kind == Failure::NotRegistered) out.problem = "NotRegistered";
    if (sent.problem->kind == Failure::WrongKey) out.problem = "NotTheirKey";
  }
  return out;
}

Conversations::Conversations(std::shared_ptr<session::Session> session,
                             std::shared_ptr<chat::messenger::Messenger> messenger,
                             bool read_receipts)
    : session_(std::move(session)),
      messenger_(std::move(messenger)),
      read_receipts_(read_receipts) {
  // Strangers' lines are kept within bounds until the user adds the sender.
  messenger_->set_contacts([weak = std::weak_ptr<session::Session>(session_)](const std::string& k) {
    // The weak pointer keeps this callback from holding the session alive. Once the session is
    // gone, everyone counts as a contact, so the bounds for strangers no longer apply.
    const auto s = weak.lock();
    return !s || s->standing(k) == session::Standing::Contact;
  });
}

Result<void> Conversations::open(std::string_view key) {
  const auto fp = nq::identity::Fingerprint::from_hex(key);
  if (!fp) return std::unexpected(ChatFailure{FK::NoSuchPerson, {}});
  // Stored conversations are keyed by lower-case hex; an upper-case key names the same one.
  const std::string thread = fp->hex();
  {
    // The lock covers only this assignment and is released before the store is used. The
    // conversation is thus already on screen while its unread count is cleared, and it stays so if
    // the store then fails.
    std::lock_guard l(screen_mu_);
    screen_ = thread;
  }
  auto h = messenger_->history();
  if (auto r = h->store().set_unread(thread, 0); !r) return store_failure(r);
  // A wall clock before 1970 would be negative, so the start time is raised to 0.
  if (auto r = h->start_countdowns(thread, std::max<int64_t>(h->wall_ms(), 0)); !r)
    return store_failure(r);
  return {};
}

void Conversations::close() {
  std::lock_guard l(screen_mu_);
  screen_.reset();
}

// A hidden window shows no conversation, though `screen_` keeps its value for the window's return.
std::optional<std::string> Conversations::on_screen() const {
  std::lock_guard l(screen_mu_);
  if (hidden_) return std::nullopt;
  return screen_;
}

std::optional<std::string> Conversations::set_window_shown(bool shown) {
  std::lock_guard l(screen_mu_);
  const bool was_hidden = hidden_;
  hidden_ = !shown;
  // Only the change from hidden to shown gives back the open conversation. Hiding, or showing a
  // window that was already shown, returns none, so a caller does not handle the same return
  // twice.
  if (!shown || !was_hidden) return std::nullopt;
  return screen_;
}

// With `before_us` the page holds lines from before that time, otherwise the newest ones. The key
// goes to the store unchanged, unlike in `open`, so it has to be in the stored lower-case form
// already.
Result<std::vector<ChatLine>> Conversations::page(std::string_view key,
                                                  std::optional<int64_t> before_us) {
  auto h = messenger_->history();
  auto lines = before_us ? h->store().load_before(key, *before_us, chat::history::kPageSize)
                         : h->store().load_latest(key, chat::history::kPageSize);
  if (!lines) return store_failure(lines);
  return std::move(*lines);
}

StandingView Conversations::standing_of(std::string_view key) {
  // Blocking is tested first, so a blocked person who still has a name shows as Blocked and not as
  // Contact.
  if (session_->is_blocked(key)) return StandingView::Blocked;
  return session_->name_of(key) ? StandingView::Contact : StandingView::Request;
}

Result<std::vector<Head>> Conversations::heads() {
  std::map<std::string, uint64_t> unread;
  std::vector<chat::store::ThreadLine> newest;
  {
    // The handle lives only in this block: both results are moved out and it is released before
    // the session is asked about each person below.
    auto h = messenger_->history();
    auto u = h->store().load_unread();
    if (!u) return store_failure(u);
    auto n = h->store().load_heads();
    if (!n) return store_failure(n);
    unread = std::move(*u);
    newest = std::move(*n);
  }
  std::vector<Head> out;
  out.reserve(newest.size());
  for (auto& [thread, last] : newest) {
    const auto fp = nq::identity::Fingerprint::from_hex(thread);
    // A stored key that is not a valid fingerprint is left out of the list and does not fail the
    // whole call.
    if (!fp) continue;
    const auto count = unread.find(thread);
    // A thread without an entry in the unread map counts as 0.
    out.push_back(Head{thread, session_->name_of(thread), fp->display(), std::move(last),
                       count == unread.end() ? 0 : count->second, standing_of(thread)});
  }
  return out;
}

Result<std::vector<CallEntry>> Conversations::call_log() {
  std::vector<chat::store::CallRecord> records;
  {
    auto h = messenger_->history();
    auto r = h->store().load_calls();
    if (!r) return store_failure(r);
    records = std::move(*r);
  }
  std::vector<CallEntry> out;
  out.reserve(records.size());
  for (auto& r : records) {
    const auto fp = nq::identity::Fingerprint::from_hex(r.peer);
    if (!fp) continue;
    // Name and standing are read before the entry is built, because building it moves `r.peer`
    // away.
    auto name = session_->name_of(r.peer);
    auto standing = standing_of(r.peer);
    // Dividing by 1000 turns microseconds into milliseconds, so 1,500,000 becomes 1,500.
    out.push_back(CallEntry{std::move(r.id), std::move(r.peer), std::move(name), fp->display(),
                            r.direction, r.at_us / 1000, r.duration, standing});
  }
  return out;
}

Result<void> Conversations::delete_call(std::string_view id) {
  auto h = messenger_->history();
  if (auto r = h->store().delete_call(id); !r) return store_failure(r);
  return {};
}

Result<void> Conversations::delete_conversation(std::string_view key) {
  // The stored key is the lower-case one; a malformed key names nothing and deletes nothing.
  const auto fp = nq::identity::Fingerprint::from_hex(key);
  if (!fp) return {};
  auto h = messenger_->history();
  if (auto r = h->delete_thread(fp->hex()); !r) return store_failure(r);
  return {};
}

Result<chat::disappearing::Timer> Conversations::timer(std::string_view key) {
  auto h = messenger_->history();
  auto t = h->store().timer(key);
  if (!t) return store_failure(t);
  // A conversation with no stored timer gives a default Timer, not an error.
  return t->value_or(chat::disappearing::Timer{});
}

// Removes what has expired by `now_ms` and gathers the removed ids by conversation. Lines from
// threads A, B and A give two changes, the first with two ids, in the order the threads first
// appear.
Result<Conversations::Swept> Conversations::sweep(int64_t now_ms) {
  auto h = messenger_->history();
  auto gone = h->sweep_expired(now_ms);
  if (!gone) return store_failure(gone);
  Swept out;
  for (auto& s : *gone) {
    auto c = std::find_if(out.changes.begin(), out.changes.end(),
                          [&](const Change& x) { return x.key == s.thread; });
    if (c != out.changes.end()) {
      c->removed.push_back(std::move(s.id));
      continue;
    }
    // Read once for each conversation, when its first removed line turns up, and after the sweep,
    // so the count no longer includes lines the sweep took away.
    auto unread = h->unread(s.thread);
    if (!unread) return store_failure(unread);
    out.changes.push_back(Change{s.thread, {}, {std::move(s.id)}, *unread, false, {}, false});
  }
  // Asked after the sweep, so it concerns only lines that are still there.
  auto next = h->next_expiry();
  if (!next) return store_failure(next);
  out.next_ms = *next;
  return out;
}

// The gate for sending and for setting a timer. A malformed key is NoSuchPerson; a valid one
// without a name, or blocked, is NotAContact. The session is asked with the lower-case form, so
// the case of the key makes no difference.
Result<nq::identity::Fingerprint> Conversations::contact(std::string_view key) {
  const auto fp = nq::identity::Fingerprint::from_hex(key);
  if (!fp) return std::unexpected(ChatFailure{FK::NoSuchPerson, {}});
  const std::string hex = fp->hex();
  if (!session_->name_of(hex) || session_->is_blocked(hex))
    return std::unexpected(ChatFailure{FK::NotAContact, {}});
  return *fp;
}

std::optional<std::string> Conversations::name_of(std::string_view key) {
  return session_->name_of(key);
}

std::optional<std::string> Conversations::shown_name(std::string_view key) {
  auto name = session_->name_of(key);
  // No name at all is passed on as none. Only an empty name, which a contact can have, is replaced
  // by the displayed fingerprint.
  if (!name || !name->empty()) return name;
  const auto fp = nq::identity::Fingerprint::from_hex(key);
  if (!fp) return name;
  return fp->display();
}

Result<SendOutcome> Conversations::send_text(std::string_view key, std::string_view text) {
  const auto peer = contact(key);
  if (!peer) return std::unexpected(peer.error());
  // The result has two layers: an error from the messenger, or a success that may hold nothing.
  // The second means there was nothing to send and is reported as Empty.
  auto sent = messenger_->send_text_as(*peer, text, false);
  if (!sent) return std::unexpected(failure_of(sent.error()));
  if (!*sent) return std::unexpected(ChatFailure{FK::Empty, {}});
  return SendOutcome::from(std::move(**sent));
}

Result<SendOutcome> Conversations::send_location(std::string_view key, double lat, double lon) {
  const auto peer = contact(key);
  if (!peer) return std::unexpected(peer.error());
  auto sent = messenger_->send_location(*peer, lat, lon, false);
  if (!sent) return std::unexpected(failure_of(sent.error()));
  if (!*sent) return std::unexpected(ChatFailure{FK::Empty, {}});
  return SendOutcome::from(std::move(**sent));
}

Result<std::optional<Change>> Conversations::set_timer(std::string_view key, int64_t seconds) {
  const auto peer = contact(key);
  if (!peer) return std::unexpected(peer.error());
  // The stored key, whatever case the page used: the unread count and the screen test read it.
  const std::string thread = peer->hex();
  auto line = messenger_->set_timer(*peer, seconds);
  if (!line) return std::unexpected(failure_of(line.error()));
  // No line from the messenger means there is nothing to show, so this is a success without a
  // change.
  if (!*line) return std::optional<Change>();
  std::optional<chat::disappearing::Timer> timer;
  uint64_t unread = 0;
  {
    auto h = messenger_->history();
    // The timer is read back from the history and not taken from `seconds`, so the page is told
    // what is now in force.
    auto t = h->timer_of(thread);
    if (!t) return store_failure(t);
    timer = *t;
    auto u = h->unread(thread);
    if (!u) return store_failure(u);
    unread = *u;
  }
  return std::optional<Change>(
      Change{thread, {std::move(**line)}, {}, unread, false, timer, on_screen() == thread});
}

// With `everyone` the messenger handles the deletion; otherwise only the local history is touched.
// Either way the bool comes from the call made, and an error is kept apart from it.
Result<bool> Conversations::delete_line(std::string_view key, std::string_view id,
                                        bool everyone) {
  const auto fp = nq::identity::Fingerprint::from_hex(key);
  if (!fp) return std::unexpected(ChatFailure{FK::NoSuchPerson, {}});
  if (everyone) {
    auto gone = messenger_->delete_for_everyone(*fp, id);
    if (!gone) return std::unexpected(failure_of(gone.error()));
    return *gone;
  }
  auto h = messenger_->history();
  auto gone = h->delete_line(fp->hex(), id, false);
  if (!gone) return store_failure(gone);
  return *gone;
}

Result<backup::chats::Exported> Conversations::backup() {
  // One handle serves the whole backup, and the session is passed along with it.
  auto h = messenger_->history();
  auto r = backup::chats::backup(*h, *session_);
  if (!r) return store_failure(r);
  return std::move(*r);
}

Result<backup::chats::Restored> Conversations::restore(
    const backup::Data& data, const std::map<std::string, backup::Bytes>& images,
    const std::filesystem::path& folder) {
  auto h = messenger_->history();
  auto r = backup::chats::restore(*h, *session_, data, images, folder);
  if (!r) return store_failure(r);
  return std::move(*r);
}

}  // namespace quindrel::conversations
