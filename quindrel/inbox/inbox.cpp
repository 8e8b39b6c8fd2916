#include "quindrel/inbox/inbox.h"

#include <asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "quindrel/chat/receive/verified.h"

namespace quindrel::inbox {

using rendezvous::Envelope;

std::optional<signal::SignalMessage> open(const nq::identity::Identity& identity,
                                          const Envelope& envelope) {
  auto text = identity.open_sealed(envelope.payload);
  if (!text) return std::nullopt;
  return signal::SignalMessage::decode(*text);
}

asio::awaitable<void> Wake::wait() { co_await ch_.async_receive(asio::use_awaitable); }

Shared::Shared(runtime::Runtime& rt_, std::shared_ptr<session::SharedIdentity> identity_,
               std::shared_ptr<endpoints::Endpoints> endpoints_,
               std::shared_ptr<clients::Clients> clients_, Blocked blocked_, Sender sender_,
               GateLimits limits, Known known)
    : rt(rt_),
      blocked(std::move(blocked_)),
      identity(std::move(identity_)),
      endpoints(std::move(endpoints_)),
      clients(std::move(clients_)),
      sender(std::move(sender_)),
      started(rt_.clock().now()),
      gate(limits, std::move(known)),
      queued(rt_.executor()) {}

Outcome Shared::dispatch(Envelope envelope) {
  const auto elapsed = rt.clock().now() - started;
  const uint64_t now_ms =
      elapsed.count() > 0
          ? static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
          : 0;
  // Refused for good: off the journal at once.
  const uint64_t local = envelope.local;
  auto refused = [&](Outcome o) {
    if (journal) journal->settle(local);
    return o;
  };
  {
    auto guard = lock(seen_mu);
    if (!seen.first_sighting(envelope.id, envelope.payload, now_ms)) {
      ++duplicate_;
      return refused(Outcome::Duplicate);
    }
  }
  const auto message = open(identity->identity, envelope);
  if (!message) {
    ++unreadable_;
    return refused(Outcome::Unreadable);
  }
  // The block check is only as good as the sender's name: a "from" that is no fingerprint,
  // or a key that is not the key of "from", is refused rather than passed on unchecked.
  auto from = nq::identity::Fingerprint::parse(message->from);
  if (!from) {
    ++bad_sender_;
    return refused(Outcome::BadSender);
  }
  if (message->key) {
    auto of_key = nq::identity::Fingerprint::of_public_key(*message->key);
    if (!of_key || !(*of_key == *from)) {
      ++bad_sender_;
      return refused(Outcome::BadSender);
    }
  }
  if (blocked && blocked(from->hex())) {
    ++blocked_;
    return refused(Outcome::Blocked);
  }
  // A call signal that does not prove its sender never reaches the router: anyone can copy
  // a contact's link and key from the directory, only the contact holds its private key.
  if (message->type != signal::SignalType::Chat) {
    bool ok = false;
    {
      auto guard = lock(identity->mu);
      ok = chat::receive::proven(identity->identity, *message);
    }
    if (!ok) {
      ++unproven_;
      return refused(Outcome::Unproven);
    }
  }
  // Gone receivers leave the item in the journal for the next run.
  if (!sender.send(Incoming{std::move(*message), std::move(envelope.server), std::move(envelope.id),
                            envelope.age_ms, Ticket{journal, local}})) {
    ++receiver_gone_;
    return Outcome::ReceiverGone;
  }
  ++delivered_;
  return Outcome::Delivered;
}

void Shared::open_due() {
  while (auto e = gate.next(rt.clock().now())) {
    const std::string server = e->server, from = e->from;
    const Outcome o = dispatch(std::move(*e));
    // A box that opens but names no valid sender, a blocked one, or a call signal that does
    // not prove its sender, costs what one that does not open costs.
    const bool failed = o == Outcome::Unreadable || o == Outcome::BadSender ||
                        o == Outcome::Blocked || o == Outcome::Unproven;
    gate.opened(server, from,
                failed                    ? Opened::No
                : o == Outcome::Duplicate ? Opened::NotTried
                                          : Opened::Yes,
                rt.clock().now());
  }
}

bool Shared::keep(std::vector<Envelope>& envelopes) {
  if (!journal || envelopes.empty()) return true;
  return journal->add(envelopes).has_value();
}

bool Shared::may_fetch() {
  {
    auto guard = lock(unkept_mu_);
    if (!unkept_.empty()) {
      if (!keep(unkept_)) return false;
      overflowed_ += gate.queue(std::exchange(unkept_, {}));
      open_due();
    }
  }
  if (gate.waiting() > 0) queued.notify();
  return !store_blocked.load();
}

void Shared::queue_left() {
  if (!journal) return;
  std::vector<Envelope> left;
  for (auto& item : journal->take_left()) left.push_back(std::move(item.envelope));
  overflowed_ += gate.queue(std::move(left));
}

asio::awaitable<void> Shared::dispatch_all(std::vector<Envelope> envelopes) {
  if (envelopes.empty()) co_return;
  // On disk before anything else happens to them; what the journal refuses waits in memory,
  // and nothing new is fetched, until it takes them. The contact check may wait on the
  // session's lock: off the executor, with the opens.
  auto* queued_now = &envelopes;
  co_await rt.blocking([this, queued_now] {
    if (!keep(*queued_now)) {
      auto guard = lock(unkept_mu_);
      for (auto& e : *queued_now) unkept_.push_back(std::move(e));
      return 0;
    }
    overflowed_ += gate.queue(std::move(*queued_now));
    open_due();
    return 0;
  });
  if (gate.waiting() > 0) queued.notify();
}

std::shared_ptr<rendezvous::Rendezvous> Shared::client(const fleet::Endpoint& endpoint) {
  return clients ? clients->get(endpoint) : nullptr;
}

asio::awaitable<void> Shared::refresh_fleet() {
  co_await rt.blocking([this] {
    if (!endpoints->refresh_due()) return 0;
    rendezvous::Request request;
    request.op = "fleet";
    request.accept_json = false;
    for (const auto& e : endpoints->all()) {
      auto c = client(e);
      if (!c) continue;
      auto text = c->perform(request, stop.get_token());
      if (!text) continue;
      // A refused list postpones the next refresh as an adopted one does.
      (void)endpoints->adopt(*text);
      endpoints->fetched();
      break;
    }
    return 0;
  });
}

Counts Shared::counts() const {
  return Counts{delivered_.load(),     duplicate_.load(),  unreadable_.load(),
                bad_sender_.load(),    blocked_.load(),    receiver_gone_.load(),
                overflowed_.load(),    gate.waiting(),     unproven_.load()};
}

namespace {

// Signs under the identity's lock, then sends with the lock released; a long job, since a
// wait is held open for up to the server's limit. The task's cancellation (the runtime's
// shutdown with the inbox still held) stops the inbox's calls, so it never waits that out.
// The functors own nothing (see Runtime::blocking).
template <class Sign, class Send>
auto signed_call(Shared& s, Sign sign, Send send) {
  return s.rt.long_job([&s, sign, send](std::stop_token cancelled)
                           -> decltype(send(std::declval<rendezvous::Request&>())) {
    std::stop_callback forward(cancelled, [&s] { s.stop.request_stop(); });
    std::optional<rendezvous::Request> request;
    {
      auto guard = lock(s.identity->mu);
      auto r = sign(s.identity->identity);
      if (!r) return std::unexpected(r.error());
      request = std::move(*r);
    }
    return send(*request);
  });
}

}  // namespace

asio::awaitable<void> register_everywhere(Shared& s) {
  Duration pause = kFirstBackoff;
  for (int attempt = 1;; ++attempt) {
    bool accepted = false;
    for (const auto& e : s.endpoints->all()) {
      auto c = s.client(e);
      if (!c) continue;
      auto call = signed_call(
          s, [c = c.get()](const nq::identity::Identity& id) { return c->sign_register(id); },
          [c = c.get(), &s](const rendezvous::Request& r) {
            return c->registered(r, s.stop.get_token());
          });
      auto done = co_await std::move(call);
      if (done) {
        s.endpoints->succeeded(e.url);
        accepted = true;
      } else {
        s.endpoints->failed(e.url);
      }
    }
    if (accepted || attempt == kRegistrationAttempts) co_return;
    co_await s.rt.sleep(pause);
    pause = std::min(pause * 2, kBackoffCap);
  }
}

asio::awaitable<void> stay_registered(std::shared_ptr<Shared> shared, std::shared_ptr<Wake> wake,
                                      Timings timings) {
  for (;;) {
    co_await register_everywhere(*shared);
    co_await shared->rt.timeout(timings.registration_period, wake->wait());
  }
}

namespace {

// A refusal that says the server does not know us (its memory went with a restart).
bool unknown_here(const rendezvous::Error& e) {
  return e.kind == rendezvous::Failure::Status &&
         (e.status == 401 || e.status == 403 || e.status == 404);
}

// Whether the store can take more; false after a pause spent waiting for it.
asio::awaitable<bool> ready_to_fetch(Shared& s, const Timings& timings) {
  if (co_await s.rt.blocking([&s] { return s.may_fetch(); })) co_return true;
  co_await s.rt.sleep(timings.failure_pause);
  co_return false;
}

asio::awaitable<bool> register_on(Shared& s, const std::shared_ptr<rendezvous::Rendezvous>& c) {
  auto again = co_await signed_call(
      s, [c = c.get()](const nq::identity::Identity& id) { return c->sign_register(id); },
      [c = c.get(), &s](const rendezvous::Request& r) {
        return c->registered(r, s.stop.get_token());
      });
  co_return again.has_value();
}

}  // namespace

asio::awaitable<void> long_poll(std::shared_ptr<Shared> shared, Timings timings) {
  Shared& s = *shared;
  // A server that answers every wait at once must not cause a storm of requests.
  rendezvous::WaitGap gap(s.rt.clock());
  // Set after a refusal made us register: the next wait goes at once, and a second refusal
  // in a row counts as a failure.
  bool registered_again = false;
  // What the journal held from the last run goes before anything new is fetched.
  co_await s.rt.blocking([&s] {
    s.open_due();
    return 0;
  });
  for (;;) {
    if (!co_await ready_to_fetch(s, timings)) continue;
    auto current = s.endpoints->current();
    if (!current) {
      co_await s.rt.sleep(timings.failure_pause);
      continue;
    }
    auto c = s.client(*current);
    if (!c) {
      s.endpoints->failed(current->url);
      co_await s.rt.sleep(timings.failure_pause);
      continue;
    }
    if (const auto p = gap.pause(); p.count() > 0 && !registered_again) co_await s.rt.sleep(p);
    gap.started();
    auto call = signed_call(
        s, [c = c.get()](const nq::identity::Identity& id) { return c->sign_wait(id); },
        [c = c.get(), &s](const rendezvous::Request& r) {
          return c->envelopes(r, s.stop.get_token());
        });
    auto got = co_await std::move(call);
    // Not known there (the wait overtook the first registration, or the server restarted
    // with its memory gone): register again on it at once rather than at the next pass.
    if (!got && unknown_here(got.error()) && !registered_again && co_await register_on(s, c)) {
      registered_again = true;
      continue;
    }
    registered_again = false;
    if (!got) {
      s.endpoints->failed(current->url);
      co_await s.rt.sleep(timings.failure_pause);
      continue;
    }
    s.endpoints->succeeded(current->url);
    co_await s.dispatch_all(std::move(*got));
    co_await s.refresh_fleet();
  }
}

asio::awaitable<void> sweep(std::shared_ptr<Shared> shared, Timings timings) {
  Shared& s = *shared;
  for (;;) {
    co_await s.rt.sleep(timings.sweep_period);
    if (!co_await s.rt.blocking([&s] { return s.may_fetch(); })) continue;
    const auto current = s.endpoints->current();
    for (const auto& e : s.endpoints->all()) {
      if (current && e.url == current->url) continue;
      auto c = s.client(e);
      if (!c) continue;
      auto call = signed_call(
          s, [c = c.get()](const nq::identity::Identity& id) { return c->sign_collect(id); },
          [c = c.get(), &s](const rendezvous::Request& r) {
            return c->envelopes(r, s.stop.get_token());
          });
      auto got = co_await std::move(call);
      if (!got && unknown_here(got.error())) (void)co_await register_on(s, c);
      if (!got) {
        s.endpoints->failed(e.url);
        continue;
      }
      s.endpoints->succeeded(e.url);
      co_await s.dispatch_all(std::move(*got));
    }
  }
}

asio::awaitable<void> drain(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  for (;;) {
    const auto now = s.rt.clock().now();
    const auto due = s.gate.due(now);
    if (!due) {
      co_await s.queued.wait();
      continue;
    }
    // Envelopes queued meanwhile may come due sooner.
    if (*due > now) {
      const auto wait = std::chrono::ceil<runtime::Duration>(*due - now);
      const bool rung = co_await s.rt.timeout(wait, s.queued.wait());
      if (rung) continue;
    }
    co_await s.rt.blocking([&s] {
      s.open_due();
      return 0;
    });
  }
}

std::pair<std::shared_ptr<Inbox>, Receiver> Inbox::start(
    runtime::Runtime& rt, std::shared_ptr<session::SharedIdentity> identity,
    std::shared_ptr<endpoints::Endpoints> endpoints, std::shared_ptr<clients::Clients> clients,
    Blocked blocked, Timings timings, Known known, std::shared_ptr<Journal> journal) {
  auto [sender, receiver] = channel(rt.executor());
  auto shared = std::make_shared<Shared>(rt, std::move(identity), std::move(endpoints),
                                         std::move(clients), std::move(blocked), std::move(sender),
                                         GateLimits{}, std::move(known));
  // What a previous run fetched and did not settle is worked first.
  shared->journal = std::move(journal);
  shared->queue_left();
  auto wake = std::make_shared<Wake>(rt.executor());
  auto inbox = std::make_shared<Inbox>(shared, wake);
  inbox->registering_ = rt.spawn(stay_registered(shared, wake, timings));
  inbox->polling_ = rt.spawn(long_poll(shared, timings));
  inbox->sweeping_ = rt.spawn(sweep(shared, timings));
  inbox->draining_ = rt.spawn(drain(shared));
  return {std::move(inbox), std::move(receiver)};
}

Inbox::~Inbox() {
  shared_->stop.request_stop();
  registering_.cancel();
  polling_.cancel();
  sweeping_.cancel();
  draining_.cancel();
  registering_ = {};
  polling_ = {};
  sweeping_ = {};
  draining_ = {};
}

}  // namespace quindrel::inbox
