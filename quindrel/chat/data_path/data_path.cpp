/*
 * Sets up a direct call between two devices. The opening end registers a slot under the transfer
 * id, sends its ICE credentials and candidates, and sleeps until on_answer or on_decline fills
 * that slot from another thread. The answering end gathers and sends its own lines back, and then
 * both run the checks and build the authenticated call over the selected pair. The opener returns
 * that call, while the answerer keeps its thread and reads texts until the call ends.
 */
#include "quindrel/chat/data_path/data_path.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "quindrel/chat/envelope/envelope.h"

namespace quindrel::chat::data_path {
namespace env = envelope;

namespace {

constexpr size_t kBatch = 16;

bool ends(int state) { return state == 4 || state == 5; }

std::string offer_line(std::string_view id, std::string_view ufrag, std::string_view password,
                       const std::vector<std::string>& candidates) {
  return env::ChatEnvelope(
             env::DataOffer{std::string(id), std::string(ufrag), std::string(password), candidates})
      .encode();
}

}  // namespace

std::optional<nq::ice::Ice> agent(const std::vector<std::string>& configured, bool controlling) {
  auto ice = nq::ice::Ice::create();
  if (!ice) return std::nullopt;
  std::string list;
  for (const auto& s : stun_servers(configured)) {
    if (!list.empty()) list += '\n';
    list += s;
  }
  if (!ice->set_servers(list) || !ice->set_controlling(controlling)) return std::nullopt;
  return std::move(*ice);
}

std::optional<std::vector<std::string>> gather(nq::ice::Ice& ice, std::chrono::milliseconds limit) {
  if (!ice.gather(limit, [](const nq::ice::Gathered&) {})) return std::nullopt;
  auto kept = offerable(ice.candidates());
  if (kept.empty()) return std::nullopt;
  return fit_offer(std::move(kept), ice.local_ufrag(), ice.local_password());
}

void apply(nq::ice::Ice& ice, const Remote& remote) {
  (void)ice.set_remote_credentials(remote.ufrag, remote.password);
  size_t handed = 0;
  for (const auto& c : remote.candidates) {
    // Each one makes the agent send checks to an address the peer chose.
    if (handed == kMostCandidates) break;
    if (!keeps_candidate(c)) continue;
    ++handed;
    (void)ice.add_remote_candidate(c);
  }
}

Call established(Own own, const nq::ice::Ice& ice, bool controlling,
                 const nq::identity::Fingerprint& peer, runtime::Timers& timers,
                 const Timings& timings, std::stop_token stop) {
  // Outlives the locked block, so the identity's mutex is held only while the call is built and
  // not through the whole handshake.
  std::optional<nq::call::Call> made;
  {
    std::lock_guard lock(own.mu);
    auto c = nq::call::Call::over_ice(own.identity, ice, controlling, peer);
    if (!c) return nullptr;
    made.emplace(std::move(*c));
  }
  auto call = std::make_shared<roads::CallRoad>(std::move(*made));
  call->call().start();
  const auto until = timers.clock().now() + timings.handshake;
  for (;;) {
    // Read before the deadline is tested, so a call that became active during the last sleep is
    // still returned.
    const int state = call->state();
    if (state == roads::kActive) return call;
    if (ends(state)) return nullptr;
    const auto now = timers.clock().now();
    if (now >= until || stop.stop_requested()) break;
    const runtime::Duration poll = timings.handshake_poll;
    // Rounded up so that a remainder below one Duration tick does not become a zero sleep and a
    // busy loop. With 30 ms left and a 50 ms poll the sleep is 30 ms.
    const auto left = std::chrono::ceil<runtime::Duration>(until - now);
    const auto step = std::min(poll, left);
    if (!timers.sleep_blocking(step, stop)) break;
  }
  call->close();
  return nullptr;
}

// The one-shot channel between on_answer/on_decline and one waiting opener. Closed when the
// opener leaves, so a late answer is dropped.
struct DataPaths::Slot {
  std::mutex mu;
  bool closed = false;
  // Set once: a Remote, or none for a decline.
  std::optional<std::optional<Remote>> outcome;
  // A stop request is remembered, so an outcome put before the opener starts to wait still wakes
  // it.
  std::stop_source wake;

