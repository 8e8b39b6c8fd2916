/*
 * Moves chat lines between the user and a peer. Outgoing envelopes try a live call first, and what
 * the call does not take is sealed and posted through the relay in waves. A line of the user's own
 * is recorded as SENDING, sent with the history let go, and then settled by id as SENT or FAILED.
 * Incoming text, from a session or a verified signal, passes one gate for blocks and stranger
 * limits before it reaches the history. Later passes resend, repeat or probe what did not finish.
 * Shared settings sit behind small mutexes of their own, and readers usually copy a pointer out.
 */
#include "quindrel/chat/messenger/messenger.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <variant>

#include "quindrel/chat/auth/auth.h"
#include "quindrel/chat/disappearing/timer.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/messenger/tasks.h"
#include "quindrel/chat/receive/verified.h"
#include "quindrel/chat/text/text.h"

namespace quindrel::chat::messenger {
namespace env = envelope;
namespace tx = text;
using line::ChatLine;
using line::Status;

namespace {
// The largest number of ids put in one receipt envelope. With 95 ids waiting, receipts sends
// envelopes of 40, 40 and 15.
constexpr size_t kReceiptIds = 40;
// Both frame limits serve only the branch of send_transfer that runs without a transfer_out; they
// count frames of transfer_in::kFrameBytes, not bytes.
constexpr int64_t kMostPhotoFrames = 2'000;
constexpr int64_t kMostFileFrames = 40'000;
// Store is also the answer for a kind the switch does not list, so every path returns a value. A
// new kind that needs its own failure has to be given a case here.
MessengerError of_refusal(const transfer_out::Refusal& r) {
  switch (r.kind) {
    case transfer_out::Failure::Empty:
      return {Failure::Empty, r.detail};
    case transfer_out::Failure::TooLarge:
      return {Failure::TooLarge, r.detail};
    case transfer_out::Failure::Store:
      break;
  }
  return {Failure::Store, r.detail};
}
// The own line of a photo, as the peer's placeholder shows it.
constexpr std::string_view kPhotoText = "\xF0\x9F\x93\xB7 Photo";
}  // namespace

// The history is moved in, while the identity, endpoints, clients and roads stay shared with other
// holders. Transfers, data paths and callbacks come later through their setters, so the methods
// here have to cope with their absence.
Messenger::Messenger(std::shared_ptr<SharedIdentity> identity,
                     std::shared_ptr<endpoints::Endpoints> endpoints,
                     std::shared_ptr<clients::Clients> clients, history::History history,
                     std::shared_ptr<Roads> roads, offline::Pause pause)
    : identity_(std::move(identity)),
      endpoints_(std::move(endpoints)),
      clients_(std::move(clients)),
      history_(std::move(history)),
      roads_(std::move(roads)),
      pause_(std::move(pause)) {}

// The new predicate is built before the lock is taken and swapped in whole. apply copies the
// pointer and calls it unlocked, so a check already running keeps the old predicate alive until it
// is done.
void Messenger::set_blocked(Blocked blocked) {
  auto next = std::make_shared<const Blocked>(std::move(blocked));
  std::lock_guard l(blocked_mu_);
  blocked_ = std::move(next);
}

// Ends the road that is open to the key now; refusing later traffic is the work of the predicate
// given to set_blocked. A link is taken out of the roads before its call is closed, while a road
// of another kind is only closed.
void Messenger::blocked_now(const std::string& key) {
  const auto way = roads_->to(key);
  if (way.road == roads::Road::Link) roads_->clear_link(key, way.call);
  if (way.call) way.call->close();
}

// Gives up the count when there is a problem: if a call took two lines of five and the relay then
// failed, the caller sees only the error. A count below the number of lines can also come back
// without a problem, so callers compare it with what they gave.
SendOutcome Messenger::send(const nq::identity::Fingerprint& peer,
                            const std::vector<std::string>& lines, bool wake) {
  auto r = send_counted(peer, lines, wake);
  if (r.problem) return std::unexpected(*r.problem);
  return r.count;
}

// Keeps the lines in order across both roads. If a call takes two lines of five, the relay gets
// the last three, and if it accepts them all the count is 2 + 3 = 5.
Relayed Messenger::send_counted(const nq::identity::Fingerprint& peer,
                                const std::vector<std::string>& lines, bool wake) {
  const std::string key = peer.hex();
  size_t direct = 0;
  // The call stops being used at its first refusal, so what it took is a run from the front and
  // the relay can start right behind it without sending a line twice.
  if (auto way = roads_->to_or_open(key); way.call) {
    while (direct < lines.size() && way.call->send_text(lines[direct])) ++direct;
    if (direct > 0) roads_->note_sent(key);
  }
  // An empty list also ends here, with a count of 0 and no lookup at the relay.
  if (direct == lines.size()) return {direct, std::nullopt};
  // These views point into the caller's strings and are good only because relay_batch finishes
  // before this method returns.
  const std::vector<std::string_view> rest(lines.begin() + static_cast<ptrdiff_t>(direct),
                                           lines.end());
  // The index counts within the rest, not within all lines. With wake set, the first line left for
  // the relay may notify the peer and the others are quiet; without it, all are quiet.
  auto relayed = relay_batch(peer, rest, [wake](size_t i) { return !(wake && i == 0); });
  relayed.count += direct;
  return relayed;
}

// False means either that the peer's cards do not allow it or that this could not be found out: no
// endpoint, no client or a failed lookup. Unlike relay_batch, it reports nothing to the endpoints,
// so asking does not change which relay is used.
bool Messenger::opens_hybrid(const nq::identity::Fingerprint& peer) {
  const auto endpoint = endpoints_->current();
  if (!endpoint) return false;
  const auto client = clients_->get(*endpoint);
  if (!client) return false;
  const std::string to = peer.uri();
  const auto dir = client->lookup(to);
  if (!dir) return false;
  send::Recipient recipient{dir->identity_key, std::nullopt, std::nullopt};
  if (dir->pq) recipient.pq_card = auth::Card{dir->pq->key, dir->pq->signature};
  return send::opens_hybrid(to, recipient);
}

// The identity's lock covers the signing alone and is let go before the request goes out, so a
// slow relay does not hold up others who need the identity. Failing to sign and being refused both
// give false.
bool Messenger::register_on(const rendezvous::Rendezvous& client) {
  auto signed_register = [&] {
    std::lock_guard l(identity_->mu);
    return client.sign_register(identity_->identity);
  }();
  return signed_register && client.registered(*signed_register).has_value();
}

// Works in steps that each can end the batch: pick a relay, look the peer up, check its key, prove
// the batch, then seal and post by waves. The count is of lines the relay accepted, and quiet is
// asked with an index into these lines. An empty on_wave is allowed.
Relayed Messenger::relay_batch(const nq::identity::Fingerprint& peer,
                               std::span<const std::string_view> lines,
                               const std::function<bool(size_t)>& quiet,
                               const offline::OnWave& on_wave) {
  using send::Failure;
  const auto none = [](Failure f) { return Relayed{0, send::error(f)}; };
  const auto endpoint = endpoints_->current();
  if (!endpoint) return none(Failure::Unreachable);
  const auto client = clients_->get(*endpoint);
  // An endpoint no client can be had for is reported as failed, just like one that does not
  // answer.
  if (!client) {
    endpoints_->failed(endpoint->url);
    return none(Failure::Unreachable);
  }
  const std::string to = peer.uri();
  auto dir = client->lookup(to);
  // Holds the lookup by reference, so after the second lookup the same test speaks of the new
  // result.
  const auto unknown = [&dir] {
    return !dir && dir.error().kind == rendezvous::Failure::Status && dir.error().status == 404;
  };
  // A relay that does not know the peer may have lost its memory, and us with it: we join it
  // again at once, so the peer's answers find us, and look once more before giving up.
  if (unknown() && register_on(*client)) dir = client->lookup(to);
  // A 404 means the relay works but does not know the peer, so it is not counted against the
  // endpoint; other lookup errors are.
  if (!dir) {
    if (unknown()) return none(Failure::NotRegistered);
    endpoints_->failed(endpoint->url);
    return none(Failure::Unreachable);
  }
  // Marked before the key check on purpose of order: the relay has answered, and a wrong key says
  // nothing about whether it can be reached.
  endpoints_->succeeded(endpoint->url);
  // The directory's key is used only if it names the address that was asked for. Without this
  // check the lines would be sealed to whatever key the relay handed back.
  if (!auth::key_names(to, dir->identity_key)) return none(Failure::WrongKey);
  send::Recipient recipient{dir->identity_key, std::nullopt, std::nullopt};
  if (dir->dh) recipient.card = auth::Card{dir->dh->key, dir->dh->signature};
  if (dir->pq) recipient.pq_card = auth::Card{dir->pq->key, dir->pq->signature};
  // The identity's lock only while the batch's proof is made; each wave's lines are then
  // sealed while the wave before is out.
  send::Result<send::BatchSealer> sealer = [&] {
    std::lock_guard l(identity_->mu);
    return send::BatchSealer::make(identity_->identity, to, recipient);
  }();
  if (!sealer) return Relayed{0, sealer.error()};
  send::SealedLines sealed(*sealer, lines);
  struct Unsealed {};
  // Tells the code after deliver_all why the waves ended, since the count alone cannot.
  bool unsealed = false;
  const size_t n = offline::deliver_all(
      lines.size(),
      [&](std::span<const size_t> items, std::span<bool> accepted) {
        // Offers are filled in the order of items and stop at the first line that is not sealed,
        // so they match the front of items and one index serves offers, results and accepted
        // alike.
        std::vector<rendezvous::Offer> offers;
        offers.reserve(items.size());
        for (const size_t i : items) {
          const std::string* payload = sealed.at(i);
          if (!payload) break;  // no later line is sealed either
          offers.push_back({to, sealer->from(), *payload, quiet(i), "chat", std::nullopt});
        }
        const size_t next = items.empty() ? 0 : items.back() + 1;
        const auto posted = client->send_all(
            offers, {}, [&] { sealed.ahead(next + offline::kWave - 1); });
        for (size_t k = 0; k < posted.size(); ++k) accepted[k] = posted[k].has_value();
        // Thrown, not refused: a line that cannot be sealed is not posted again.
        if (offers.size() < items.size()) {
          unsealed = true;
          throw Unsealed{};
        }
      },
      pause_,
      [&](size_t first, size_t accepted) {
        // The wave's posts are over: its payloads go.
        sealed.release_below(first + accepted);
        if (on_wave) on_wave(first, accepted);
      });
  // Looked at before the zero count, so a batch whose first line cannot be sealed is reported as
  // CannotSeal and not as an unreachable relay. Lines accepted earlier keep their count.
  if (unsealed) return Relayed{n, send::error(Failure::CannotSeal)};
  if (n == 0) return none(Failure::Unreachable);
  // A part of the batch may be missing here without a problem being set; the count is what tells
  // the caller.
  return Relayed{n, std::nullopt};
}

namespace {

// Nothing but Unicode white space (U+3000 and U+00A0 as much as ASCII blanks).
bool blank(std::string_view text) {
  // Steps by whole characters, since a white space character may take several bytes. Empty text
  // never enters the loop and so counts as blank.
  for (size_t at = 0; at < text.size();) {
    const tx::Char c = tx::char_at(text, at);
    if (!tx::is_white_space(c.code)) return false;
    at += c.bytes;
  }
  return true;
}

// The line id an envelope carries, if it is a line.
std::optional<std::string> line_id_of(std::string_view raw) {
  const auto decoded = env::ChatEnvelope::decode(raw);
  if (!decoded) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        // Photo and file frames are left out although they belong to a line: only the envelope
        // that stands for the line itself may mark it as sent in deliver_lines.
        if constexpr (std::is_same_v<T, env::Text> || std::is_same_v<T, env::Location> ||
                      std::is_same_v<T, env::ImageMeta> || std::is_same_v<T, env::FileMeta>)
          return v.id;
        return std::nullopt;
      },
      decoded->item);
}

