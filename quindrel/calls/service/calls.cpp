/*
 * Runs one call at a time, from dialling or ringing through the live call to its end, and tries to
 * bring back a call that dropped. Entry points change the shared state under one mutex, show the
 * new view and spawn tasks for the slow work, which report back through connected(), failed() or
 * ended(). A call's tasks carry the generation they were started for; raising it makes their late
 * results count for nothing. Objects taken out of the state go into locals declared before the
 * guard, so their destructors run after the mutex is released.
 */
#include "quindrel/calls/service/calls.h"

#include <cassert>
#include <utility>

#include "quindrel/calls/rules/rules.h"
#include "quindrel/calls/service/guard.h"
#include "quindrel/network/network.h"

namespace quindrel::calls::service {

using negotiation::CallFailure;
using negotiation::Negotiator;
using negotiation::Outcome;
using signal::SignalType;
using K = CallFailure::Kind;

namespace {

// Null unless the view is in phase P. The pointer leads into the state, so it is good only under
// the lock and until the next show().
template <class P>
const P* phase(const State& s) {
  return s.view.get<P>();
}

// Placing a call to `key`: dialling, or redialling a dropped call.
bool calling(const State& s, const std::string& key) {
  const auto* dialling = phase<CallView::Calling>(s);
  const auto* redialling = phase<CallView::Reconnecting>(s);
  // Attempt 0 marks the side that waits for the other to redial; it is placing no call, so an
  // offer meeting it is not glare.
  return (dialling && dialling->key == key) ||
         (redialling && redialling->key == key && redialling->attempt >= 1);
}

bool idle_or_ended(const State& s) { return s.view.is<CallView::Idle>() || s.view.is<CallView::Ended>(); }

// Rounds down, so 61,999 ms gives 61 s. A clock set back during the call gives 0 instead of a
// negative length.
std::chrono::seconds whole_seconds(int64_t from_ms, int64_t to_ms) {
  const int64_t d = to_ms - from_ms;
  return std::chrono::seconds(d > 0 ? d / 1000 : 0);
}

}  // namespace

std::shared_ptr<Calls> Calls::make(runtime::Runtime& rt, Parts parts, Timings timings) {
  if (!parts.audio) parts.audio = std::make_shared<NoAudio>();
  return std::shared_ptr<Calls>(new Calls(rt, std::move(parts), timings));
}

Calls::Calls(runtime::Runtime& rt, Parts parts, Timings timings)
    : rt_(rt), timings_(timings), parts_(std::move(parts)) {}

Calls::~Calls() = default;

Calls::Guard Calls::lock() {
  // The callback, the audio and the road table run under the mutex; one that calls back
  // into the service would deadlock here.
  assert(owner_.load() != std::this_thread::get_id() && "called back into the call service");
  return Guard(*this);
}

// Expects the caller to hold the lock. Since the event goes out under that lock, the callback sees
// the views in the order in which the state took them.
void Calls::show(Guard& g, CallView view) {
  g->view = std::move(view);
  if (!parts_.on_event) return;
  CallEvent event{CallEvent::View{}};
  std::get<CallEvent::View>(event.event).view = g->view;
  parts_.on_event(std::move(event));
}

// Never negative, even if the clock reads before the epoch.
int64_t Calls::wall_ms() const { return std::max<int64_t>(rt_.clock().wall_ms(), 0); }

// Both flags are atomics because negotiator() reads its flag without the mutex.
void Calls::set_preferences(bool silence_unknown, bool always_relay) {
  silence_unknown_.store(silence_unknown);
  always_relay_.store(always_relay);
}

CallView Calls::view() {
  auto g = lock();
  return g->view;
}

// ---- placing -----------------------------------------------------------------------------

std::expected<void, DialRefused> Calls::dial(std::string_view key) {
  auto fp = nq::identity::Fingerprint::from_hex(key);
  if (!fp) return std::unexpected(DialRefused::NoSuchPerson);
  // From here on the person is known by the hex form the fingerprint itself produces, not by the
  // caller's spelling, so later comparisons of keys are plain string comparisons.
  const std::string hex = fp->hex();
  const bool blocked = parts_.session->is_blocked(hex);
  if (blocked) return std::unexpected(DialRefused::Blocked);
  if (!parts_.session->name_of(hex)) return std::unexpected(DialRefused::NotAContact);

  std::shared_ptr<Cancel> old_cancel;  // released after the mutex, never cancelled
  auto g = lock();
  // Checked in the same locked stretch that sets Calling, so of two dials at once only one gets
  // through.
  if (!idle_or_ended(*g)) return std::unexpected(DialRefused::InACall);
  const uint64_t generation = ++g->generation;
  auto cancel = std::make_shared<Cancel>();
  old_cancel = std::exchange(g->cancel, cancel);
  g->dialler = true;
  show(g, CallView::Calling{hex, negotiation::Progress::Calling});
  g.unlock();
  // The task gets a weak pointer and its generation: it does not keep the service alive, and its
  // result is dropped once another call has taken over.
  rt_.spawn(dial_task(weak_from_this(), generation, std::move(cancel), hex, *fp)).detach();
  return {};
}

// Null when there is no endpoint or no client for it; dialling and answering report that as
// Offline. The relay preference is read here, so a change reaches the next negotiation and not a
// running one.
std::unique_ptr<Negotiator> Calls::negotiator(std::optional<std::string_view> url) {
  auto endpoint = parts_.endpoints->by_url(url);
  if (!endpoint) return nullptr;
  auto client = parts_.clients->get(*endpoint);
  if (!client) return nullptr;
  return std::make_unique<Negotiator>(rt_, parts_.identity, std::move(client), parts_.router,
                                      timings_, always_relay_.load(), parts_.clients->proxy());
}

asio::awaitable<void> Calls::dial_task(std::weak_ptr<Calls> weak, uint64_t generation,
                                       std::shared_ptr<Cancel> cancel, std::string key,
                                       nq::identity::Fingerprint peer) {
  std::unique_ptr<Negotiator> n;
  if (auto self = weak.lock()) {
    n = self->negotiator(std::nullopt);
    if (!n) {
      self->failed(generation, key, CallFailure{K::Offline, {}});
      co_return;
    }
  } else {
    co_return;
  }
  // The callback, too, holds only a weak pointer; a negotiation in progress must not prolong the
  // service's life.
  negotiation::OnProgress progress = [weak, generation, key](negotiation::Progress p) {
    if (auto self = weak.lock()) self->progressed(generation, key, p);
  };
  std::string call_id = rules::new_call_id();
  Outcome out = co_await n->dial(peer, std::move(call_id), std::nullopt, cancel, progress);
  auto self = weak.lock();
  if (!self) co_return;
  if (out) {
    self->connected(generation, std::move(*out));
  } else {
    self->failed(generation, key, out.error());
  }
}

void Calls::progressed(uint64_t generation, const std::string& key,
                       negotiation::Progress progress) {
  auto g = lock();
  // The generation alone is not enough: connected() leaves it unchanged, and a late progress
  // report would put Calling back over an active call.
  if (g->generation != generation || !g->view.is<CallView::Calling>()) return;
  show(g, CallView::Calling{key, progress});
}

// ---- ringing and answering -----------------------------------------------------------------

bool Calls::proven(const PendingOffer& offer) {
  // True only if hashing the key in the message gives the fingerprint the sender claims. A missing
  // key or a failed parse gives false. Bytes are compared, so the text form of the link plays no
  // part.
  if (!offer.message.key) return false;
  auto from = nq::identity::Fingerprint::parse(offer.message.from);
  auto of_key = nq::identity::Fingerprint::of_public_key(*offer.message.key);
  return from && of_key && from->bytes() == of_key->bytes();
}

// Decides what an offer leads to, in a fixed order: unproven and blocked senders are dropped, a
// matching resume is answered without ringing, a stale offer is only recorded, an offer crossing
// our own is glare, and the rest rings, is silenced or finds us busy.
void Calls::offered(PendingOffer offer) {
  auto from = nq::identity::Fingerprint::parse(offer.message.from);
  if (!from) return;
  // Anyone can claim a contact's link; only an offer carrying that link's own key may ring,
  // be answered or leave a line.
  if (!proven(offer)) return;
  const std::string key = from->hex();
  const bool contact = parts_.session->name_of(key).has_value();
  if (parts_.session->is_blocked(key)) return;

  if (offer.message.resume) {
    const std::string& resume = *offer.message.resume;
    NativeCall abandoned;
    std::optional<AudioPtr> stopped;
    std::shared_ptr<Cancel> cancelled;
    // This guard ends with the block. A resume that matches nothing thus falls through to the
    // ordinary handling, which takes the lock anew.
    auto g = lock();
    const bool stored =
        g->resuming && g->resuming->peer == key && g->resuming->call_id == resume;
    const auto* active = phase<CallView::Active>(*g);
    const bool live = active && active->key == key && g->call_id && *g->call_id == resume;
    // The peer may notice the drop before we do. Its resume then finds our call still active, and
    // that call is taken down here first.
    if (stored || live) {
      if (live) {
        abandoned = std::exchange(g->native_call, nullptr);
        if (abandoned) {
          parts_.messenger->roads().clear_call(abandoned);
          abandoned->call().abandon();
        }
        stopped = std::exchange(g->audio_handle, std::nullopt);
        // Keeps the original start, so the resumed call goes on counting from there.
        g->resuming = Resuming{key, resume, active->since_ms, wall_ms()};
      }
      cancelled = std::exchange(g->cancel, nullptr);
      if (cancelled) cancelled->cancel_quietly();
      // Stops the tasks of the old attempt: the monitor, a redial or the wait for one finds
      // another generation and does nothing more.
      ++g->generation;
      g->pending_offer = std::move(offer);
      g.unlock();
      answer_offer(true);
      return;
    }
  }

  // An offer dated ahead of our clock has a negative age and passes. Matching resumes have
  // returned above and are not held to this limit.
  if (wall_ms() - offer.sent_ms > kStaleOfferMs) {
    record(key, why::kMissed, false, std::chrono::seconds(0), true);
    return;
  }

  auto g = lock();
  if (calling(*g, key)) {
    // Our own offer to the same peer is on its way but its negotiation has not claimed the
    // peer yet: still glare, or both sides would answer busy.
    g.unlock();
    glare(std::move(offer));
    return;
  }
  // The check and the change to Ringing share one locked stretch, so two offers cannot both start
  // to ring.
  if (idle_or_ended(*g)) {
    if (contact || !silence_unknown_.load()) {
      const uint64_t generation = ++g->generation;
      // A copy for the reply, which is sent after the unlock; by then the stored offer may already
      // have been taken by answer, decline or withdrawal.
      PendingOffer ringing = offer;
      g->pending_offer = std::move(offer);
      g->dialler = false;
      show(g, CallView::Ringing{key});
      g.unlock();
      reply(ringing, SignalType::Ringing);
      rt_.spawn(ring_timer(weak_from_this(), generation, key)).detach();
      return;
    }
    g.unlock();
    record(key, why::kMissedSilenced, false, std::chrono::seconds(0), true);
    return;
  }
  g.unlock();
  // The limiter can withhold the Busy reply, but the missed call goes to record() either way.
  if (busy_replies_.take(key, rt_.clock().now())) reply(offer, SignalType::Busy);
  record(key, why::kMissedWhileBusy, false, std::chrono::seconds(0), true);
}

asio::awaitable<void> Calls::ring_timer(std::weak_ptr<Calls> weak, uint64_t generation,
                                        std::string key) {
  {
    auto self = weak.lock();
    if (!self) co_return;
    auto& rt = self->rt_;
    // Only the runtime's reference is kept across the sleep; holding `self` would keep the service
    // alive for the whole ringing time.
    self.reset();
    co_await rt.sleep(kRingLimit);
  }
  auto self = weak.lock();
  if (!self) co_return;
  std::optional<PendingOffer> dropped;
  {
    auto g = self->lock();
    // Both tests are needed: answering keeps the generation and changes only the view, so the
    // generation alone would let the timer end an answered call.
    if (g->generation != generation || !g->view.is<CallView::Ringing>()) co_return;
    dropped = std::exchange(g->pending_offer, std::nullopt);
    self->show(g, CallView::Idle{});
  }
  self->record(key, why::kMissed, false, std::chrono::seconds(0), true);
}

void Calls::answer_offer(bool keep_role) {
  std::shared_ptr<Cancel> old_cancel;
  auto g = lock();
  // Taking the offer out makes the answer happen once; a second press, or one after a withdrawal,
  // finds nothing and returns.
  auto offer = std::exchange(g->pending_offer, std::nullopt);
  if (!offer) return;
  auto from = nq::identity::Fingerprint::parse(offer->message.from);
  if (!from) return;
  const std::string key = from->hex();
  auto cancel = std::make_shared<Cancel>();
  old_cancel = std::exchange(g->cancel, cancel);
  // A plain answer makes us the side that waits after a drop. Resumes and glare keep the role they
  // had, as ended() uses it to choose who redials.
  if (!keep_role) g->dialler = false;
  // Not raised here: the step that stored the offer has already done so.
  const uint64_t generation = g->generation;
  show(g, CallView::Connecting{key});
  g.unlock();
  reply(*offer, SignalType::Accept);
  rt_.spawn(answer_task(weak_from_this(), generation, std::move(cancel), key, std::move(*offer)))
      .detach();
}

asio::awaitable<void> Calls::answer_task(std::weak_ptr<Calls> weak, uint64_t generation,
                                         std::shared_ptr<Cancel> cancel, std::string key,
                                         PendingOffer offer) {
  std::unique_ptr<Negotiator> n;
  if (auto self = weak.lock()) {
    // Answers through the endpoint the offer came in by, whereas dialling passes no URL.
    n = self->negotiator(offer.endpoint_url);
    if (!n) {
      self->failed(generation, key, CallFailure{K::Offline, {}});
      co_return;
    }
  } else {
    co_return;
  }
  negotiation::OnProgress ignore = [](negotiation::Progress) {};
  Outcome out = co_await n->answer(std::move(offer.message), cancel, ignore);
  auto self = weak.lock();
  if (!self) co_return;
  if (out) {
    self->connected(generation, std::move(*out));
  } else {
    self->failed(generation, key, out.error());
  }
}

void Calls::decline() {
  auto g = lock();
  auto offer = std::exchange(g->pending_offer, std::nullopt);
  if (!offer) return;
  // Makes the ring timer of this offer run out without effect.
  ++g->generation;
  auto from = nq::identity::Fingerprint::parse(offer->message.from);
  // Stays empty if the sender does not parse, and then no line is recorded.
  const std::string key = from ? from->hex() : std::string();
  show(g, CallView::Idle{});
  g.unlock();
  reply(*offer, SignalType::Decline);
  if (!key.empty()) record(key, why::kDeclinedCall, false, std::chrono::seconds(0), false);
}

void Calls::withdrawn(std::string_view peer, const std::optional<std::string>& call) {
  std::optional<PendingOffer> dropped;
  auto g = lock();
  const auto* ringing = phase<CallView::Ringing>(*g);
  if (!ringing || !g->pending_offer || g->pending_offer->message.from != peer) return;
  // An offer with a call id is withdrawn only by a cancel that repeats it: a cancel without
  // one may come from anyone who names the caller.
  const auto& ours = g->pending_offer->message.call;
  // An offer without an id, or with an empty one, is withdrawn by any cancel that names its
  // sender.
  if (ours && !ours->empty() && (!call || *call != *ours)) return;
  // Copied before show(), which replaces the view that `ringing` points into.
  const std::string key = ringing->key;
  dropped = std::exchange(g->pending_offer, std::nullopt);
  ++g->generation;
  show(g, CallView::Idle{});
  g.unlock();
  record(key, why::kMissed, false, std::chrono::seconds(0), true);
}

void Calls::glare(PendingOffer offer) {
  auto from = nq::identity::Fingerprint::parse(offer.message.from);
  if (!from || !proven(offer)) return;
  const std::string key = from->hex();
  std::string own;
  {
    // The identity's mutex is released again before the service's is taken, so the two are not
    // nested here.
    std::lock_guard id_lock(parts_.identity->mu);
    own = parts_.identity->identity.fingerprint().uri();
  }
  std::shared_ptr<Cancel> cancelled;
  auto g = lock();
  // Both sides compare the same two links, so exactly one gives way: the one whose own link sorts
  // first drops its dial and answers, the other returns here and goes on dialling. The phase is
  // tested again because the caller released the lock in between.
  if (!calling(*g, key) || !(own < offer.message.from)) return;
  cancelled = std::exchange(g->cancel, nullptr);
  if (cancelled) cancelled->cancel_quietly();
  ++g->generation;
  g->pending_offer = std::move(offer);
  // We did place a call, so we stay the dialler even though we now answer, and redial after a
  // drop.
  g->dialler = true;
  g.unlock();
  answer_offer(true);
}

// Sends a control signal in the background. The caller is not told whether it went out, and a
// sender without a key, endpoint or client gets no reply.
void Calls::reply(const PendingOffer& offer, SignalType type) {
  // Only the endpoint's own record, with its pin: a reply never goes out over a client
  // that does not know whom it talks to.
  auto endpoint = parts_.endpoints->by_url(offer.endpoint_url);
  if (!endpoint) return;
  auto client = parts_.clients->get(*endpoint);
  if (!client || !offer.message.key) return;
  auto peer = nq::identity::Fingerprint::parse(offer.message.from);
  if (!peer) return;
  struct Post {
    std::shared_ptr<rendezvous::Rendezvous> client;
    std::shared_ptr<session::SharedIdentity> identity;
    std::string to, key;
    nq::identity::Fingerprint peer;
    std::optional<std::string> call;
    SignalType type;
  };
  auto post = std::make_shared<Post>(Post{std::move(client), parts_.identity, offer.message.from,
                                          *offer.message.key, *peer, offer.message.call, type});
  // Captures nothing on purpose: the coroutine outlives this lambda object, and captures would die
  // with it, while parameters are moved into the coroutine's frame. That frame holds the Post to
  // which `raw` points until the job is done.
  auto send = [](runtime::Runtime* rt, std::shared_ptr<Post> p) -> asio::awaitable<void> {
    Post* raw = p.get();
    runtime::Timers* timers = &rt->timers();
    co_await rt->long_job([raw, timers](std::stop_token stop) {
      const auto sealer = negotiation::call_sealer(*raw->identity, raw->peer, raw->key);
      if (!sealer) return;
      (void)negotiation::send_control(*raw->client, raw->to, *sealer, raw->call, raw->type,
                                      *timers, stop);
    });
  };
  rt_.spawn(send(&rt_, std::move(post))).detach();
}

void Calls::record(std::string key, std::string_view text, bool mine,
                   std::chrono::seconds duration, bool missed) {
  // A call that never connected leaves one line per sender a period; the rest are folded.
  const bool quiet = !mine && text != why::kCall && text != why::kDropped;
  if (quiet && !quiet_lines_.take(key, rt_.clock().now())) return;
  // Holds all that the write needs, so the line is still written if the service is gone by then.
  // The runtime is a bare pointer and has to outlive the job.
  struct Job {
    std::shared_ptr<chat::messenger::Messenger> messenger;
    Callback on_event;
    std::string key, text;
    bool mine;
    std::chrono::seconds duration;
    bool missed;
    runtime::Runtime* rt;
  };
  auto job = std::make_shared<Job>(Job{parts_.messenger, parts_.on_event, std::move(key),
                                       std::string(text), mine, duration, missed, &rt_});
  auto run = [](std::shared_ptr<Job> j) -> asio::awaitable<void> {
    Job* raw = j.get();
    co_await raw->rt->blocking([raw] {
      // Same clamping as wall_ms(), repeated because the job has no service to ask.
      const WallMs wall = [rt = raw->rt] { return std::max<int64_t>(rt->clock().wall_ms(), 0); };
      (void)service::record([raw] { return raw->messenger->history(); }, raw->on_event, raw->key,
                            raw->text, raw->mine, raw->duration, raw->missed, wall);
      return 0;
    });
  };
  rt_.spawn(run(std::move(job))).detach();
}

// ---- the live call -------------------------------------------------------------------------

void Calls::connected(uint64_t generation, Connected c) {
  std::optional<Resuming> resumed;
  std::optional<AudioPtr> stopped;
  NativeCall released;
  std::shared_ptr<Cancel> old_cancel;
  std::vector<std::pair<std::string, roads::Roads::CallPtr>> previous;
  auto g = lock();
  if (g->generation != generation || !c.call) {
    // A set-up that finished after it was superseded.
    if (c.call) c.call->hangup();
    return;
  }
  const std::string key = c.peer.hex();
  resumed = std::exchange(g->resuming, std::nullopt);
  // The stored drop is used up in any case, but start time and audio mode carry over only if the
  // same person is on the line.
  const bool resuming = resumed && resumed->peer == key;
  const int64_t started = resuming ? resumed->started_ms : wall_ms();
  // Without an id a call is not resumable: ended(), network_moved() and the resume branch of
  // offered() all require one.
  if (c.route == kLanRoute) {
    g->call_id.reset();
  } else {
    g->call_id = c.call_id;
  }
  g->moved = false;
  auto call = std::make_shared<roads::CallRoad>(std::move(*c.call));
  call->call().start();
  stopped = std::exchange(g->audio_handle, std::nullopt);
  std::string problem;
  // Failing audio does not end the call. The problem is shown in the view, and the monitor tries
  // again because no handle is stored.
  auto audio = parts_.audio->start(call, c.route,
                                   resuming ? AudioStart::Resumed : AudioStart::NewCall);
  if (audio) {
    g->audio_handle = std::move(*audio);
  } else {
    problem = audio.error();
  }
  released = std::exchange(g->native_call, call);
  // Keeps hold of what the table contained before set_call(), so that a replaced road is let go
  // after the unlock and not under the mutex.
  previous = parts_.messenger->roads().sessions();
  parts_.messenger->roads().set_call(key, call);
  old_cancel = std::exchange(g->cancel, nullptr);
  const std::string words = call->call().verification_words();
  const bool pq = call->call().post_quantum();
  show(g, CallView::Active{key, words, c.route, started, pq, problem});
  g.unlock();
  rt_.spawn(monitor(weak_from_this(), generation, key, c.route, problem, call, started)).detach();
}

// Watches a live call until it ends or another generation takes over. It holds the service and the
// call only within a round, not across the sleep, so neither is kept alive by being watched.
asio::awaitable<void> Calls::monitor(std::weak_ptr<Calls> weak, uint64_t generation,
                                     std::string key, std::string route,
                                     std::string audio_problem,
                                     std::weak_ptr<roads::CallRoad> weak_call, int64_t started) {
  runtime::Runtime* rt = nullptr;
  if (auto self = weak.lock()) rt = &self->rt_;
  if (!rt) co_return;
  std::string shown_words;
  bool shown_pq = false;
  std::string shown_problem = audio_problem;
  uint32_t last_sent = 0;
  if (auto call = weak_call.lock()) last_sent = call->call().counters().sent;
  int stall = 0;
  uint64_t tick = 0;
  for (;;) {
    co_await rt->sleep(kMonitorTick);
    ++tick;
    auto self = weak.lock();
    if (!self) co_return;
    {
      auto g = self->lock();
      if (g->generation != generation) co_return;
    }
    auto call = weak_call.lock();
    if (!call) co_return;
    const auto state = call->call().state();
    if (state == nq::call::State::Ended || state == nq::call::State::Failed) {
      // Gives up this task's hold on the call before ended() takes it apart.
      call.reset();
      self->ended(generation, key, started, state == nq::call::State::Failed);
      co_return;
    }
    if (state == nq::call::State::Active && tick % kAudioEvery == 0) {
      const uint32_t sent = call->call().counters().sent;
      // Each check without a newly sent packet adds 2, and a restart needs more than 2: the first
      // silent check gives 2 and is tolerated, the second gives 4 and restarts the audio.
      stall = sent == last_sent ? stall + 2 : 0;
      last_sent = sent;
      std::optional<AudioPtr> stopped;
      auto g = self->lock();
      if (g->generation != generation) co_return;
      const bool stalled = self->parts_.audio->drives_capture() && stall > 2;
      // Without a handle the start is retried at each check, also for audio that does not drive
      // the capture.
      const bool restart = !g->audio_handle || stalled;
      if (!restart) {
        // The message goes away only once packets have left since the last check, not merely
        // because a restart succeeded.
        if (sent != 0 && !audio_problem.empty() && stall == 0) audio_problem.clear();
      } else {
        stopped = std::exchange(g->audio_handle, std::nullopt);
        auto audio = self->parts_.audio->start(call, route, AudioStart::Restart);
        if (audio) {
          g->audio_handle = std::move(*audio);
          audio_problem = stalled ? std::string(kNothingLeaving) : std::string();
        } else {
          audio_problem = audio.error();
        }
        stall = 0;
      }
    }
    const std::string words = call->call().verification_words();
    const bool pq = call->call().post_quantum();
    // Shows the view only on a change; otherwise the callback would get the same view at every
    // tick.
    if (words != shown_words || pq != shown_pq || audio_problem != shown_problem) {
      shown_words = words;
      shown_pq = pq;
      shown_problem = audio_problem;
      auto g = self->lock();
      if (g->generation != generation) co_return;
      self->show(g, CallView::Active{key, words, route, started, pq, audio_problem});
    }
  }
}

// Ends whatever is under way, the live call first, then a negotiation or redial, then the wait for
// the peer's redial. The first two only ask for the end; the monitor or the task sees it and
// updates the view. A ringing offer is not touched.
void Calls::hangup() {
  auto g = lock();
  if (g->native_call) {
    g->native_call->call().hangup();
    return;
  }
  if (g->cancel) {
    g->cancel->cancel();
    return;
  }
  if (g->resuming) {
    const uint64_t generation = g->generation;
    // give_up() takes the lock itself. If the peer comes back in between, the generation has moved
    // on and the call is left alone.
    g.unlock();
    give_up(generation);
  }
}

// ---- the end and the resumption ------------------------------------------------------------

void Calls::ended(uint64_t generation, std::string key, int64_t started, bool failed) {
  NativeCall released;
  std::optional<AudioPtr> stopped;
  std::shared_ptr<Cancel> old_cancel;
  auto g = lock();
  if (g->generation != generation) return;
  released = std::exchange(g->native_call, nullptr);
  if (released) parts_.messenger->roads().clear_call(released);
  stopped = std::exchange(g->audio_handle, std::nullopt);
  const bool dialler = g->dialler;
  const bool moved = std::exchange(g->moved, false);
  auto call_id = std::exchange(g->call_id, std::nullopt);
  const int64_t now = wall_ms();
  // A call that we abandoned over a changed network need not count as failed, so `moved` makes it
  // resumable as well.
  if (call_id && (failed || moved)) {
    g->resuming = Resuming{key, *call_id, started, now};
    const uint64_t next = ++g->generation;
    // One side redials and the other waits: normally the dialler calls again, but a side whose
    // network moved does so even if it had answered.
    if (dialler || moved) {
      auto cancel = std::make_shared<Cancel>();
      old_cancel = std::exchange(g->cancel, cancel);
      show(g, CallView::Reconnecting{key, 1, kRedials, moved});
      g.unlock();
      rt_.spawn(redial(weak_from_this(), key, *call_id, next, std::move(cancel), moved)).detach();
    } else {
      show(g, CallView::Reconnecting{key, 0, kRedials, false});
      g.unlock();
      rt_.spawn(await_redial(weak_from_this(), next)).detach();
    }
    return;
  }
  // The lookup before :: skips variables, so the local name does not hide the namespace.
  const std::string_view why = failed ? why::kDropped : why::kCall;
  show(g, CallView::Ended{key, std::string(why)});
  g.unlock();
  record(key, why, dialler, whole_seconds(started, now), false);
}

asio::awaitable<void> Calls::redial(std::weak_ptr<Calls> weak, std::string key,
                                    std::string old_id, uint64_t generation,
                                    std::shared_ptr<Cancel> cancel, bool moved) {
  runtime::Runtime* rt = nullptr;
  if (auto self = weak.lock()) rt = &self->rt_;
  if (!rt) co_return;
  auto fp = nq::identity::Fingerprint::from_hex(key);
  if (!fp) {
    if (auto self = weak.lock()) self->give_up(generation);
    co_return;
  }
  for (uint32_t attempt = 1; attempt <= kRedials; ++attempt) {
    // kRedialPauses needs an entry for each attempt: kRedials attempts read the indices 0 to
    // kRedials - 1.
    const auto until = rt->clock().now() + kRedialPauses[attempt - 1];
    // Sleeps in short steps so that a hang-up is noticed within one step and not at the end of the
    // pause; the minimum keeps the last step from overshooting.
    while (!cancel->requested() && rt->clock().now() < until)
      co_await rt->sleep_until(std::min(until, rt->clock().now() + kRedialStep));
    std::unique_ptr<Negotiator> n;
    {
      auto self = weak.lock();
      if (!self) co_return;
      auto g = self->lock();
      if (g->generation != generation || cancel->requested()) {
        // give_up() locks again, so the guard has to go first. It ends the call after a hang-up
        // and does nothing if the generation has changed.
        g.unlock();
        self->give_up(generation);
        co_return;
      }
      self->show(g, CallView::Reconnecting{key, attempt, kRedials, moved});
      g.unlock();
      n = self->negotiator(std::nullopt);
    }
    // Counts as a used attempt; the next one follows after its own pause.
    if (!n) continue;
    std::string call_id = rules::new_call_id();
    // Each attempt gets a fresh id of its own, while the old id tells the peer which call is to be
    // resumed.
    std::optional<std::string> resume = old_id;
    negotiation::OnProgress ignore = [](negotiation::Progress) {};
    Outcome out = co_await n->dial(*fp, std::move(call_id), resume, cancel, ignore);
    auto self = weak.lock();
    if (!self) co_return;
    if (out) {
      self->connected(generation, std::move(*out));
      co_return;
    }
    const auto kind = out.error().kind;
    // A refusal, a busy peer or our own hang-up settles the matter; other failures lead to the
    // next attempt.
    if (kind == K::Canceled || kind == K::Declined || kind == K::Busy) {
      self->give_up(generation);
      co_return;
    }
  }
  if (auto self = weak.lock()) self->give_up(generation);
}

asio::awaitable<void> Calls::await_redial(std::weak_ptr<Calls> weak, uint64_t generation) {
  {
    auto self = weak.lock();
    if (!self) co_return;
    auto& rt = self->rt_;
    self.reset();
    co_await rt.sleep(kAwaitRedial);
  }
  // Has no effect if the peer came back in time, since accepting its resume raised the generation.
  if (auto self = weak.lock()) self->give_up(generation);
}

void Calls::give_up(uint64_t generation) {
  std::shared_ptr<Cancel> old_cancel;
  auto g = lock();
  // Several tasks may end up here for one drop. The first takes the stored call, and the others
  // find none.
  if (g->generation != generation || !g->resuming) return;
  const Resuming r = *std::exchange(g->resuming, std::nullopt);
  old_cancel = std::exchange(g->cancel, nullptr);
  show(g, CallView::Ended{r.peer, std::string(why::kDropped)});
  const bool dialler = g->dialler;
  g.unlock();
  // Counts up to the drop, not up to now: a call started at 0, dropped at 90,500 ms and given up a
  // minute later lasts 90 s.
  record(r.peer, why::kDropped, dialler, whole_seconds(r.started_ms, r.ended_ms), false);
}

void Calls::failed(uint64_t generation, std::string key, const CallFailure& failure) {
  std::shared_ptr<Cancel> old_cancel;
  auto g = lock();
  if (g->generation != generation) return;
  // A resume that fails after being answered still closes the old call, with its real length, and
  // is not recorded as a new failed one.
  if (g->resuming) {
    g.unlock();
    give_up(generation);
    return;
  }
  old_cancel = std::exchange(g->cancel, nullptr);
  const bool dialler = g->dialler;
  const std::string_view why = why_of(failure, dialler);
  show(g, CallView::Ended{key, std::string(why)});
  g.unlock();
  // Counts as missed only when the other side was calling; our own failed dial does not.
  record(key, why, dialler, std::chrono::seconds(0), !dialler && why == why::kMissed);
}

void Calls::network_moved() {
  auto g = lock();
  if (!g->view.is<CallView::Active>() || !g->call_id) return;
  // Read by ended(), which then lets this side redial.
  g->moved = true;
  if (g->native_call) g->native_call->call().abandon();
}

void Calls::watch_network() {
  // The exchange lets only the first caller start the watch; later calls return at once.
  if (watching_.exchange(true)) return;
  rt_.spawn(watch(weak_from_this())).detach();
}

asio::awaitable<void> Calls::watch(std::weak_ptr<Calls> weak) {
  runtime::Runtime* rt = nullptr;
  if (auto self = weak.lock()) rt = &self->rt_;
  if (!rt) co_return;
  auto last = network::default_route();
  for (;;) {
    co_await rt->sleep(kWatchPeriod);
    auto self = weak.lock();
    if (!self) co_return;
    const auto current = network::default_route();
    // The phase is asked for at the moment of comparison, so a change between two calls moves
    // `last` along and nothing else.
    if (rules::moved(last, current, self->view().is<CallView::Active>())) self->network_moved();
    // An unknown address does not overwrite the last known one: going from one network through a
    // gap to another still compares the two and counts as a move.
    if (current) last = current;
  }
}

}  // namespace quindrel::calls::service