  void put(std::optional<Remote> r) {
    {
      std::lock_guard lock(mu);
      // The first outcome wins: a decline that follows an answer changes nothing.
      if (closed || outcome) return;
      outcome.emplace(std::move(r));
    }
    // Outside the lock, because request_stop runs registered callbacks on this thread and the
    // woken waiter takes mu at once.
    wake.request_stop();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    outcome.reset();
  }
  std::optional<Remote> take() {
    std::lock_guard lock(mu);
    if (!outcome) return std::nullopt;
    // A decline gives none, just as no outcome does. The outer optional stays set, so a later put
    // is still ignored.
    return std::move(*outcome);
  }
  bool has() {
    std::lock_guard lock(mu);
    return outcome.has_value();
  }
  // The answer, or none on a decline, a time-out or a stop.
  std::optional<Remote> wait(runtime::Timers& timers, runtime::TimePoint until,
                             std::stop_token stop) {
    // The sleep takes one token, so the caller's stop is passed on to it; if stop was already
    // requested this runs at once.
    std::stop_callback forward(stop, [this] { wake.request_stop(); });
    while (!has() && !stop.stop_requested())
      if (timers.sleep_blocking_until(until, wake.get_token())) break;
    return take();
  }
};

bool DataPaths::checks(nq::ice::Ice& ice, bool in_call, std::stop_token stop) {
  const auto until =
      timers_->clock().now() + (in_call ? timings_.checks_in_call : timings_.checks_otherwise);
  ++checking_;
  struct Done {
    std::atomic<size_t>& n;
    ~Done() { --n; }
  } done{checking_};
  while (!stop.stop_requested() && timers_->clock().now() < until) {
    // Slices follow the steady clock while the overall deadline follows timers_; with a manual
    // clock that stands still the deadline never comes.
    const auto slice_end = std::chrono::steady_clock::now() + timings_.check_slice;
    auto picked = ice.check(timings_.check_slice);
    if (picked && *picked) return true;
    // An agent that returns early (a fault) still gets no more than one run per slice.
    std::this_thread::sleep_until(slice_end);
  }
  return !stop.stop_requested() && ice.connected();
}

Call DataPaths::open(Own own, const nq::identity::Fingerprint& peer, const std::string& id,
                     bool in_call, const std::vector<std::string>& servers, const Send& send,
                     std::stop_token stop) {
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(waiting_mu_);
    // Registered before the offer is sent, because the answer can arrive on another thread before
    // send returns.
    waiting_[id] = slot;
  }
  // A lambda, so that each early return still passes through the clean-up below.
  Call out = [&]() -> Call {
    auto ice = agent(servers, true);
    if (!ice) return nullptr;
    auto lines = gather(*ice, timings_.gather);
    if (!lines) return nullptr;
    if (!send(offer_line(id, ice->local_ufrag(), ice->local_password(), *lines))) return nullptr;
    // Counted from after the send, so gathering does not eat into the peer's time to answer.
    const auto until =
        timers_->clock().now() + (in_call ? timings_.answer_in_call : timings_.answer_otherwise);
    auto remote = slot->wait(*timers_, until, stop);
    if (!remote) return nullptr;
    apply(*ice, *remote);
    if (!checks(*ice, in_call, stop)) return nullptr;
    return established(own, *ice, true, peer, *timers_, timings_, stop);
  }();
  {
    // A newer opener under the same id keeps its entry.
    std::lock_guard lock(waiting_mu_);
    auto it = waiting_.find(id);
    if (it != waiting_.end() && it->second == slot) waiting_.erase(it);
  }
  // on_answer may have copied the slot before the entry went; closing makes its put do nothing.
  slot->close();
  return out;
}

