// Local-network calls: dialled and answered directly on the fixed port, with no server.
#include <utility>

#include "quindrel/calls/service/calls.h"
#include "quindrel/calls/service/guard.h"
#include "quindrel/chat/envelope/envelope.h"

namespace quindrel::calls::service {

using negotiation::CallFailure;
using K = CallFailure::Kind;

namespace {

// The two views from which a dial or a wait may start; any other view is refused as InACall.
bool idle_or_ended(const CallView& v) { return v.is<CallView::Idle>() || v.is<CallView::Ended>(); }

// What a blocking LAN job hands back to its task.
struct Reached {
  std::optional<nq::call::Call> call;
  bool made = false;  // the native call could be made
};

}  // namespace

// Blocks the worker thread, polling the call until it is up, over, cancelled or out of time. On a
// cancel or timeout it hangs the call up itself; an Active call is left running for the caller to
// take over.
Calls::Handshake Calls::handshaken(nq::call::Call& call, const Cancel& cancel,
                                   std::chrono::milliseconds limit, runtime::Timers& timers,
                                   std::stop_token stop) {
  const auto deadline = timers.clock().now() + limit;
  for (;;) {
    // Read before the cancel and the deadline, so a call that is Active by the last poll counts as
    // Up even if a cancel has come in or time has run out.
    const auto state = call.state();
    if (state == nq::call::State::Active) return Handshake::Up;
    if (state == nq::call::State::Ended || state == nq::call::State::Failed)
      return Handshake::Failed;
    if (cancel.requested() || stop.stop_requested()) {
      call.hangup();
      return Handshake::Cancelled;
    }
    if (timers.clock().now() >= deadline) {
      call.hangup();
      return Handshake::Failed;
    }
    timers.sleep_blocking(kHandshakePoll, stop);
  }
}

// Success means only that the dial has begun: the outcome comes later from nearby_task through
// connected or failed. The person is checked before the state, so a blocked peer is refused as
// Blocked even during a call.
std::expected<void, DialRefused> Calls::dial_nearby(std::string_view key,
                                                    std::string_view address) {
  auto fp = nq::identity::Fingerprint::from_hex(key);
  if (!fp) return std::unexpected(DialRefused::NoSuchPerson);
  const std::string hex = fp->hex();
  if (parts_.session->is_blocked(hex)) return std::unexpected(DialRefused::Blocked);
  if (!parts_.session->name_of(hex)) return std::unexpected(DialRefused::NotAContact);

  std::shared_ptr<Cancel> old_cancel;
  auto g = lock();
  if (!idle_or_ended((*g).view)) return std::unexpected(DialRefused::InACall);
  // The number marks this attempt and travels with its task, so that a late result can be told
  // from the current attempt.
  const uint64_t generation = ++g->generation;
  auto cancel = std::make_shared<Cancel>();
  old_cancel = std::exchange(g->cancel, cancel);
  g->dialler = true;
  show(g, CallView::Calling{hex, negotiation::Progress::Calling});
  g.unlock();
  // The task gets a weak reference, so a running dial does not keep the service alive.
  rt_.spawn(nearby_task(weak_from_this(), generation, std::move(cancel), hex, *fp,
                        std::string(address)))
      .detach();
  return {};
}

asio::awaitable<void> Calls::nearby_task(std::weak_ptr<Calls> weak, uint64_t generation,
                                         std::shared_ptr<Cancel> cancel, std::string key,
                                         nq::identity::Fingerprint peer, std::string address) {
  runtime::Runtime* rt = nullptr;
  std::shared_ptr<session::SharedIdentity> identity;
  if (auto self = weak.lock()) {
    rt = &self->rt_;
    identity = self->parts_.identity;
  }
  if (!rt) co_return;
  // The job captures plain pointers to this frame's variables and to objects it shares; they hold
  // because the frame stays suspended until the job has returned.
  session::SharedIdentity* id = identity.get();
  Cancel* c = cancel.get();
  const std::string* to = &address;
  const nq::identity::Fingerprint* expected = &peer;
  runtime::Timers* timers = &rt->timers();
  Handshake outcome = Handshake::Failed;
  Handshake* out = &outcome;
  Reached reached = co_await rt->long_job([id, c, to, expected, timers, out](std::stop_token stop) {
    Reached r;
    {
      // Held only while the native call is made, not through the handshake, so others can use the
      // identity during the long wait.
      std::lock_guard lock(id->mu);
      auto made = nq::call::Call::dial(id->identity, *to, kLanPort, *expected);
      if (!made) return r;
      r.call.emplace(std::move(*made));
    }
    r.made = true;
    r.call->start();
    *out = handshaken(*r.call, *c, kLanDialLimit, *timers, stop);
    return r;
  });
  auto self = weak.lock();
  if (!self) co_return;
  if (!reached.made || outcome == Handshake::Failed) {
    // Destroyed here, with no state lock held and before the failure is reported, as its hang-up
    // may wait for the call's thread.
    reached.call.reset();
    self->failed(generation, key, CallFailure{K::NoConnection, {}});
  } else if (outcome == Handshake::Cancelled) {
    reached.call.reset();
    self->failed(generation, key, CallFailure{K::Canceled, {}});
  } else {
    self->connected(generation, Connected{chat::envelope::new_id(), std::string(kLanRoute),
                                          std::move(reached.call), peer});
  }
}

// There is no caller to check yet, so only the state can refuse; wait_task judges the caller after
// the handshake.
std::expected<void, DialRefused> Calls::wait_for_call() {
  std::shared_ptr<Cancel> old_cancel;
  auto g = lock();
  if (!idle_or_ended((*g).view)) return std::unexpected(DialRefused::InACall);
  const uint64_t generation = ++g->generation;
  auto cancel = std::make_shared<Cancel>();
  old_cancel = std::exchange(g->cancel, cancel);
  g->dialler = false;
  show(g, CallView::Waiting{});
  g.unlock();
  rt_.spawn(wait_task(weak_from_this(), generation, std::move(cancel))).detach();
  return {};
}

// Answers where nearby_task dials, and ends quietly: a wait without a welcome caller goes back to
// Idle through stop_waiting, with no call to failed.
asio::awaitable<void> Calls::wait_task(std::weak_ptr<Calls> weak, uint64_t generation,
                                       std::shared_ptr<Cancel> cancel) {
  runtime::Runtime* rt = nullptr;
  std::shared_ptr<session::SharedIdentity> identity;
  if (auto self = weak.lock()) {
    rt = &self->rt_;
    identity = self->parts_.identity;
  }
  if (!rt) co_return;
  session::SharedIdentity* id = identity.get();
  Cancel* c = cancel.get();
  runtime::Timers* timers = &rt->timers();
  Handshake outcome = Handshake::Failed;
  Handshake* out = &outcome;
  Reached reached = co_await rt->long_job([id, c, timers, out](std::stop_token stop) {
    Reached r;
    {
      std::lock_guard lock(id->mu);
      auto made = nq::call::Call::answer(id->identity, kLanPort);
      if (!made) return r;
      r.call.emplace(std::move(*made));
    }
    r.made = true;
    r.call->start();
    *out = handshaken(*r.call, *c, kLanWait, *timers, stop);
    return r;
  });
  auto self = weak.lock();
  if (!self) co_return;
  const auto peer = reached.call ? reached.call->peer() : std::nullopt;
  // Only a contact gets straight into a live call: waiting rings nothing, so a stranger
  // would be talking to an open microphone. Whoever else calls is hung up like a blocked
  // peer.
  const bool welcome = outcome == Handshake::Up && peer &&
                       !self->parts_.session->is_blocked(peer->hex()) &&
                       self->parts_.session->name_of(peer->hex()).has_value();
  // Also taken after a failure, timeout or cancel, where there may be no call at all; past this
  // block the peer is known to be set.
  if (!welcome) {
    if (reached.call) reached.call->hangup();
    reached.call.reset();
    self->stop_waiting(generation);
    co_return;
  }
  self->connected(generation, Connected{chat::envelope::new_id(), std::string(kLanRoute),
                                        std::move(reached.call), *peer});
}

// Ends the wait only if it is still the current one. If wait 5 was cancelled and dial 6 has begun,
// the late end of wait 5 finds generation 6 and changes nothing.
void Calls::stop_waiting(uint64_t generation) {
  std::shared_ptr<Cancel> old_cancel;
  auto g = lock();
  if (g->generation != generation || !g->view.is<CallView::Waiting>()) return;
  old_cancel = std::exchange(g->cancel, nullptr);
  show(g, CallView::Idle{});
}

}  // namespace quindrel::calls::service
