#include "quindrel/inbox/gate.h"

#include <algorithm>

namespace quindrel::inbox {

std::chrono::nanoseconds Gate::cost() const {
  return std::chrono::nanoseconds(std::chrono::minutes(1)) /
         std::max<size_t>(limits_.opens_per_minute, 1);
}
std::chrono::nanoseconds Gate::burst() const { return std::chrono::minutes(1) - cost(); }

// The earliest time the server may open its next offer.
TimePoint Gate::open_at(const Server& s) const {
  return std::max(s.paused_until, s.free_at - burst());
}

size_t Gate::queue(std::vector<rendezvous::Envelope> envelopes) {
  std::lock_guard guard(mu_);
  size_t overflow = 0;
  for (auto& e : envelopes) {
    Server& s = servers_[e.server];
    if (s.queue.size() >= limits_.queued_per_server) {
      ++overflow;
      continue;
    }
    s.queue.push_back(std::move(e));
  }
  return overflow;
}

std::optional<rendezvous::Envelope> Gate::next(TimePoint now) {
  std::lock_guard guard(mu_);
  for (auto& [url, s] : servers_) {
    if (s.queue.empty() || open_at(s) > now) continue;
    s.free_at = std::max(s.free_at, now) + cost();
    rendezvous::Envelope e = std::move(s.queue.front());
    s.queue.pop_front();
    return e;
  }
  return std::nullopt;
}

void Gate::opened(const std::string& server, Opened result, TimePoint now) {
  std::lock_guard guard(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return;
  Server& s = it->second;
  switch (result) {
    case Opened::NotTried:
      s.free_at -= cost();
      break;
    case Opened::Yes:
      s.failures = 0;
      s.pause = std::chrono::nanoseconds(0);
      break;
    case Opened::No:
      if (++s.failures < limits_.failures_before_pause) break;
      s.failures = 0;
      s.pause = s.pause.count() == 0 ? limits_.first_pause : std::min(s.pause * 2, limits_.pause_cap);
      s.paused_until = now + s.pause;
      break;
  }
  if (s.queue.empty() && s.failures == 0 && s.pause.count() == 0 && s.free_at <= now)
    servers_.erase(it);
}

std::optional<TimePoint> Gate::due(TimePoint now) const {
  std::lock_guard guard(mu_);
  std::optional<TimePoint> out;
  for (const auto& [url, s] : servers_) {
    if (s.queue.empty()) continue;
    const TimePoint at = std::max(open_at(s), now);
    if (!out || at < *out) out = at;
  }
  return out;
}

size_t Gate::waiting() const {
  std::lock_guard guard(mu_);
  size_t n = 0;
  for (const auto& [url, s] : servers_) n += s.queue.size();
  return n;
}

}  // namespace quindrel::inbox