// Whether the envelope can add a line to the conversation (plain text is kept as one).
bool makes_line(std::string_view raw) {
  const auto decoded = env::ChatEnvelope::decode(raw);
  // Text that does not decode is taken as a plain line, so "hello" counts. The exception is text
  // that starts with the envelope prefix and a semicolon: that is an envelope nobody here can
  // read, not something typed. The size test comes first because raw[4] is read.
  if (!decoded) return !(raw.size() >= 5 && raw.substr(0, 4) == env::kPrefix && raw[4] == ';');
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Frames count here, unlike in line_id_of, so a stranger's frames meet the same bounds as
        // a stranger's text. Receipts, timers and signals give false and are not held to them.
        return std::is_same_v<T, env::Text> || std::is_same_v<T, env::ImageFrame> ||
               std::is_same_v<T, env::FileFrame> || std::is_same_v<T, env::FileMeta> ||
               std::is_same_v<T, env::ImageMeta> || std::is_same_v<T, env::Location>;
      },
      decoded->item);
}

}  // namespace

// Expects lines that are already in the history as SENDING, and must be called with the history
// let go, because it takes it again after the send. There may be fewer recorded lines than
// envelopes.
Result<Sent> Messenger::deliver_lines(const nq::identity::Fingerprint& peer,
                                      std::vector<ChatLine> recorded,
                                      const std::vector<std::string>& lines) {
  {
    // While the send runs, these ids keep resend_unsent and repeat_undelivered from picking the
    // same lines up a second time.
    std::lock_guard l(flight_mu_);
    for (const auto& r : recorded) in_flight_.insert(r.id);
  }
  const Relayed out = send_counted(peer, lines, true);
  {
    std::lock_guard l(flight_mu_);
    for (const auto& r : recorded) in_flight_.erase(r.id);
  }
  // Lines that went over a live road stay sent when the relay part fails afterwards.
  const size_t k = out.count;
  Sent sent;
  // A failed send is not an error of this method: the lines come back marked FAILED with the
  // problem beside them. Only the history can make the result itself an error.
  sent.problem = out.problem;
  // A line whose id collided was not recorded, so the recorded lines are matched to what
  // went out by id, never by position.
  std::set<std::string> went;
  // The count is read as a run from the front: 3 of 5 means envelopes 0, 1 and 2 went. Those
  // without a line id add nothing to the set.
  for (size_t i = 0; i < k && i < lines.size(); ++i)
    if (const auto id = line_id_of(lines[i])) went.insert(*id);
  auto h = history();
  for (size_t i = 0; i < recorded.size(); ++i) {
    const bool out_now = went.contains(recorded[i].id);
    auto stored =
        h->settle_status(peer.hex(), recorded[i].id, out_now ? Status::SENT : Status::FAILED);
    if (!stored) return std::unexpected(MessengerError::from(stored.error()));
    // If the history gives no line back, the recorded copy is passed on with the status it had
    // when it was recorded.
    sent.lines.push_back(*stored ? std::move(**stored) : recorded[i]);
  }
  return sent;
}

