/*
 * Meters envelopes by server and lane. queue sorts them into lanes; next takes one that rate and
 * pause allow and charges it at once; the caller then reports the result to opened, which may
 * refund the charge, clear the failures or start a longer pause. due tells when next is worth
 * calling again. One mutex guards all this but is released between next and opened, so opened
 * looks the server up afresh.
 */
#include "quindrel/inbox/gate.h"

namespace quindrel::inbox {

std::chrono::nanoseconds Gate::Rate::cost() const {
  // At 240 a minute one open costs 250 ms; a rate of zero counts as one, which avoids dividing by
  // zero.
  return std::chrono::nanoseconds(std::chrono::minutes(1)) / std::max<size_t>(per_minute, 1);
}

TimePoint Gate::Rate::ready_at() const {
  // free_at may run burst - 1 costs ahead before an open must wait. With 60 a minute and a burst
  // of 60, sixty opens at t put free_at at t + 60 s, so the next is ready at t + 1 s.
  return free_at - cost() * int64_t(std::max<size_t>(burst, 1) - 1);
}

Gate::Server& Gate::server(const std::string& url) {
  auto it = servers_.find(url);
  if (it != servers_.end()) return it->second;
  Server s;
  s.strangers_rate.per_minute = s.strangers_rate.burst = limits_.opens_per_minute;
  s.contacts_rate.per_minute = limits_.contact_opens_per_minute;
  s.contacts_rate.burst = limits_.contact_burst;
  return servers_.emplace(url, std::move(s)).first->second;
}

std::optional<rendezvous::Envelope> Gate::Server::take_contact(TimePoint now) {
  if (contacts_queued == 0 || contacts_rate.ready_at() > now) return std::nullopt;
  // In turn from the one after the contact taken last, so one contact's backlog does not
  // hold back another's line.
  auto it = contacts.upper_bound(turn);
  if (it == contacts.end()) it = contacts.begin();
  turn = it->first;
  rendezvous::Envelope e = std::move(it->second.front());
  it->second.pop_front();
  // No contact keeps an empty deque, so taking the front above is valid whenever contacts_queued
  // is above zero.
  if (it->second.empty()) contacts.erase(it);
  --contacts_queued;
  contacts_rate.charge(now);
  return e;
}

std::optional<rendezvous::Envelope> Gate::Server::take_stranger(TimePoint now) {
  if (strangers.empty() || paused_until > now || strangers_rate.ready_at() > now)
    return std::nullopt;
  rendezvous::Envelope e = std::move(strangers.front());
  strangers.pop_front();
  strangers_rate.charge(now);
  return e;
}

size_t Gate::queue(std::vector<rendezvous::Envelope> envelopes) {
  std::vector<bool> contact(envelopes.size(), false);
  if (known_)
    for (size_t i = 0; i < envelopes.size(); ++i)
      contact[i] = !envelopes[i].from.empty() && known_(envelopes[i].from);
  std::lock_guard guard(mu_);
  size_t overflow = 0;
  for (size_t i = 0; i < envelopes.size(); ++i) {
    auto& e = envelopes[i];
    Server& s = server(e.server);
    // A contact's envelope that finds its lane full counts as overflow and does not move to the
    // strangers' lane.
    if (contact[i] && s.contacts_queued < limits_.contacts_queued_per_server) {
      ++s.contacts_queued;
      s.contacts[e.from].push_back(std::move(e));
    } else if (!contact[i] && s.strangers.size() < limits_.queued_per_server) {
      s.strangers.push_back(std::move(e));
    } else {
      ++overflow;
    }
  }
  return overflow;
}

std::optional<rendezvous::Envelope> Gate::next(TimePoint now) {
  std::lock_guard guard(mu_);
  for (auto& [url, s] : servers_) {
    if (auto e = s.take_contact(now)) return e;
    if (auto e = s.take_stranger(now)) return e;
  }
  return std::nullopt;
}

void Gate::opened(const std::string& server, const std::string& from, Opened result,
                  TimePoint now) {
  // The lane it was taken from, as `queue` chose it.
  const bool of_contact = known_ && !from.empty() && known_(from);
  std::lock_guard guard(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return;
  Server& s = it->second;
  switch (result) {
    case Opened::NotTried: {
      Rate& rate = of_contact ? s.contacts_rate : s.strangers_rate;
      rate.free_at -= rate.cost();
      break;
    }
    case Opened::Yes:
      if (of_contact) break;
      s.failures = 0;
      s.pause = std::chrono::nanoseconds(0);
      break;
    case Opened::No:
      // The order of the tests matters: a contact's failure must not raise the strangers' count.
      if (of_contact || ++s.failures < limits_.failures_before_pause) break;
      s.failures = 0;
      // With the default limits the pauses run 10, 20, 40, 80, 160, 320 and then 600 s, where the
      // cap holds.
      s.pause = s.pause.count() == 0 ? limits_.first_pause : std::min(s.pause * 2, limits_.pause_cap);
      s.paused_until = now + s.pause;
      break;
  }
  // Drops a server with no backlog, failures or unpaid opens. A free_at not after now allows the
  // full burst, as a new entry would.
  if (s.strangers.empty() && s.contacts_queued == 0 && s.failures == 0 && s.pause.count() == 0 &&
      s.strangers_rate.free_at <= now && s.contacts_rate.free_at <= now)
    servers_.erase(it);
}

std::optional<TimePoint> Gate::due(TimePoint now) const {
  std::lock_guard guard(mu_);
  std::optional<TimePoint> out;
  auto earliest = [&](TimePoint at) {
    at = std::max(at, now);
    if (!out || at < *out) out = at;
  };
  for (const auto& [url, s] : servers_) {
    // Both times must have passed, as in take_stranger, so the later one counts.
    if (!s.strangers.empty()) earliest(std::max(s.paused_until, s.strangers_rate.ready_at()));
    if (s.contacts_queued > 0) earliest(s.contacts_rate.ready_at());
  }
  return out;
}

size_t Gate::waiting() const {
  std::lock_guard guard(mu_);
  size_t n = 0;
  for (const auto& [url, s] : servers_) n += s.strangers.size() + s.contacts_queued;
  return n;
}

}  // namespace quindrel::inbox
