#include "quindrel/chat/messenger/messenger.h"

#include <algorithm>
#include <map>
#include <variant>

#include "quindrel/chat/auth/auth.h"
#include "quindrel/chat/disappearing/timer_line.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/receive/verified.h"

namespace quindrel::chat::messenger {
namespace env = envelope;
using line::ChatLine;
using line::Status;

namespace {
constexpr size_t kReceiptIds = 40;
}

Messenger::Messenger(std::shared_ptr<LockedIdentity> identity,
                     std::shared_ptr<endpoints::Endpoints> endpoints,
                     std::shared_ptr<clients::Clients> clients, history::History history,
                     std::shared_ptr<Roads> roads, offline::Pause pause)
    : identity_(std::move(identity)),
      endpoints_(std::move(endpoints)),
      clients_(std::move(clients)),
      history_(std::move(history)),
      roads_(std::move(roads)),
      pause_(std::move(pause)) {}

void Messenger::set_blocked(Blocked blocked) {
  auto next = std::make_shared<const Blocked>(std::move(blocked));
  std::lock_guard l(blocked_mu_);
  blocked_ = std::move(next);
}

void Messenger::blocked_now(const std::string& key) {
  const auto way = roads_->to(key);
  if (way.road == roads::Road::Link) roads_->clear_link(key, way.call);
  if (way.call) way.call->close();
}

SendOutcome Messenger::send(const nq::identity::Fingerprint& peer,
                            const std::vector<std::string>& lines, bool wake) {
  const std::string key = peer.hex();
  size_t direct = 0;
  if (auto way = roads_->to_or_open(key); way.call) {
    while (direct < lines.size() && way.call->send_text(lines[direct])) ++direct;
    if (direct > 0) roads_->note_sent(key);
  }
  if (direct == lines.size()) return direct;
  auto relayed = relay(peer, std::span(lines).subspan(direct), wake);
  if (!relayed) return relayed;
  return direct + *relayed;
}

SendOutcome Messenger::relay(const nq::identity::Fingerprint& peer,
                             std::span<const std::string> lines, bool wake) {
  using send::Failure;
  const auto endpoint = endpoints_->current();
  if (!endpoint) return std::unexpected(send::error(Failure::Unreachable));
  const auto client = clients_->get(*endpoint);
  if (!client) {
    endpoints_->failed(endpoint->url);
    return std::unexpected(send::error(Failure::Unreachable));
  }
  const std::string to = peer.uri();
  const auto dir = client->lookup(to);
  if (!dir) {
    if (dir.error().kind == rendezvous::Failure::Status && dir.error().status == 404)
      return std::unexpected(send::error(Failure::NotRegistered));
    endpoints_->failed(endpoint->url);
    return std::unexpected(send::error(Failure::Unreachable));
  }
  endpoints_->succeeded(endpoint->url);
  if (!auth::key_names(to, dir->identity_key))
    return std::unexpected(send::error(Failure::WrongKey));
  send::Recipient recipient{dir->identity_key, std::nullopt, std::nullopt};
  if (dir->dh) recipient.card = auth::Card{dir->dh->key, dir->dh->signature};
  if (dir->pq) recipient.pq_card = auth::Card{dir->pq->key, dir->pq->signature};
  send::Result<send::Sealed> sealed = [&] {
    std::lock_guard l(identity_->mu);
    return send::seal_batch(identity_->identity, to, recipient, lines);
  }();
  if (!sealed) return std::unexpected(sealed.error());
  const size_t n = offline::deliver_all(
      sealed->payloads.size(),
      [&](size_t i) {
        return client->send(to, sealed->from, sealed->payloads[i], !(wake && i == 0), "chat")
            .has_value();
      },
      pause_);
  if (n == 0) return std::unexpected(send::error(Failure::Unreachable));
  return n;
}

Result<Sent> Messenger::deliver_lines(const nq::identity::Fingerprint& peer,
                                      std::vector<ChatLine> recorded,
                                      const std::vector<std::string>& lines) {
  {
    std::lock_guard l(flight_mu_);
    for (const auto& r : recorded) in_flight_.insert(r.id);
  }
  const SendOutcome out = send(peer, lines, true);
  {
    std::lock_guard l(flight_mu_);
    for (const auto& r : recorded) in_flight_.erase(r.id);
  }
  const size_t k = out ? *out : 0;
  Sent sent;
  if (!out) sent.problem = out.error();
  auto h = history();
  for (size_t i = 0; i < recorded.size(); ++i) {
    auto changed = h->set_status(peer.hex(), recorded[i].id, i < k ? Status::SENT : Status::FAILED);
    if (!changed) return std::unexpected(MessengerError::from(changed.error()));
    sent.lines.push_back(*changed ? **changed : recorded[i]);
  }
  return sent;
}

Result<std::optional<Sent>> Messenger::send_text_as(const nq::identity::Fingerprint& peer,
                                                    std::string_view text, bool forwarded) {
  if (std::all_of(text.begin(), text.end(),
                  [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }))
    return std::optional<Sent>();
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
      if (timer->version > 0) t.stamp = env::Stamp{timer->seconds, timer->version};
      t.fw = forwarded;
      ChatLine l(t.id, true, t.body, now);
      l.status = Status::SENDING;
      l.ttl = timer->seconds;
      l.expire_at = timer->seconds > 0 ? now + timer->seconds * 1000 : 0;
      l.fwd = forwarded;
      auto rec = h->record(key, l, false);
      if (!rec) return std::unexpected(MessengerError::from(rec.error()));
      if (*rec) recorded.push_back((*rec)->line);
      lines.push_back(e.encode());
    }
  }
  auto sent = deliver_lines(peer, std::move(recorded), lines);
  if (!sent) return std::unexpected(sent.error());
  return std::optional<Sent>(std::move(*sent));
}