void DataPaths::answer(Own own, const nq::identity::Fingerprint& peer, const Offer& offer,
                       bool in_call, const std::vector<std::string>& servers, const Send& send,
                       roads::Roads& roads, const Texts& texts, std::stop_token stop) {
  const std::string key = peer.hex();
  const Answering mine{key, offer.ufrag};
  {
    std::lock_guard lock(answering_mu_);
    answering_[offer.id] = mine;
  }
  const std::string decline = env::ChatEnvelope(env::DataDecline{offer.id}).encode();
  [&] {
    auto ice = agent(servers, false);
    if (!ice) {
      (void)send(decline);
      return;
    }
    auto lines = gather(*ice, timings_.gather);
    if (!lines) {
      (void)send(decline);
      return;
    }
    // After gathering: the agent pairs a remote candidate only with the local ones it has.
    apply(*ice, Remote{offer.ufrag, offer.password, offer.candidates});
    const std::string line = env::ChatEnvelope(env::DataAnswer{offer.id, ice->local_ufrag(),
                                                               ice->local_password(), *lines})
                                 .encode();
    // From here on a failure sends no decline, and the opener runs into its own limits.
    if (!send(line)) return;
    if (!checks(*ice, in_call, stop)) return;
    Call call = established(own, *ice, false, peer, *timers_, timings_, stop);
    if (!call) return;
    roads.set_link(key, call);
    for (;;) {
      // Read before the texts are drained, so those that were queued when the call ended still
      // reach the callback.
      const int state = call->state();
      std::vector<std::string> batch;
      while (auto t = call->next_text()) {
        batch.push_back(std::move(*t));
        if (batch.size() == kBatch) {
          if (texts) texts(batch);
          batch.clear();
        }
      }
      if (!batch.empty() && texts) texts(batch);
      if (ends(state)) break;
      if (!timers_->sleep_blocking(timings_.reader_pause, stop)) break;
    }
    roads.clear_link(key, call);
    call->close();
  }();
  std::lock_guard lock(answering_mu_);
  auto it = answering_.find(offer.id);
  if (it != answering_.end() && it->second == mine) answering_.erase(it);
}

// An id we are opening ourselves is refused with 2, as is one being answered for another peer. The
// same peer with the same ufrag gives 1, and with a new ufrag gives 0, which lets it start afresh.
int DataPaths::offer_reply(const std::string& id, const std::string& peer,
                           const std::string& ufrag) const {
  bool ours = false;
  {
    std::lock_guard lock(waiting_mu_);
    ours = waiting_.contains(id);
  }
  std::lock_guard lock(answering_mu_);
  auto it = answering_.find(id);
  if (it == answering_.end()) return ours ? 2 : 0;
  if (ours || it->second.peer != peer) return 2;
  return it->second.ufrag == ufrag ? 1 : 0;
}

void DataPaths::on_answer(const std::string& id, Remote remote) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(waiting_mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    // The shared pointer is copied so that the slot outlives the opener's erase and put runs
    // without waiting_mu_.
    slot = it->second;
  }
  slot->put(std::move(remote));
}

void DataPaths::on_decline(const std::string& id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(waiting_mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    slot = it->second;
  }
  slot->put(std::nullopt);
}

DataPaths::Claim DataPaths::claim(const std::string& id, const std::string& peer,
                                  const std::string& ufrag) {
  // The check and the record under one hold of answering_mu_ (bound_mu_ inside it, never the
  // other way round).
  std::lock_guard lock(answering_mu_);
  if (auto it = answering_.find(id); it != answering_.end()) {
    if (it->second.peer != peer) return Claim::Full;
    // The same peer with a new ufrag goes on below: it takes a second place and replaces the
    // record.
    if (it->second.ufrag == ufrag) return Claim::Repeat;
  }
  {
    std::lock_guard bound(bound_mu_);
    size_t all = 0;
    for (const auto& [k, n] : in_progress_) all += n;
    auto it = in_progress_.find(peer);
    const size_t mine = it == in_progress_.end() ? 0 : it->second;
    // With two answers each for a and b the sum is 4, so c is turned away although it has none.
    if (all >= kMostAnswers || mine >= kMostAnswersPerPeer) return Claim::Full;
    ++in_progress_[peer];
  }
  answering_[id] = Answering{peer, ufrag};
  return Claim::Taken;
}

void DataPaths::release(const std::string& id, const std::string& peer, const std::string& ufrag) {
  {
    std::lock_guard lock(bound_mu_);
    auto it = in_progress_.find(peer);
    // A peer at zero is removed, so the map holds only peers with answers in progress.
    if (it != in_progress_.end() && --it->second == 0) in_progress_.erase(it);
  }
  std::lock_guard lock(answering_mu_);
  auto it = answering_.find(id);
  if (it != answering_.end() && it->second == Answering{peer, ufrag}) answering_.erase(it);
}

size_t DataPaths::waiting() const {
  std::lock_guard lock(waiting_mu_);
  return waiting_.size();
}

size_t DataPaths::answering() const {
  std::lock_guard lock(answering_mu_);
  return answering_.size();
}

}  // namespace quindrel::chat::data_path