// Blank text gives an empty optional, which is neither an error nor a send. A long text becomes
// several envelopes, each with its own id and its own line, all recorded with the same time and
// timer.
Result<std::optional<Sent>> Messenger::send_text_as(const nq::identity::Fingerprint& peer,
                                                    std::string_view text, bool forwarded) {
  if (blank(text)) return std::optional<Sent>();
  const std::string key = peer.hex();
  auto envelopes = env::split_text(text);
  std::vector<ChatLine> recorded;
  std::vector<std::string> lines;
  {
    auto h = history();
    const auto timer = h->timer_of(key);
    if (!timer) return std::unexpected(MessengerError::from(timer.error()));
    const int64_t now = h->wall_ms();
    for (auto& e : envelopes) {
      auto& t = std::get<env::Text>(e.item);
      // The version, not the seconds, decides on the stamp. Each change of the timer raises the
      // version, so one switched on and off again has 0 seconds but version 2 and is still
      // stamped, which tells the peer that it is off.
      if (timer->version > 0) t.stamp = env::Stamp{timer->seconds, timer->version};
      t.fw = forwarded;
      ChatLine l(t.id, true, t.body, now);
      l.status = Status::SENDING;
      l.ttl = timer->seconds;
      // Zero stands for a line that does not expire; expiry_of is asked only for a timer that is
      // on.
      l.expire_at = timer->seconds > 0 ? disappearing::expiry_of(now, timer->seconds) : 0;
      l.fwd = forwarded;
      auto rec = h->record(key, l, false);
      if (!rec) return std::unexpected(MessengerError::from(rec.error()));
      if (*rec) recorded.push_back((*rec)->line);
      // Encoded even when record kept nothing for the id, which is how the envelopes can outnumber
      // the recorded lines.
      lines.push_back(e.encode());
    }
  }
  auto sent = deliver_lines(peer, std::move(recorded), lines);
  if (!sent) return std::unexpected(sent.error());
  return std::optional<Sent>(std::move(*sent));
}