Result<Messenger::Applied> Messenger::apply(const std::string& key, std::string_view raw,
                                            bool on_screen) {
  std::shared_ptr<const Blocked> blocked;
  {
    std::lock_guard l(blocked_mu_);
    blocked = blocked_;
  }
  // Checked here as well as at the inbox: a link opened before the block still delivers.
  if (blocked && *blocked && (*blocked)(key)) return Applied{};
  auto h = history();
  const int64_t now = std::max<int64_t>(h->wall_ms(), 0);
  Applied out;
  auto store_line = [&](ChatLine l) -> Result<void> {
    auto known = h->line_in(key, l.id);
    if (!known) return std::unexpected(MessengerError::from(known.error()));
    if (*known) return {};
    auto rec = h->record(key, std::move(l), !on_screen);
    if (!rec) return std::unexpected(MessengerError::from(rec.error()));
    if (*rec) {
      out.lines.push_back((*rec)->line);
      out.removed.insert(out.removed.end(), (*rec)->removed.begin(), (*rec)->removed.end());
      out.news = true;
    }
    return {};
  };
  auto adopt = [&](std::optional<disappearing::Timer> in, std::optional<std::string> id,
                   bool from_stamp) -> Result<void> {
    if (!in) return {};
    auto stored = h->timer_of(key);
    if (!stored) return std::unexpected(MessengerError::from(stored.error()));
    const bool wins =
        in->version > stored->version || (in->version == stored->version && in->seconds > 0 &&
                                          (stored->seconds <= 0 || stored->seconds > in->seconds));
    if (!wins) return {};
    if (auto s = h->set_timer(key, *in); !s)
      return std::unexpected(MessengerError::from(s.error()));
    ChatLine t = disappearing::timer_line(id.value_or(env::new_id()), false, in->seconds, now);
    t.status = from_stamp ? Status::READ : Status::SENT;
    t.ack = from_stamp;
    auto rec = h->record(key, t, false);
    if (!rec) return std::unexpected(MessengerError::from(rec.error()));
    if (*rec) out.lines.push_back((*rec)->line);
    return {};
  };
  auto of_stamp = [](const std::optional<env::Stamp>& s) -> std::optional<disappearing::Timer> {
    if (!s || !s->tv) return std::nullopt;
    return disappearing::Timer{s->t, *s->tv};
  };
  auto theirs = [&](std::string id, std::string text, line::Kind kind,
                    const std::optional<env::Stamp>& s, bool fw) {
    ChatLine l(std::move(id), false, std::move(text), now);
    l.kind = kind;
    l.ttl = s && s->t > 0 ? s->t : 0;
    l.fwd = fw;
    return l;
  };
  const auto decoded = env::ChatEnvelope::decode(raw);
  if (!decoded) {
    if (raw.size() >= 5 && raw.substr(0, 4) == env::kPrefix && raw[4] == ';') return out;
    if (auto r = store_line(theirs(env::new_id(), std::string(raw), line::Kind::TEXT, {}, false));
        !r)
      return std::unexpected(r.error());
    return out;
  }
  Result<void> r;
  if (const auto* t = std::get_if<env::Text>(&decoded->item)) {
    if (h->expired_here(t->id)) return out;
    r = adopt(of_stamp(t->stamp), std::nullopt, true);
    if (r) r = store_line(theirs(t->id, t->body, line::Kind::TEXT, t->stamp, t->fw));
  } else if (const auto* loc = std::get_if<env::Location>(&decoded->item)) {
    if (h->expired_here(loc->id)) return out;
    r = adopt(of_stamp(loc->stamp), std::nullopt, true);
    if (r)
      r = store_line(theirs(loc->id, env::fixed(loc->lat) + "," + env::fixed(loc->lon),
                            line::Kind::LOCATION, loc->stamp, loc->fw));
  } else if (const auto* d = std::get_if<env::Delivered>(&decoded->item)) {
    auto lines = h->mark_theirs_delivered(key, d->ids);
    if (!lines) return std::unexpected(MessengerError::from(lines.error()));
    out.lines = std::move(*lines);
  } else if (const auto* rd = std::get_if<env::Read>(&decoded->item)) {
    auto lines = h->mark_theirs_read(key, rd->ids);
    if (!lines) return std::unexpected(MessengerError::from(lines.error()));
    out.lines = std::move(*lines);
  } else if (const auto* del = std::get_if<env::Delete>(&decoded->item)) {
    auto gone = h->delete_line(key, del->id, true);
    if (!gone) return std::unexpected(MessengerError::from(gone.error()));
    if (*gone) out.removed.push_back(del->id);
  } else if (const auto* ttl = std::get_if<env::TimerSet>(&decoded->item)) {
    r = adopt(disappearing::Timer{ttl->t, ttl->tv}, ttl->id, false);
  }
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::optional<std::pair<nq::identity::Fingerprint, Messenger::Applied>>> Messenger::arrived(
    const signal::SignalMessage& message, bool on_screen) {
  std::optional<std::pair<std::string, std::string>> proven;
  {
    std::lock_guard l(identity_->mu);
    proven = receive::verified(identity_->identity, message);
  }
  if (!proven) return std::nullopt;
  auto from = nq::identity::Fingerprint::parse(proven->first);
  if (!from) return std::nullopt;
  auto applied = apply(from->hex(), proven->second, on_screen);
  if (!applied) return std::unexpected(applied.error());
  return std::pair{*from, std::move(*applied)};
}

Result<void> Messenger::send_delivery_acks(const nq::identity::Fingerprint& peer) {
  const std::string key = peer.hex();
  std::vector<std::string> ids;
  {
    auto h = history();
    auto waiting = h->store().unacknowledged_theirs(key);
    if (!waiting) return std::unexpected(MessengerError::from(waiting.error()));
    ids = std::move(*waiting);
  }
  if (ids.empty()) return {};
  const std::string flight = "dlv:" + key;
  {
    std::lock_guard l(receipts_mu_);
    if (!receipts_.insert(flight).second) return {};
  }
  Result<void> result;
  for (size_t s = 0; s < ids.size() && result; s += kReceiptIds) {
    std::vector<std::string> chunk(
        ids.begin() + static_cast<ptrdiff_t>(s),
        ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), s + kReceiptIds)));
    const auto sent = send(peer, {env::ChatEnvelope(env::Delivered{chunk}).encode()}, false);
    if (!sent || *sent == 0) continue;
    auto h = history();
    if (auto m = h->mark_delivery_acknowledged(key, chunk); !m)
      result = std::unexpected(MessengerError::from(m.error()));
  }
  std::lock_guard l(receipts_mu_);
  receipts_.erase(flight);
  return result;
}

