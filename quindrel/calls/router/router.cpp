/*
 * Passes call signals from the inbox loop to the negotiation that claimed their sender, and keeps
 * early ones until such a claim is made. route looks up the sender and then delivers into the
 * claim's channel, holds the signal, or returns it to the caller as an offer or a withdrawal.
 * claim opens a channel and first moves the fitting held signals into it. Claims and held queues
 * share one mutex, so a signal can't slip between the two while a claim is being made. Dropping
 * the handle ends the claim.
 */
#include "quindrel/calls/router/router.h"

namespace quindrel::calls::router {

SignalSender& SignalSender::operator=(SignalSender&& o) noexcept {
  if (this != &o) {
    // Closes the old channel first, so its receiver learns that this sender is gone.
    close();
    q_ = std::move(o.q_);
  }
  return *this;
}

bool SignalSender::send(SignalMessage message) {
  if (!q_) return false;
  std::lock_guard lock(q_->mu);
  if (q_->receiver_gone) return false;
  q_->items.push_back(std::move(message));
  q_->cv.notify_all();
  return true;
}

void SignalSender::close() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    // Queued signals stay in place, so the receiver can still drain them after closed() turns
    // true.
    q_->sender_gone = true;
  }
  q_.reset();
}

SignalReceiver& SignalReceiver::operator=(SignalReceiver&& o) noexcept {
  if (this != &o) {
    close();
    q_ = std::move(o.q_);
  }
  return *this;
}

std::optional<SignalMessage> SignalReceiver::try_receive() {
  if (!q_) return std::nullopt;
  std::lock_guard lock(q_->mu);
  // Empty doesn't mean finished; closed() tells the two apart.
  if (q_->items.empty()) return std::nullopt;
  SignalMessage m = std::move(q_->items.front());
  q_->items.pop_front();
  return m;
}

bool SignalReceiver::wait_until(std::chrono::steady_clock::time_point until) {
  if (!q_) return false;
  std::unique_lock lock(q_->mu);
  return q_->cv.wait_until(lock, until, [&] { return !q_->items.empty(); });
}

bool SignalReceiver::closed() const {
  if (!q_) return true;
  std::lock_guard lock(q_->mu);
  return q_->sender_gone;
}

void SignalReceiver::close() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    q_->receiver_gone = true;
    // Nobody can read these any more, and send refuses new ones from here on.
    q_->items.clear();
  }
  q_.reset();
}

std::pair<SignalSender, SignalReceiver> signal_channel() {
  auto q = std::make_shared<detail::SignalQueue>();
  return {SignalSender(q), SignalReceiver(q)};
}

bool belongs_to(const std::optional<std::string>& claim_call,
                const std::optional<std::string>& signal_call) {
  if (!claim_call || claim_call->empty()) return true;
  // For a claim on "0123456789abcdef", a signal without an id and one with another id are both
  // refused.
  return signal_call && *signal_call == *claim_call;
}

ClaimHandle::~ClaimHandle() {
  // A moved-from handle has a null router_ and releases nothing. claim relies on this: the
  // temporary it moves into the returned pair is destroyed while mu_ is still locked, and a
  // release there would lock it again.
  if (router_) router_->release(peer_, id_);
}

std::pair<ClaimHandle, SignalReceiver> CallRouter::claim(std::string_view peer,
                                                         std::optional<std::string> call,
                                                         int64_t now_ms) {
  // An empty id is stored as none, so the claim takes all of its peer's signals.
  if (call && call->empty()) call.reset();
  auto [sender, receiver] = signal_channel();
  std::lock_guard lock(mu_);
  const uint64_t id = ++counter_;
  if (auto it = held_.find(peer); it != held_.end()) {
    auto queue = std::move(it->second);
    // The entry goes as a whole; signals that are too old or belong to another call are dropped
    // with it.
    held_.erase(it);
    for (auto& h : queue) {
      const int64_t age = now_ms - h.at_ms;
      // With a claim made 25,000 ms after sending, a candidate is still handed over (limit 90,000)
      // but a cancel is dropped (limit 20,000).
      const int64_t limit = h.message.type == SignalType::Cancel ? kCancelHoldMs : kHoldMs;
      if (age > limit || !belongs_to(call, h.message.call)) continue;
      // Done under mu_ before the claim is stored, so held signals come ahead of anything route
      // delivers later.
      sender.send(std::move(h.message));
    }
  }
  // Replacing an older claim drops its sender, which closes that negotiation's channel.
  claims_.insert_or_assign(std::string(peer), Claim{std::move(call), std::move(sender), id});
  return {ClaimHandle(std::string(peer), shared_from_this(), id), std::move(receiver)};
}