Result<std::optional<Sent>> Messenger::send_location(const nq::identity::Fingerprint& peer,
                                                     double lat, double lon, bool forwarded) {
  // The finite test is needed beside the ranges: every comparison with NaN is false, so NaN would
  // slip past both limits. Exactly 90 and 180 are still accepted.
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90 || std::abs(lon) > 180)
    return std::optional<Sent>();
  const std::string key = peer.hex();
  std::vector<ChatLine> recorded;
  std::string encoded;
  {
    auto h = history();
    const auto timer = h->timer_of(key);
    if (!timer) return std::unexpected(MessengerError::from(timer.error()));
    const int64_t now = h->wall_ms();
    env::Location loc{env::new_id(), lat, lon, std::nullopt, forwarded};
    if (timer->version > 0) loc.stamp = env::Stamp{timer->seconds, timer->version};
    // The line's text is the latitude, a comma and the longitude. It is built from loc here
    // because loc is moved into its envelope at the end of the block.
    ChatLine l(loc.id, true, env::fixed(lat) + "," + env::fixed(lon), now);
    l.kind = line::Kind::LOCATION;
    l.status = Status::SENDING;
    l.ttl = timer->seconds;
    l.expire_at = timer->seconds > 0 ? disappearing::expiry_of(now, timer->seconds) : 0;
    l.fwd = forwarded;
    auto rec = h->record(key, l, false);
    if (!rec) return std::unexpected(MessengerError::from(rec.error()));
    if (*rec) recorded.push_back((*rec)->line);
    encoded = env::ChatEnvelope(std::move(loc)).encode();
  }
  auto sent = deliver_lines(peer, std::move(recorded), {encoded});
  if (!sent) return std::unexpected(sent.error());
  return std::optional<Sent>(std::move(*sent));
}

void Messenger::set_contacts(std::function<bool(const std::string& key)> is_contact) {
  auto p = std::make_shared<const std::function<bool(const std::string&)>>(std::move(is_contact));
  std::lock_guard l(contacts_mu_);
  contacts_ = std::move(p);
}

// Copies the pointer under the lock and calls the predicate without it, so the predicate may take
// its time or be replaced meanwhile.
bool Messenger::contact(const std::string& key) {
  std::shared_ptr<const std::function<bool(const std::string&)>> c;
  {
    std::lock_guard l(contacts_mu_);
    c = contacts_;
  }
  // With no predicate set, or an empty one, everybody is a contact, so the stranger bounds in
  // apply start to work only after set_contacts.
  return !c || !*c || (*c)(key);
}

// Meant for a key already known not to be a contact, with the history held by the caller. True
// means the new line has to be dropped.
store::Result<bool> Messenger::over_stranger_bounds(history::History& h, const std::string& key) {
  auto lines = h.store().count_thread(key);
  if (!lines) return std::unexpected(lines.error());
  if (*lines >= kStrangerLines) return true;
  // A stranger with at least one line already has a conversation, so only the line bound applies
  // and the count of other strangers is not needed.
  if (*lines > 0) return false;
  // A new conversation: room only while few strangers have one.
  auto heads = h.store().load_heads();
  if (!heads) return std::unexpected(heads.error());
  size_t strangers = 0;
  // The key's own head is left out, since it may exist without lines. The contact predicate runs
  // here for each other head while the history is held, so a slow one delays everyone who waits
  // for the history.
  for (const auto& head : *heads)
    if (head.thread != key && !contact(head.thread)) ++strangers;
  return strangers >= kStrangerConversations;
}

// The one way in for both kinds of arrival. A dropped line gives an empty Applied and not an
// error, so callers cannot tell it from an envelope that changed nothing.
Result<Messenger::Applied> Messenger::apply(const std::string& key, std::string_view raw,
                                            bool on_screen, bool shows_read) {
  std::shared_ptr<const Blocked> blocked;
  {
    std::lock_guard l(blocked_mu_);
    blocked = blocked_;
  }
  // Checked here as well as at the inbox: a link opened before the block still delivers.
  if (blocked && *blocked && (*blocked)(key)) return Applied{};
  auto transfers = transfer_in();
  auto h = history();
  // The cheaper contact question comes first, so a contact's text is not decoded an extra time
  // here.
  if (!contact(key) && makes_line(raw)) {
    auto over = over_stranger_bounds(*h, key);
    if (!over) return std::unexpected(MessengerError::from(over.error()));
    if (*over) {
      ++strangers_dropped_;
      return Applied{};
    }
  }
  // A clock before the epoch is taken as 0, so no negative time is passed on.
  const int64_t now = std::max<int64_t>(h->wall_ms(), 0);
  auto applied =
      incoming::apply_with(*h, std::move(transfers), key, raw, on_screen, shows_read, now);
  if (!applied) return std::unexpected(MessengerError::from(applied.error()));
  return std::move(*applied);
}

// A session already belongs to a known peer, so the caller's fingerprint is the key; arrived has
// to get the sender out of the proof first.
Result<Messenger::Applied> Messenger::arrived_on_session(const nq::identity::Fingerprint& peer,
                                                         std::string_view text, bool on_screen,
                                                         bool shows_read) {
  return apply(peer.hex(), text, on_screen, shows_read);
}

// Three outcomes: an empty optional if the message proves no sender or the sender's address does
// not parse, an error if applying fails, and otherwise the sender with what was applied.
Result<std::optional<std::pair<nq::identity::Fingerprint, Messenger::Applied>>> Messenger::arrived(
    const signal::SignalMessage& message, const OnScreen& on_screen, bool shows_read) {
  std::optional<std::pair<std::string, std::string>> proven;
  {
    // Held for the check alone. apply takes the history and other locks, and they are not to be
    // waited for under the identity's.
    std::lock_guard l(identity_->mu);
    proven = receive::verified(identity_->identity, message);
  }
  if (!proven) return std::nullopt;
  auto from = nq::identity::Fingerprint::parse(proven->first);
  if (!from) return std::nullopt;
  const std::string key = from->hex();
  // Without an on_screen function the conversation counts as not on screen.
  auto applied = apply(key, proven->second, on_screen && on_screen(key), shows_read);
  if (!applied) return std::unexpected(applied.error());
  return std::pair{*from, std::move(*applied)};
}