std::set<std::string> Messenger::in_flight() const {
  std::lock_guard l(flight_mu_);
  return in_flight_;
}

Result<size_t> Messenger::resend(int64_t now_ms, bool event) {
  std::vector<store::ThreadLine> unsent;
  {
    auto h = history();
    auto u = h->store().unsent_mine();
    if (!u) return std::unexpected(MessengerError::from(u.error()));
    unsent = std::move(*u);
  }
  const auto flying = in_flight();
  std::map<std::string, std::vector<ChatLine>> due;
  {
    std::lock_guard l(resume_mu_);
    for (auto& t : unsent) {
      if (flying.contains(t.line.id)) continue;
      if (!(event ? resume_.event_due(t.line.id, now_ms) : resume_.due(t.line.id, now_ms)))
        continue;
      resume_.attempted(t.line.id, now_ms, event);
      due[t.thread].push_back(std::move(t.line));
    }
  }
  size_t out = 0;
  for (auto& [thread, lines] : due) {
    const auto peer = nq::identity::Fingerprint::from_hex(thread);
    if (!peer) continue;
    for (auto& batch : resume::batches(std::move(lines))) {
      std::vector<ChatLine> kept;
      std::vector<std::string> encoded;
      for (auto& l : batch)
        if (auto e = resume::envelope_for(l)) {
          encoded.push_back(e->encode());
          kept.push_back(std::move(l));
        }
      auto sent = deliver_lines(*peer, std::move(kept), encoded);
      if (!sent) return std::unexpected(sent.error());
      std::lock_guard l(resume_mu_);
      for (const auto& s : sent->lines) {
        if (s.status != Status::FAILED) {
          resume_.forget(s.id);
          ++out;
        }
      }
    }
  }
  return out;
}

}  // namespace quindrel::chat::messenger