void CallRouter::release(const std::string& peer, uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = claims_.find(peer);
  // If claim 1 was replaced by claim 2, dropping handle 1 finds id 2 here and leaves the newer
  // claim alone.
  if (it == claims_.end() || it->second.id != id) return;
  claims_.erase(it);
  held_.erase(peer);
}

bool CallRouter::claimed(std::string_view peer) const {
  std::lock_guard lock(mu_);
  return claims_.contains(peer);
}

size_t CallRouter::held_peers() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

size_t CallRouter::held_from(std::string_view peer) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(peer);
  return it == held_.end() ? 0 : it->second.size();
}

Routed CallRouter::route(SignalMessage message, std::string_view endpoint_url, int64_t age_ms,
                         int64_t now_ms) {
  // The sending time on our clock: with now at 100,000 and an age of 5,000 it is 95,000.
  const int64_t at = now_ms - age_ms;
  std::lock_guard lock(mu_);
  auto claim = claims_.find(message.from);
  const bool is_claimed = claim != claims_.end();
  switch (message.type) {
    case SignalType::Offer: {
      // A new offer starts afresh, so signals held from an earlier call by this peer are thrown
      // away.
      if (!is_claimed) held_.erase(message.from);
      PendingOffer offer{std::move(message), std::string(endpoint_url), at};
      if (is_claimed) return Glare{std::move(offer)};
      return Offer{std::move(offer)};
    }
    case SignalType::Answer:
    case SignalType::Candidate:
    case SignalType::Ringing:
    case SignalType::Accept:
      if (is_claimed) return deliver(std::move(message));
      hold(std::move(message), at);
      return Held{};
    case SignalType::Cancel: {
      if (is_claimed) return deliver(std::move(message));
      // Copied out before the message is moved into hold.
      Withdrawn w{message.from, message.call};
      // Kept as well as reported, so a negotiation that claims the peer shortly afterwards still
      // finds the cancel.
      hold(std::move(message), at);
      return w;
    }
    case SignalType::Decline:
    case SignalType::Busy:
      if (is_claimed) return deliver(std::move(message));
      // Without a negotiation there is nothing for these to end, so they are not held.
      return Ignored{};
    case SignalType::Chat:
      break;
  }
  return Ignored{};
}

Routed CallRouter::deliver(SignalMessage message) {
  auto it = claims_.find(message.from);
  if (it == claims_.end() || !belongs_to(it->second.call, message.call)) return Ignored{};
  // Takes the channel's mutex while mu_ is held; the channel's methods don't take mu_, so the
  // order stays one-way.
  if (!it->second.sender.send(std::move(message))) return Ignored{};
  return Delivered{};
}

void CallRouter::hold(SignalMessage message, int64_t at_ms) {
  // Only a peer without an entry can hit this limit; peers already in the map keep adding to their
  // queues.
  if (held_.size() >= kMaxHeldPeers && !held_.contains(message.from)) {
    for (auto it = held_.begin(); it != held_.end();) {
      auto& q = it->second;
      std::erase_if(q, [&](const HeldSignal& h) { return h.at_ms < at_ms - kHoldMs; });
      it = q.empty() ? held_.erase(it) : std::next(it);
    }
    // Every remaining peer has a fresh signal, so the newcomer's is dropped rather than one of
    // theirs.
    if (held_.size() >= kMaxHeldPeers) return;
  }
  auto& q = held_[message.from];
  q.push_back(HeldSignal{std::move(message), at_ms});
  // Trims from the oldest end: a 65th signal pushes out the first. Age is measured against the
  // signal just added.
  while (!q.empty() && (q.size() > kMaxHeldPerPeer || q.front().at_ms < at_ms - kHoldMs))
    q.pop_front();
}

}  // namespace quindrel::calls::router