// Reads the waiting ids, then lets the history go before anything is sent. Marking takes it anew
// for each chunk, and only after that chunk went out, so an acknowledgement that fails to go stays
// due.
Result<void> Messenger::send_delivery_acks(const nq::identity::Fingerprint& peer) {
  const std::string key = peer.hex();
  std::vector<std::string> ids;
  {
    auto h = history();
    auto waiting = h->store().unacknowledged_theirs(key);
    if (!waiting) return std::unexpected(MessengerError::from(waiting.error()));
    ids = std::move(*waiting);
  }
  return receipts(
      peer, "dlv", std::move(ids),
      [](std::span<const std::string> chunk) {
        return env::ChatEnvelope(env::Delivered{{chunk.begin(), chunk.end()}}).encode();
      },
      [this, key](std::span<const std::string> chunk) -> store::Result<void> {
        auto h = history();
        auto m = h->mark_delivery_acknowledged(key, chunk);
        if (!m) return std::unexpected(m.error());
        return {};
      });
}

Result<void> Messenger::receipts(const nq::identity::Fingerprint& peer, std::string_view word,
                                 std::vector<std::string> ids, BuildReceipt build,
                                 MarkReceipt mark) {
  if (ids.empty()) return {};
  // Receipts of different words to the same peer may run side by side; the same word to the same
  // peer may not.
  const std::string flight = std::string(word) + ":" + peer.hex();
  {
    std::lock_guard l(receipts_mu_);
    // Another pass is already sending these. Its ids are not marked until they are sent, so this
    // pass would read and send the same ones again; it reports success instead.
    if (!receipts_.insert(flight).second) return {};
  }
  Result<void> result;
  // A chunk that cannot be sent does not stop the next one, but the first failure to mark ends the
  // loop and becomes the result.
  for (size_t s = 0; s < ids.size() && result; s += kReceiptIds) {
    const auto chunk =
        std::span<const std::string>(ids).subspan(s, std::min(kReceiptIds, ids.size() - s));
    const auto sent = send(peer, {build(chunk)}, false);
    // Not sent: the chunk stays waiting for a later pass.
    if (!sent || *sent == 0) continue;
    if (auto m = mark(chunk); !m) result = std::unexpected(MessengerError::from(m.error()));
  }
  std::lock_guard l(receipts_mu_);
  // Must be reached by each path after the insert: a return in between would leave the entry
  // behind and shut out later receipts of this word to this peer.
  receipts_.erase(flight);
  return result;
}

void Messenger::set_transfer_in(std::shared_ptr<transfer_in::TransferIn> transfers) {
  std::lock_guard l(transfers_mu_);
  transfer_in_ = std::move(transfers);
}

// Hands out a shared copy, so the object outlives a replacement for as long as the caller works
// with it. It may be null.
std::shared_ptr<transfer_in::TransferIn> Messenger::transfer_in() const {
  std::lock_guard l(transfers_mu_);
  return transfer_in_;
}

void Messenger::set_transfer_out(std::shared_ptr<transfer_out::TransferOut> out) {
  std::lock_guard l(transfers_mu_);
  transfer_out_ = std::move(out);
}

std::shared_ptr<transfer_out::TransferOut> Messenger::transfer_out() const {
  std::lock_guard l(transfers_mu_);
  return transfer_out_;
}

void Messenger::answer(const nq::identity::Fingerprint& peer,
                       const std::vector<incoming::Want>& wants) {
  if (auto out = transfer_out()) out->answer(peer, wants);
}

// The runtime is kept as a bare pointer and must outlive its use here. It is set together with the
// paths and servers under one lock, so whoever copies non-null paths also gets a runtime.
void Messenger::use_data_paths(runtime::Runtime& rt, std::vector<std::string> servers,
                               data_path::Timings timings) {
  auto paths = std::make_shared<data_path::DataPaths>(rt.timers(), timings);
  std::lock_guard l(paths_mu_);
  rt_ = &rt;
  paths_ = std::move(paths);
  path_servers_ = std::move(servers);
}

std::shared_ptr<data_path::DataPaths> Messenger::data_paths() const {
  std::lock_guard l(paths_mu_);
  return paths_;
}

// A null call means that no direct path is to be had, whether it is switched off, not set up or
// failed to open.
data_path::Call Messenger::open_data_path(const nq::identity::Fingerprint& peer,
                                          const std::string& transfer_id, std::stop_token stop) {
  if (!direct_data()) return nullptr;
  std::shared_ptr<data_path::DataPaths> paths;
  std::vector<std::string> servers;
  {
    std::lock_guard l(paths_mu_);
    paths = paths_;
    servers = path_servers_;
  }
  if (!paths) return nullptr;
  const bool in_call = roads_->in_call();
  // The offer wakes the peer: its answer is wanted within the path's short wait.
  const data_path::Send one_line = [this, &peer](const std::string& line) {
    const auto sent = send(peer, {line}, true);
    return sent && *sent == 1;
  };
  // The identity goes along with its mutex, which is not held at this point; the lock is left for
  // the paths to take when they need the identity.
  return paths->open({identity_->mu, identity_->identity}, peer, transfer_id, in_call, servers,
                     one_line, std::move(stop));
}

namespace {

// One answer as a task of the runtime, on its long-job pool for the life of the path; the
// claim on the answer bound goes with the task, however it ends.
struct Answer {
  std::shared_ptr<Messenger> m;
  std::shared_ptr<data_path::DataPaths> paths;
  std::shared_ptr<SharedIdentity> identity;
  nq::identity::Fingerprint peer;
  data_path::Offer offer;
  bool in_call = false;
  std::vector<std::string> servers;
  data_path::Texts texts;
  // Gives back the claim under the same id, key and ufrag it was made with. So an Answer may be
  // made only after a claim was Taken, needs its paths, peer and offer filled in, and must not be
  // copied, or the claim would be released twice.
  ~Answer() { paths->release(offer.id, peer.hex(), offer.ufrag); }

