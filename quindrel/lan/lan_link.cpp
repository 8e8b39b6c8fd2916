/*
 * Keeps one registered link per peer on the LAN and offers it to the road table. Links come from
 * open(), which dials a nearby peer, and from the listener thread started by arm(), which answers
 * calls on the port. Both end in adopt(), which settles which link stays and starts a detached
 * watch() thread for the call. That thread passes texts to the hooks and hangs up once the link is
 * stopped, ended or idle. state_mu_ guards the shared tables, and a link's stop flag is how other
 * threads ask its watcher to end.
 */
#include "quindrel/lan/lan_link.h"

#include <chrono>
#include <utility>

#include "quindrel/lan/code.h"

namespace quindrel::lan {

namespace {

using CallState = nq::call::State;
using Flag = std::shared_ptr<std::atomic<bool>>;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace

std::shared_ptr<LanLink> LanLink::make(Identity identity, std::shared_ptr<Roads> roads,
                                       Hooks hooks) {
  return on_port(std::move(identity), std::move(roads), std::move(hooks), kDataPort);
}

std::shared_ptr<LanLink> LanLink::on_port(Identity identity, std::shared_ptr<Roads> roads,
                                          Hooks hooks, uint16_t port,
                                          const nq::util::Clock& clock) {
  // Owned by a shared_ptr from the start, because adopt() and arm() ask the object for shared and
  // weak pointers to itself.
  return std::shared_ptr<LanLink>(
      new LanLink(std::move(identity), std::move(roads), std::move(hooks), port, clock));
}

LanLink::LanLink(Identity identity, std::shared_ptr<Roads> roads, Hooks hooks, uint16_t port,
                 const nq::util::Clock& clock)
    : identity_(std::move(identity)),
      roads_(std::move(roads)),
      hooks_(std::move(hooks)),
      port_(port),
      clock_(&clock) {
  // The identity is shared and has its own mutex. The code is worked out once here, so adopt() can
  // compare codes without taking that lock.
  std::lock_guard lock(identity_->mu);
  own_code_ = code_of(identity_->identity.fingerprint());
}

LanLink::~LanLink() {
  // The listener holds us, so it is gone by now unless it is this very thread.
  std::optional<Listener> l;
  {
    std::lock_guard lock(listener_mu_);
    l = std::exchange(listener_, std::nullopt);
  }
  if (l) {
    l->stop->store(true);
    if (l->thread.joinable()) {
      if (l->thread.get_id() == std::this_thread::get_id())
        l->thread.detach();
      else
        l->thread.join();
    }
  }
}

Fingerprint LanLink::own_fingerprint(LanLink& lan) {
  std::lock_guard lock(lan.identity_->mu);
  return lan.identity_->identity.fingerprint();
}

uint64_t LanLink::now_ms() const {
  const int64_t ms = clock_->wall_ms();
  // A time before the epoch becomes 0, as a negative value would turn into a huge unsigned one.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Returns only a link that is usable now. One that was told to stop, or whose call has ended,
// stays in the map until its watcher erases it and counts as absent here.
CallPtr LanLink::session(const Fingerprint& peer) {
  const std::string code = code_of(peer);
  std::lock_guard lock(state_mu_);
  auto it = state_.links.find(code);
  if (it == state_.links.end() || it->second.stop->load()) return nullptr;
  if (it->second.call->call().state() != CallState::Active) return nullptr;
  return it->second.call;
}

void LanLink::failed(const std::string& code) {
  const uint64_t now = now_ms();
  std::lock_guard lock(state_mu_);
  // A newer failure overwrites the older time, so the period in which open() refuses to dial
  // starts again.
  state_.failures[code] = now;
}

size_t LanLink::link_count() {
  std::lock_guard lock(state_mu_);
  return state_.links.size();
}

bool LanLink::dialing(const Fingerprint& peer) {
  const std::string code = code_of(peer);
  std::lock_guard lock(state_mu_);
  return state_.dialing.contains(code);
}

std::optional<uint64_t> LanLink::watched_at(const Fingerprint& peer) {
  const std::string code = code_of(peer);
  std::lock_guard lock(state_mu_);
  auto it = state_.links.find(code);
  if (it == state_.links.end()) return std::nullopt;
  // The time of the watcher's last full pass, or 0 before the first one is finished.
  return it->second.watched->load();
}

std::optional<bool> LanLink::dialed_link(const Fingerprint& peer) {
  const std::string code = code_of(peer);
  std::lock_guard lock(state_mu_);
  auto it = state_.links.find(code);
  if (it == state_.links.end()) return std::nullopt;
  // True when this side dialed, false when the peer did; no value means there is no link.
  return it->second.outbound;
}

void LanLink::set_nearby(std::vector<nq::discovery::Peer> peers) {
  std::lock_guard lock(state_mu_);
  state_.nearby = std::move(peers);
}

// Checks and registers the dial under state_mu_, dials without that lock so that other peers'
// links are not held up, then unregisters. Null means a check refused the dial or no usable link
// came of it.
CallPtr LanLink::open(const Fingerprint& peer, bool skip) {
  if (auto call = session(peer)) return call;
  const std::string code = code_of(peer);
  nq::discovery::Peer target;
  // Taken with the dial's registration, so whoever sees the dial running sees its deadline.
  std::optional<nq::util::Deadline> deadline;
  {
    std::lock_guard lock(state_mu_);
    const nq::discovery::Peer* found = nullptr;
    for (const auto& p : state_.nearby)
      if (p.fingerprint == peer) {
        found = &p;
        break;
      }
    if (!found) return nullptr;
    target = *found;
    // A link found here is ending, or arrived after session() looked. No second one is dialed
    // until its watcher has erased it.
    if (target.data_port == 0 || state_.links.contains(code) || skip ||
        state_.dialing.contains(code))
      return nullptr;
    if (auto f = state_.failures.find(code); f != state_.failures.end()) {
      const uint64_t now = now_ms();
      // If the clock was set back the age is 0, so the failure still counts as recent instead of
      // wrapping to a huge age.
      const uint64_t age = now > f->second ? now - f->second : 0;
      if (age <= static_cast<uint64_t>(kFailureMemoryMs)) return nullptr;
    }
    if (!hooks_.accept || !hooks_.accept(peer)) return nullptr;
    deadline = nq::util::Deadline::in(std::chrono::milliseconds(kDialDeadlineMs), *clock_);
    state_.dialing.insert(code);
  }

  CallPtr result;
  std::optional<nq::call::Call> dialed;
  {
    std::lock_guard lock(identity_->mu);
    auto call = nq::call::Call::dial(identity_->identity,
                                     target.host() + ":" + std::to_string(target.data_port), 0,
                                     target.fingerprint);
    if (call) dialed.emplace(std::move(*call));
  }
  if (!dialed) {
    failed(code);
  } else {
    dialed->start();
    bool active = false;
    for (;;) {
      const CallState s = dialed->state();
      if (s == CallState::Active) {
        active = true;
        break;
      }
      // The state is tested before the deadline, so a call that has become active by the last poll
      // is kept even if the time is up.
      if (s == CallState::Ended || s == CallState::Failed || deadline->passed()) break;
      pause_ms(kDialPollMs);
    }
    if (active) {
      auto shared = std::make_shared<CallRoad>(std::move(*dialed));
      adopt(peer, shared, true);
      // Asks the map instead of returning `shared`: when dials cross, adopt() may have kept the
      // peer's call, and the caller should get that one.
      result = session(peer);
    } else {
      dialed->hangup();
      failed(code);
      dialed.reset();
    }
  }
  std::lock_guard lock(state_mu_);
  // Erased only after adopt(), so a concurrent open() meets the running dial or the link it
  // produced and does not dial again in between.
  state_.dialing.erase(code);
  return result;
}

// Makes a connected call the peer's link, or marks it to be hung up if it loses to an existing
// one. A watcher takes over the call in both cases, and the returned flag turns true once that
// watcher has hung it up.
std::shared_ptr<std::atomic<bool>> LanLink::adopt(const Fingerprint& peer, CallPtr call,
                                                  bool outbound) {
  const std::string code = code_of(peer);
  Flag stop = new_flag();
  auto watched = std::make_shared<std::atomic<uint64_t>>(0);
  bool registered = false;
  Link replaced;
  {
    std::lock_guard lock(state_mu_);
    auto it = state_.links.find(code);
    bool wins = true;
    if (it != state_.links.end() && !it->second.stop->load() &&
        it->second.call->call().state() == CallState::Active && it->second.outbound != outbound) {
      // Crossing dials: both machines keep the link the peer with the smaller code dialed.
      const bool own_not_smaller = own_code_ >= code;
      // With own code A and peer code B, own_not_smaller is false, so an outbound call wins and an
      // inbound one loses. On the peer it is true and the outcome is reversed: both keep the call
      // A dialed. Links of the same direction skip this rule, and the newer one wins.
      if (own_not_smaller == outbound) wins = false;
    }
    if (wins) {
      if (it != state_.links.end()) {
        replaced = std::move(it->second);
        replaced.stop->store(true);
      }
      state_.links[code] = Link{call, stop, outbound, watched};
      registered = true;
    } else {
      // The losing call still gets a watcher, which skips its loop, hands on texts that have
      // already arrived and hangs up.
      stop->store(true);
    }
  }
  replaced = {};
  Flag done = new_flag();
  if (registered) roads_->set_link(peer.hex(), call);
  // The captured shared_ptr keeps this object alive for as long as the detached thread uses it.
  std::thread([self = shared_from_this(), peer, link = Link{call, stop, outbound, watched}, done] {
    self->watch(peer, link, done);
  }).detach();
  if (registered && hooks_.linked) hooks_.linked(peer);
  return done;
}

// Takes at most kTextBatch waiting texts; an empty result means none were waiting, which is how
// hand_on() knows when to finish.
std::vector<std::string> LanLink::drain(CallRoad& call) {
  std::vector<std::string> batch;
  while (batch.size() < kTextBatch) {
    auto text = call.next_text();
    if (!text) break;
    batch.push_back(std::move(*text));
  }
  return batch;
}

void LanLink::watch(Fingerprint peer, Link link, Flag done) {
  const CallPtr& call = link.call;
  const std::string code = code_of(peer);
  const std::string key = peer.hex();
  const auto started = clock_->now();
  const uint64_t start_ms = now_ms();
  uint64_t last_packet = start_ms;
  uint64_t previous_pass = start_ms;
  uint32_t last_received = 0;
  size_t total = 0;
  enum class End { Stopped, CallEnded, Idle } reason = End::Stopped;

  auto hand_on = [&] {
    size_t n = 0;
    for (auto batch = drain(*call); !batch.empty(); batch = drain(*call)) {
      n += batch.size();
      if (hooks_.texts) hooks_.texts(peer, std::move(batch));
    }
    return n;
  };

  while (!link.stop->load()) {
    total += hand_on();
    const uint64_t now = now_ms();
    const uint32_t received = call->call().counters().received;
    // A packet first counted now came after the previous pass: it is dated to that pass,
    // so the link's idle time follows the clock, whenever this thread gets to run.
    if (received != last_received) last_packet = previous_pass;
    if (call->call().state() != CallState::Active) {
      reason = End::CallEnded;
      break;
    }
    // Idle time counts from the latest of the link's start, the last packet received and the last
    // text sent, so traffic in either direction keeps the link open.
    uint64_t last = std::max(start_ms, last_packet);
    if (auto sent = roads_->last_sent(key)) last = std::max(last, *sent);
    // Ends the link as soon as the idle time reaches kIdleLimitMs; testing now > last first keeps
    // the unsigned difference from wrapping.
    if (now > last && now - last > static_cast<uint64_t>(kIdleLimitMs - 1)) {
      reason = End::Idle;
      break;
    }
    link.watched->store(now);
    previous_pass = now;
    pause_ms(kWatchPeriodMs);
    last_received = received;
  }

  {
    std::lock_guard lock(state_mu_);
    auto it = state_.links.find(code);
    // Erases the entry only if it still belongs to this call: adopt() may have put a newer link
    // under the same code.
    if (it != state_.links.end() && it->second.call == call) state_.links.erase(it);
  }
  roads_->clear_link(key, call);
  // Texts may have arrived since the last pass, so they are collected after the link has left both
  // tables and before the hang-up.
  const size_t late = hand_on();
  call->call().hangup();
  done->store(true);
  const auto lived = clock_->now() - started;
  // A dialed call that the other side ends early without one text counts as a failed dial. That is
  // what a peer sees whose call listen() refuses after the handshake, and remembering it stops
  // open() from redialing at once.
  if (reason == End::CallEnded && link.outbound && total == 0 && late == 0 &&
      lived <= std::chrono::milliseconds(kEarlyEndMs - 1))
    failed(code);
}

void LanLink::set_listening(bool on) {
  const bool was = listening_flag_.exchange(on);
  if (was != on && hooks_.listening_changed) hooks_.listening_changed(on);
}

// Answers one call at a time until told to stop. If answering fails it reports not listening and
// waits longer after each failure in a row, in short steps so that a stop is noticed soon.
void LanLink::listen(Flag stop) {
  uint32_t failures = 0;
  while (!stop->load()) {
    std::optional<nq::call::Call> answered;
    {
      std::lock_guard lock(identity_->mu);
      auto call = nq::call::Call::answer_ex(identity_->identity, port_, kHelloWaitMs);
      if (call) answered.emplace(std::move(*call));
    }
    if (!answered) {
      set_listening(false);
      const auto wait = std::chrono::milliseconds(relisten_delay_ms(failures));
      // Real time: a back-off is the port's, not the clock's under test.
      const auto until = nq::util::Deadline::in(wait);
      while (!stop->load() && !until.passed()) pause_ms(kBackOffStepMs);
      ++failures;
      continue;
    }
    set_listening(true);
    answered->start();
    for (;;) {
      const CallState s = answered->state();
      // These three states mean the handshake is still under way; any other one settles whether
      // there is a call to adopt.
      if (s != CallState::Idle && s != CallState::Connecting && s != CallState::Handshaking) break;
      if (stop->load()) {
        answered->hangup();
        answered.reset();
        set_listening(false);
        return;
      }
      pause_ms(kDialPollMs);
    }
    // An answered call proves that the port works, so the back-off starts over even if the
    // handshake then failed.
    failures = 0;
    if (answered->state() != CallState::Active) continue;
    const auto peer = answered->peer();
    if (!peer) continue;
    if (!hooks_.accept || !hooks_.accept(*peer)) {
      answered->hangup();
      continue;
    }
    auto done = adopt(*peer, std::make_shared<CallRoad>(std::move(*answered)), false);
    // The link holds the LAN port: one inbound link at a time.
    while (!done->load() && !stop->load()) pause_ms(kInboundWaitMs);
  }
  set_listening(false);
}

// Does nothing while a listener is running. One that has finished or was told to stop is joined
// before its successor starts, so two never compete for the port.
void LanLink::arm() {
  std::lock_guard lock(listener_mu_);
  if (listener_ && !listener_->stop->load() && !listener_->finished->load()) return;
  if (listener_) {
    listener_->stop->store(true);
    if (listener_->thread.joinable()) listener_->thread.join();
    listener_.reset();
  }
  Flag stop = new_flag();
  Flag finished = new_flag();
  // The thread holds a weak pointer: dropping the last owner must not wait on itself.
  std::thread thread([weak = weak_from_this(), stop, finished] {
    if (auto self = weak.lock()) {
      // An exception leaving a thread function would end the process; here it ends only the
      // listener, and a later arm() can start another.
      try {
        self->listen(stop);
      } catch (...) {
        self->set_listening(false);
      }
    }
    finished->store(true);
  });
  listener_ = Listener{stop, std::move(thread), finished};
}

// Joins the listener first, so it cannot adopt another inbound call after the links are marked.
// The links are only told to stop: their watchers hang up and erase them later, so link_count()
// may still be above zero on return.
void LanLink::close_all() {
  {
    std::lock_guard lock(listener_mu_);
    if (listener_) {
      listener_->stop->store(true);
      if (listener_->thread.joinable()) listener_->thread.join();
      listener_.reset();
    }
  }
  std::lock_guard lock(state_mu_);
  for (auto& [code, link] : state_.links) link.stop->store(true);
}

}  // namespace quindrel::lan