  void run(std::stop_token stop) {
    // The answer (or decline) wakes the offering peer, which waits for it.
    const data_path::Send one_line = [this](const std::string& line) {
      const auto sent = m->send(peer, {line}, true);
      return sent && *sent == 1;
    };
    paths->answer({identity->mu, identity->identity}, peer, offer, in_call, servers, one_line,
                  m->roads(), texts, std::move(stop));
  }
};

asio::awaitable<void> answer_task(runtime::Runtime* rt, std::shared_ptr<Answer> answer) {
  // The bare pointer stays good because the shared one is a parameter of the coroutine and lives
  // in its frame until the job is over.
  Answer* a = answer.get();
  co_await rt->long_job([a](std::stop_token stop) { a->run(std::move(stop)); });
}

}  // namespace

// Takes a batch of signals from one peer. Strangers' offers are thinned out first; then an offer
// is answered by a task of its own or declined, while answers and declines go to the path that
// waits for them.
void Messenger::data_signals(const nq::identity::Fingerprint& peer,
                             const std::vector<env::ChatEnvelope>& all, bool is_contact) {
  std::vector<env::ChatEnvelope> signals;
  if (is_contact) {
    signals = all;
  } else {
    // Each answer to a stranger's offer costs a lookup, a seal and a post: a few a minute.
    const int64_t now = history()->wall_ms();
    std::lock_guard l(offers_mu_);
    // Keeps the table from growing with each new stranger. Windows that have run out go first; if
    // that is not enough, all go, at the price of giving recent strangers a new count.
    if (stranger_offers_.size() > 4 * kStrangerConversations) {
      std::erase_if(stranger_offers_,
                    [&](const auto& kv) { return now - kv.second.start_ms >= 60'000; });
      if (stranger_offers_.size() > 4 * kStrangerConversations) stranger_offers_.clear();
    }
    OfferWindow& w = stranger_offers_[peer.hex()];
    for (const auto& s : all) {
      if (std::holds_alternative<env::DataOffer>(s.item)) {
        // A window lasts a minute from its first offer: one begun at 100'000 ms still counts an
        // offer at 159'999, and one at 160'000 begins the next. The second test is for a clock set
        // back, which would otherwise keep an old window open until the time caught up.
        if (now - w.start_ms >= 60'000 || now < w.start_ms) w = OfferWindow{now, 0};
        // An offer over the bound is dropped without a decline, as a decline would cost a post
        // too. The other signals in the batch still pass.
        if (w.answered >= kStrangerOffersPerMinute) {
          ++strangers_dropped_;
          continue;
        }
        ++w.answered;
      }
      signals.push_back(s);
    }
  }
  const std::string key = peer.hex();
  runtime::Runtime* rt = nullptr;
  std::shared_ptr<data_path::DataPaths> paths;
  std::vector<std::string> servers;
  {
    std::lock_guard l(paths_mu_);
    rt = rt_;
    paths = paths_;
    servers = path_servers_;
  }
  std::vector<std::string> declines;
  for (const auto& s : signals) {
    if (const auto* offer = std::get_if<env::DataOffer>(&s.item)) {
      if (paths) {
        const bool in_call = roads_->in_call();
        // Only 0 leads on to a claim. An allowed offer with 1 is passed over without a word, and
        // any other value ends in a decline.
        const int reply = paths->offer_reply(offer->id, key, offer->ufrag);
        // A stranger gets a path only while the road to them is a call; a contact needs just the
        // setting.
        const bool allowed =
            direct_data() && (is_contact || roads_->to(key).road == roads::Road::Call);
        if (allowed && reply == 1) continue;
        // An offer that may not be answered is given Full without asking, so it takes the same way
        // to a decline as one for which there is no room.
        const auto claimed = allowed && reply == 0 ? paths->claim(offer->id, key, offer->ufrag)
                                                   : data_path::DataPaths::Claim::Full;
        // Another delivery of the same offer took it meanwhile.
        if (claimed == data_path::DataPaths::Claim::Repeat) continue;
        if (claimed == data_path::DataPaths::Claim::Taken) {
          auto texts = [this] {
            std::lock_guard l(answer_texts_mu_);
            return answer_texts_;
          }();
          auto a = std::make_shared<Answer>();
          // The task may outlast this call, so it holds a share of the messenger. This needs the
          // messenger itself to be owned by a shared_ptr.
          a->m = shared_from_this();
          a->paths = paths;
          a->identity = identity_;
          a->peer = peer;
          a->offer = {offer->id, offer->ufrag, offer->pwd, offer->candidates};
          a->in_call = in_call;
          a->servers = servers;
          // Holds the callback that was set when the offer came; a later set_on_session_texts does
          // not change it for this path.
          a->texts = [texts, peer](const std::vector<std::string>& batch) {
            if (texts && *texts) (*texts)(peer, batch);
          };
          // Detached, so the caller does not wait for a path that may stay open long.
          rt->spawn(answer_task(rt, std::move(a))).detach();
          continue;
        }
      }
      declines.push_back(env::ChatEnvelope(env::DataDecline{offer->id}).encode());
    } else if (const auto* answer = std::get_if<env::DataAnswer>(&s.item)) {
      if (paths) paths->on_answer(answer->id, {answer->ufrag, answer->pwd, answer->candidates});
    } else if (const auto* decline = std::get_if<env::DataDecline>(&s.item)) {
      if (paths) paths->on_decline(decline->id);
    }
  }
  // Declines are gathered and go as one quiet batch. With a runtime they are sent by a task;
  // without one the send happens here and the caller waits for it.
  if (declines.empty()) return;
  // Its outcome is not looked at: the opener runs into its own limit anyway.
  if (rt)
    rt->spawn(send_task(*rt, shared_from_this(), peer, std::move(declines), false)).detach();
  else
    (void)send(peer, declines, false);
}

Result<ChatLine> Messenger::send_transfer(const nq::identity::Fingerprint& peer,
                                          std::vector<uint8_t> bytes,
                                          std::optional<std::string> given, bool file,
                                          bool forwarded) {
  if (auto out = transfer_out()) {
    auto line = out->send_transfer(peer, std::move(bytes), std::move(given), file, forwarded);
    if (!line) return std::unexpected(of_refusal(line.error()));
    return std::move(*line);
  }
  // Nothing can carry it: the line is kept, as failed, for a later attempt to pick up.
  if (bytes.empty()) return std::unexpected(MessengerError{Failure::Empty, "nothing to send"});
  const bool photo = !file;
  const std::string name = given.value_or("");
  // Rounds up, so a last frame that is only partly filled counts: if frames held 1'000 bytes,
  // 2'001 bytes would give 3'000 / 1'000 = 3.
  const int64_t frames = (static_cast<int64_t>(bytes.size()) + transfer_in::kFrameBytes - 1) /
                         transfer_in::kFrameBytes;
  if (frames > (photo ? kMostPhotoFrames : kMostFileFrames))
    return std::unexpected(MessengerError{Failure::TooLarge, "too large to send"});
  const std::string key = peer.hex();
  auto h = history();
  const auto timer = h->timer_of(key);
  if (!timer) return std::unexpected(MessengerError::from(timer.error()));
  const int64_t now = h->wall_ms();
  ChatLine l(env::new_id(), true,
             photo ? std::string(kPhotoText) : (name.empty() ? "file" : env::safe_file_name(name)),
             now);
  l.kind = photo ? line::Kind::IMAGE : line::Kind::FILE;
  l.status = Status::SENDING;
  l.progress = 0.0f;
  l.ttl = timer->seconds;
  l.expire_at = timer->seconds > 0 ? disappearing::expiry_of(now, timer->seconds) : 0;
  l.fwd = forwarded;
  auto rec = h->record(key, l, false);
  if (!rec) return std::unexpected(MessengerError::from(rec.error()));
  if (!*rec) return l;
  // The history is held from record to here, so the line is already FAILED when others get to read
  // it.
  auto failed = h->set_status(key, l.id, Status::FAILED);
  if (!failed) return std::unexpected(MessengerError::from(failed.error()));
  return *failed ? **failed : (*rec)->line;
}

// Without a transfer_out no transfer of the user's own is under way, so this and the two queries
// after it answer with nothing.
std::optional<resume::Shown> Messenger::shown_mine(const std::string& key, const std::string& id,
                                                   bool direct_data) {
  if (auto out = transfer_out()) return out->shown_mine(key, id, direct_data);
  return std::nullopt;
}

std::set<std::string> Messenger::carrying() const {
  if (auto out = transfer_out()) return out->carrying();
  return {};
}

std::set<std::string> Messenger::stopped_transfers() const {
  if (auto out = transfer_out()) return out->stopped();
  return {};
}

void Messenger::set_on_line(OnLine on_line) {
  auto next = std::make_shared<const OnLine>(std::move(on_line));
  std::lock_guard l(on_line_mu_);
  on_line_ = std::move(next);
}

void Messenger::set_on_session_texts(OnSessionTexts on_texts) {
  auto next = std::make_shared<const OnSessionTexts>(std::move(on_texts));
  {
    // Two locks guard the same callback because session_texts keeps its own for the whole call.
    // Through this one, data_signals can copy the callback without waiting for a batch that is
    // being handled.
    std::lock_guard l(answer_texts_mu_);
    answer_texts_ = next;
  }
  std::lock_guard l(on_texts_mu_);
  on_texts_ = std::move(next);
}

void Messenger::tell(const std::string& key, const ChatLine& line) {
  std::shared_ptr<const OnLine> call;
  {
    std::lock_guard l(on_line_mu_);
    call = on_line_;
  }
  // Called with the lock released, so the callback may itself replace the listener.
  if (call && *call) (*call)(key, line);
}

void Messenger::session_texts(const nq::identity::Fingerprint& peer,
                              const std::vector<std::string>& texts) {
  // Kept during the call, so batches are handed over one at a time and a replacement waits for the
  // running one. The callback should therefore not call this method or the setter.
  std::lock_guard l(on_texts_mu_);
  if (on_texts_ && *on_texts_) (*on_texts_)(peer, texts);
}

std::set<std::string> Messenger::in_flight() const {
  std::lock_guard l(flight_mu_);
  return in_flight_;
}

// Reads the unsent lines, lets resume pick those that are due, and sends them by conversation in
// batches. Without a peer it serves all conversations.
Result<Messenger::Resent> Messenger::resend_unsent(
    const std::optional<nq::identity::Fingerprint>& peer, resume::ResendCause cause) {
  std::vector<store::ThreadLine> unsent;
  const int64_t now = history()->wall_ms();
  // In pages, letting go of the history between them: thousands of unsent lines would
  // otherwise hold every sender and receiver up for the whole read.
  std::optional<std::pair<int64_t, std::string>> after;
  for (;;) {
    auto h = history();
    auto page = h->store().unsent_mine_after(after, kUnsentPage);
    if (!page) return std::unexpected(MessengerError::from(page.error()));
    if (page->empty()) break;
    // The place to go on from is time and id together, as several lines can share a time. It is
    // taken before the page's lines are moved away.
    after.emplace(page->back().line.at_us, page->back().line.id);
    // A page that is not full is the last, which saves one more query; after a full one the next
    // may turn out empty, and that ends the loop too.
    const bool last = page->size() < static_cast<size_t>(kUnsentPage);
    unsent.insert(unsent.end(), std::make_move_iterator(page->begin()),
                  std::make_move_iterator(page->end()));
    if (last) break;
  }
  const auto flying = in_flight();
  const std::optional<std::string> only = peer ? std::optional(peer->hex()) : std::nullopt;
  resume::Groups groups;
  {
    std::lock_guard l(resume_mu_);
    groups = resume::pick(std::move(unsent), flying, resume_, only, cause, now);
  }
  Resent out;
  for (auto& [thread, lines] : groups) {
    const auto to = nq::identity::Fingerprint::from_hex(thread);
    if (!to) continue;
    Sent sent;
    for (auto& batch : resume::batches(std::move(lines))) {
      std::vector<std::string> encoded;
      encoded.reserve(batch.size());
      for (const auto& l : batch) encoded.push_back(resume::envelope_for(l)->encode());
      auto done = deliver_lines(*to, std::move(batch), encoded);
      if (!done) return std::unexpected(done.error());
      // The first problem is kept and later batches are still tried.
      if (!sent.problem) sent.problem = done->problem;
      for (auto& l : done->lines) sent.lines.push_back(std::move(l));
    }
    {
      std::lock_guard l(resume_mu_);
      for (const auto& s : sent.lines)
        if (s.status != Status::FAILED) resume_.forget(s.id);
    }
    out.emplace_back(*to, std::move(sent));
  }
  // The passes that serve everyone also repair what a receiver may have lost.
  if (!resume::serves_one_peer(cause)) (void)repeat_undelivered(now);
  return out;
}

// Sends again those lines that went out but were not reported as delivered, and returns how many
// were accepted this time. A failed read gives 0, as the next pass can try again.
size_t Messenger::repeat_undelivered(int64_t now_ms) {
  // Enough to page through what waits; the repeats themselves are bounded per pass.
  constexpr int64_t kLooked = 4096;
  std::vector<store::ThreadLine> lines;
  {
    auto h = history();
    // Lines younger than the first repeat delay are not even read, since their receipt may still
    // be on its way.
    auto got = h->store().undelivered_mine(now_ms - resume::repeat_after_ms(0), kLooked);
    if (!got) return 0;
    lines = std::move(*got);
  }
  const auto flying = in_flight();
  std::map<std::string, std::vector<line::ChatLine>> due;
  {
    std::lock_guard l(resume_mu_);
    std::set<std::string> ids;
    int64_t picked = 0;
    for (auto& t : lines) {
      // Noted before any test can skip the line. keep_only below forgets what is not in this set,
      // so a line passed over in this pass must still be in it; for the same reason the full pass
      // goes on with continue and not break.
      ids.insert(t.line.id);
      if (picked >= resume::kRepeatsPerPass || flying.contains(t.line.id)) continue;
      // The envelope is checked here because the sending loop uses it without asking. Strangers
      // get no repeats.
      if (!resume::envelope_for(t.line) || !contact(t.thread)) continue;
      if (!repeat_.due(t.line.id, t.line.at_ms, now_ms)) continue;
      ++picked;
      due[t.thread].push_back(std::move(t.line));
    }
    repeat_.keep_only(ids);
  }
  size_t repeated = 0;
  for (auto& [thread, group] : due) {
    const auto to = nq::identity::Fingerprint::from_hex(thread);
    if (!to) continue;
    for (auto& batch : resume::batches(std::move(group))) {
      std::vector<std::string> encoded;
      for (const auto& l : batch) encoded.push_back(resume::envelope_for(l)->encode());
      // Quiet, as a resend: the peer already woke for these once.
      const auto sent = send(*to, encoded, false);
      if (sent) repeated += *sent;
      if (sent && *sent == batch.size()) continue;
      // Which of a part-sent batch went is not known; a second copy is dropped by its id.
      std::lock_guard l(resume_mu_);
      for (const auto& line : batch) repeat_.missed(line.id);
    }
  }
  return repeated;
}

// Sends a probe, not the file, for each unfinished transfer of the user's own that is neither
// being carried nor stopped.
void Messenger::resume_transfers(const std::optional<nq::identity::Fingerprint>& peer,
                                 resume::ResendCause cause) {
  std::vector<store::ThreadLine> unfinished;
  int64_t now = 0;
  {
    auto h = history();
    now = h->wall_ms();
    auto u = h->store().unfinished_transfers_mine();
    if (!u) return;
    unfinished = std::move(*u);
  }
  const int64_t gap = resume::probe_gap_ms(cause);
  const std::set<std::string> carried = carrying();
  const std::set<std::string> stopped = stopped_transfers();
  for (const auto& t : unfinished) {
    const auto to = nq::identity::Fingerprint::from_hex(t.thread);
    if (!to || (peer && *to != *peer)) continue;
    const std::string& id = t.line.id;
    if (carried.contains(id) || stopped.contains(id)) continue;
    {
      std::lock_guard l(probed_mu_);
      // A transfer seen for the first time is probed at once. With a gap of 30'000 and a probe at
      // 100'000, a pass at 120'000 skips it and leaves the time alone, and one at 130'000 probes
      // again.
      auto [it, fresh] = probed_.try_emplace(id, now);
      if (!fresh) {
        if (now - it->second < gap) continue;
        // A failed probe counts too: the next one waits out the gap.
        it->second = now;
      }
    }
    // Comes after the time is noted, so a transfer that cannot be restaged also waits out the gap
    // before it is tried again.
    const auto staged = restage(*to, id);
    if (!staged) continue;
    const std::vector<std::string> probe{transfer_out::probe_of(staged->announcement).encode()};
    (void)send(*to, probe, resume::probe_notifies(cause));
  }
}

void Messenger::ask_for_missing() {
  const auto transfers = transfer_in();
  if (!transfers) return;
  const int64_t now = history()->wall_ms();
  // The sweep says which transfers lack frames and from whom. Its ranges are moved into the
  // request, and the request goes quietly, without waking the peer.
  for (auto& need : transfers->sweep(now)) {
    const auto to = nq::identity::Fingerprint::from_hex(need.peer);
    if (!to) continue;
    const std::vector<std::string> ask{
        env::ChatEnvelope(env::FrameNeed{need.id, need.total, std::move(need.ranges)}).encode()};
    (void)send(*to, ask, false);
  }
}

std::optional<transfer_out::Staged> Messenger::restage(const nq::identity::Fingerprint& peer,
                                                       const std::string& id) {
  if (auto out = transfer_out()) return out->restage(peer, id);
  return std::nullopt;
}

}  // namespace quindrel::chat::messenger
