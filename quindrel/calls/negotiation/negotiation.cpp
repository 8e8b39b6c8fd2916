/*
 * Takes a peer's link or a received offer to an encrypted call over a selected ICE pair, or to a
 * failure with its kind. place and accept check that the peer's key belongs to its fingerprint and
 * fill a PeerRecord; negotiate does the rest for both sides. It claims the peer's signals, gathers
 * candidates while a second job posts them, then alternates between reading signals and running
 * checks until a pair is found, a signal or a cancel ends it, or the deadline passes. The gather
 * callback and the job meet in Trickle, whose queue keeps the offer or answer ahead of the later
 * candidates. dial and answer run this blocking code on the long-job pool.
 */
#include "quindrel/calls/negotiation/negotiation.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "nq/ice.h"

namespace quindrel::calls::negotiation {
namespace {

using K = CallFailure::Kind;
using namespace std::chrono_literals;

// Text is needed where one kind covers several cases, as Other and BadOffer do. NoAnswer, for one,
// is passed without text and still displays as "no answer".
std::unexpected<CallFailure> fail(K kind, std::string_view text = {}) {
  return std::unexpected(CallFailure{kind, std::string(text)});
}

// An empty string counts as absent, so an offer with a blank call id is treated like one without,
// and blank credentials are not handed to the agent.
bool has(const std::optional<std::string>& v) { return v && !v->empty(); }

// Posts one sealed signal as a call signal: quiet unless it is an offer or a cancel.
bool post(const rendezvous::Rendezvous& client, std::string_view peer_link,
          std::string_view own_link, std::string_view sealed, bool quiet,
          std::optional<std::string_view> push) {
  return client.send(peer_link, own_link, sealed, quiet, kKindCall, push).has_value();
}

// The signals the negotiation gathers, on their way to the trickle job. Closed when
// gathering ends; a put after that is dropped. Thread model: any thread.
class Outgoing {
 public:
  bool put(SignalMessage m) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      q_.push_back(std::move(m));
    }
    cv_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Waits for the next signal; nothing once closed and empty.
  std::optional<SignalMessage> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    // Being closed does not end the queue by itself: signals put before close() are still handed
    // out, so the last candidates of a gather are not lost.
    if (q_.empty()) return std::nullopt;
    SignalMessage m = std::move(q_.front());
    q_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SignalMessage> q_;
  bool closed_ = false;
};

// What the negotiation thread and the trickle job share. `cancel_sent` is taken by an
// atomic exchange, so at most one of them sends the cancel for an offer that went out.
struct Trickle {
  Outgoing out;
  // These pointers are borrowed from negotiate and its caller. They stay valid because negotiate
  // waits for the job before it returns.
  const rendezvous::Rendezvous* client = nullptr;
  runtime::Timers* timers = nullptr;
  Cancel* cancel = nullptr;
  const Sealer* sealer = nullptr;
  std::string peer_link;
  std::optional<std::string> call;
  // Set once the offer, or on the answering side the answer, was posted. Before that take_cancel
  // refuses, as the peer has nothing to be called off.
  std::atomic<bool> offer_sent{false};
  std::atomic<bool> cancel_sent{false};

  // True when this caller should send the cancel for the offer.
  bool take_cancel() {
    // The exchange has to stay last: a call that comes too early or is quiet stops before it and
    // does not use up the single cancel.
    return !cancel->quiet() && offer_sent.load() && !cancel_sent.exchange(true);
  }

  void run() {
    while (auto m = out.take()) {
      // Checked before each post, so after a cancel the signals still queued are dropped and not
      // sent.
      if (cancel->requested()) {
        if (take_cancel())
          send_control(*client, peer_link, *sealer, call, SignalType::Cancel, *timers);
        break;
      }
      auto sealed = sealer->seal_signal(*m);
      // A signal that cannot be sealed is skipped; those behind it still go out.
      if (!sealed) continue;
      const bool offer = m->type == SignalType::Offer;
      std::optional<std::string_view> push;
      if (offer && has(m->resume)) push = kPushResume;
      // A failed post is not repeated, and the loop goes on with the next signal. If it was the
      // offer that failed, offer_sent stays false.
      if (post(*client, peer_link, sealer->from(), *sealed, !offer, push) &&
          (offer || m->type == SignalType::Answer))
        offer_sent.store(true);
    }
    // After a break the gather may still be producing. Closing here makes its later puts drop
    // instead of piling up in a queue that nobody reads.
    out.close();
  }
};

asio::awaitable<void> trickle_job(runtime::Runtime& rt, std::shared_ptr<Trickle> t) {
  // The job gets a plain pointer; the shared pointer held in this coroutine's frame keeps the
  // object alive until the job is done.
  Trickle* p = t.get();
  co_await rt.long_job([p] { p->run(); });
}

// The peer's candidates, at most kMaxRemoteCandidates per negotiation.
struct Remote {
  nq::ice::Ice& ice;
  size_t added = 0;

  void take(const SignalMessage& m) {
    if (has(m.ufrag) && has(m.pwd)) (void)ice.set_remote_credentials(*m.ufrag, *m.pwd);
    for (const auto& c : m.candidates) {
      // The limit counts over all messages of the negotiation: an offer with 32 candidates leaves
      // room for 32 more, and the rest are ignored. The count goes up before the agent is asked,
      // so a candidate it refuses uses up a place too.
      if (added >= kMaxRemoteCandidates) return;
      ++added;
      (void)ice.add_remote_candidate(c);
    }
  }
};

}  // namespace

std::optional<Sealer> call_sealer(session::SharedIdentity& identity,
                                  const nq::identity::Fingerprint& peer, std::string_view peer_key) {
  const chat::send::Recipient recipient{std::string(peer_key), std::nullopt, std::nullopt};
  // Held while the sealer is made, which signs with the identity. negotiate seals with the result
  // later without taking this lock.
  std::lock_guard lock(identity.mu);
  auto made = Sealer::make(identity.identity, peer.uri(), recipient);
  if (!made) return std::nullopt;
  return std::move(*made);
}

bool send_control(const rendezvous::Rendezvous& client, std::string_view peer_link,
                  const Sealer& sealer, const std::optional<std::string>& call, SignalType type,
                  runtime::Timers& timers, std::stop_token stop) {
  const std::string& own_link = sealer.from();
  SignalMessage m(type, own_link);
  m.call = call;
  // Sealed once, ahead of the loop, so that each attempt posts the same bytes.
  auto sealed = sealer.seal_signal(std::move(m));
  if (!sealed) return false;
  const bool cancel = type == SignalType::Cancel;
  const int attempts = cancel ? kCancelAttempts : 1;
  for (int n = 1; n <= attempts; ++n) {
    const bool ok = cancel ? post(client, peer_link, own_link, *sealed, false, kPushCancel)
                           : post(client, peer_link, own_link, *sealed, true, std::nullopt);
    if (ok) return true;
    // With three attempts the pauses are 1 s and 2 s, and none follows the last. A sleep that
    // returns false ends the attempts early; negotiate passes no stop token, so its own cancel
    // does not cut the pauses short.
    if (n < attempts && !timers.sleep_blocking(std::chrono::seconds(n), stop)) return false;
  }
  return false;
}

// A clock before the epoch reads as 0, which keeps the deadlines from starting at a negative time.
int64_t Negotiator::wall_now() { return std::max<int64_t>(timers().clock().wall_ms(), 0); }

Outcome Negotiator::place(const nq::identity::Fingerprint& peer, std::string_view call_id,
                          std::optional<std::string> resume, Cancel& cancel,
                          const OnProgress& progress) {
  if (cancel.requested()) return fail(K::Canceled);
  const std::string link = peer.uri();
  auto dir = client_->lookup(link);
  // Captures dir by reference, so the second use below judges the repeated lookup and not the
  // first.
  const auto unknown = [&dir] {
    return !dir && dir.error().kind == rendezvous::Failure::Status && dir.error().status == 404;
  };
  // A relay that does not know the peer may have lost its memory, and us with it: we join it
  // again at once, so the peer's answer finds us, and look once more.
  if (unknown()) {
    // The lock covers the signing alone; the request that follows runs without it, so a slow
    // server does not hold up other users of the identity.
    auto joining = [&] {
      std::lock_guard l(identity_->mu);
      return client_->sign_register(identity_->identity);
    }();
    // If joining fails, dir still holds the 404 and the dial ends as NotRegistered.
    if (joining && client_->registered(*joining)) dir = client_->lookup(link);
  }
  if (!dir) {
    if (unknown()) return fail(K::NotRegistered);
    if (dir.error().kind == rendezvous::Failure::Unreachable) return fail(K::Offline);
    return fail(K::Other, texts::kServerUnreachable);
  }
  auto parsed = nq::identity::Fingerprint::parse(link);
  auto of_key = nq::identity::Fingerprint::of_public_key(dir->identity_key);
  // The directory's word is not enough: the key it returns must have the fingerprint that was
  // dialled, or the signals would be sealed to somebody else.
  if (!parsed || !of_key || parsed->bytes() != of_key->bytes()) return fail(K::WrongKey);
  // The fields are positional. An empty call id becomes none, the last nullopt says that no offer
  // is being answered, and true makes this side the controlling one.
  PeerRecord record{link,
                    dir->identity_key,
                    call_id.empty() ? std::nullopt : std::optional<std::string>(call_id),
                    std::move(resume),
                    *parsed,
                    std::nullopt,
                    true};
  return negotiate(std::move(record), cancel, progress);
}

Outcome Negotiator::accept(const SignalMessage& offer, Cancel& cancel, const OnProgress& progress) {
  if (offer.type != SignalType::Offer) return fail(K::BadOffer, texts::kNotAnOffer);
  if (!offer.key) return fail(K::BadOffer, texts::kNoKey);
  auto from = nq::identity::Fingerprint::parse(offer.from);
  if (!from) return fail(K::BadOffer, texts::kNamedNobody);
  auto of_key = nq::identity::Fingerprint::of_public_key(*offer.key);
  // The sender named in the offer counts only if the key it carries has that same fingerprint; the
  // answer is sealed to this key.
  if (!of_key || of_key->bytes() != from->bytes()) return fail(K::BadOffer, texts::kKeyMismatch);
  PeerRecord record{offer.from,   *offer.key, has(offer.call) ? offer.call : std::nullopt,
                    std::nullopt, *from,      offer,
                    false};
  return negotiate(std::move(record), cancel, progress);
}

Outcome Negotiator::negotiate(PeerRecord peer, Cancel& cancel, const OnProgress& progress) {
  std::string own_link, own_key;
  {
    std::lock_guard lock(identity_->mu);
    own_link = identity_->identity.fingerprint().uri();
    own_key = identity_->identity.public_key();
  }
  // Taken before the server request and the gathering, so both use up answer time: with a limit of
  // 30 s, 5 s spent on them leaves 25 s in the loop.
  const int64_t start = wall_now();
  // Without a server list the agent still has its host candidates.
  auto servers = client_->ice_servers();

  auto created = nq::ice::Ice::create();
  if (!created) return fail(K::Other, created.error().display());
  nq::ice::Ice ice = std::move(*created);

  // Claimed before the first signal goes out, so a reply that comes in during gathering waits in
  // the channel for the loop.
  auto [claim, signals] = router_->claim(peer.link, peer.call, start);
  const auto sealer = call_sealer(*identity_, peer.fingerprint, peer.key);
  if (!sealer) return fail(K::Other, texts::kCannotSign);

  if (servers && !servers->entries.empty()) {
    std::string lines;
    // One line per url, with the entry's username and credential repeated: an entry with two urls
    // gives two lines.
    for (const auto& e : servers->entries)
      for (const auto& url : e.urls) lines += url + "\t" + e.username + "\t" + e.credential + "\n";
    (void)ice.set_servers_ex(lines);
  } else if (servers) {
    std::string lines;
    for (const auto& s : servers->servers) {
      if (!lines.empty()) lines += "\n";
      lines += s;
    }
    (void)ice.set_servers(lines);
  }
  if (servers && !servers->username.empty())
    (void)ice.set_turn_credentials(servers->username, servers->credential);
  if (proxy_)
    (void)ice.set_proxy(
        proxy_->socks5 ? nq::ice::ProxyKind::Socks5 : nq::ice::ProxyKind::HttpConnect, proxy_->host,
        proxy_->port, proxy_->username, proxy_->password);
  (void)ice.set_controlling(peer.controlling);
  (void)ice.set_relay_only(relay_only_);

  auto trickle = std::make_shared<Trickle>();
  trickle->client = client_.get();
  trickle->timers = &timers();
  trickle->cancel = &cancel;
  trickle->peer_link = peer.link;
  trickle->sealer = &*sealer;
  trickle->call = peer.call;
  // Started before gathering, so candidates are posted as they are found and not after the whole
  // gather time.
  auto job = rt_->spawn(trickle_job(*rt_, trickle));

  bool first = true;
  auto gathered = ice.gather(timings_.gather, [&](const nq::ice::Gathered& g) {
    SignalMessage m(SignalType::Candidate, own_link);
    // The first candidate travels inside the offer or answer, together with the key and the
    // credentials the peer needs for its checks. Three candidates on the dialling side thus become
    // one Offer and two Candidate signals.
    if (first) {
      first = false;
      m.type = peer.controlling ? SignalType::Offer : SignalType::Answer;
      m.key = own_key;
      m.ufrag = g.ufrag;
      m.pwd = g.password;
      if (peer.controlling) m.resume = peer.resume;
    }
    m.candidates.emplace_back(g.candidate);
    m.call = peer.call;
    trickle->out.put(std::move(m));
  });
  // Without this the job would wait for another signal and the wait below would not end.
  trickle->out.close();
  try {
    // Has to come before the returns below, since the job uses the sealer and the cancel through
    // pointers.
    job.wait();
  } catch (...) {
    // A runtime that shuts down cancels the job's task; the job itself has ended.
  }

  // If first is still true there was no candidate, so no offer or answer was made either.
  if (!gathered || first) {
    if (cancel.requested()) return fail(K::Canceled);
    return fail(relay_only_ ? K::NoRelay : K::NoRoute);
  }
  auto send_cancel = [&] {
    send_control(*client_, peer.link, *sealer, peer.call, SignalType::Cancel, timers());
  };
  if (cancel.requested()) {
    if (trickle->take_cancel()) send_cancel();
    return fail(K::Canceled);
  }

  Remote remote{ice};
  // The answering side has the caller's credentials and first candidates already and can begin its
  // checks in the first pass.
  if (peer.offer) remote.take(*peer.offer);
  if (progress) progress(Progress::Calling);

  // Both limits are in wall-clock milliseconds from the start. The deadline begins at the answer
  // limit and is only ever raised, by ringing, an accept or an answer.
  int64_t deadline = start + timings_.answer.count();
  const int64_t ring_limit = start + timings_.ringing.count();
  bool heard = false, answered = false, stop = false, peer_canceled = false, busy = false;
  for (;;) {
    const int64_t now = wall_now();
    // Checked before the queue is read, so a signal that is still unread at the deadline no longer
    // extends it.
    if (now >= deadline) break;
    while (auto m = signals.try_receive()) {
      switch (m->type) {
        case SignalType::Answer:
          deadline = std::max(deadline, now + timings_.after_accept.count());
          answered = heard = true;
          remote.take(*m);
          break;
        case SignalType::Ringing:
          deadline = std::max(deadline, ring_limit);
          heard = true;
          if (progress) progress(Progress::Ringing);
          break;
        case SignalType::Accept:
          // The max keeps a later limit in place: an accept at 10 s asks for 55 s, but if ringing
          // had already set 90 s, it stays at 90 s.
          deadline = std::max(deadline, now + timings_.after_accept.count());
          answered = heard = true;
          if (progress) progress(Progress::Accepted);
          break;
        case SignalType::Cancel:
          stop = peer_canceled = true;
          break;
        case SignalType::Decline:
          stop = true;
          break;
        case SignalType::Busy:
          stop = busy = true;
          break;
        default:
          remote.take(*m);
          break;
      }
    }
    // Judged after the queue is drained, so the order in which the signals came does not matter.
    // It also goes before the local cancel, so nothing is posted back to a peer that has already
    // ended the call.
    if (stop) return fail(busy ? K::Busy : peer_canceled ? K::Canceled : K::Declined);
    if (cancel.requested()) {
      // No take_cancel here: the job has ended, and a cancel it had seen would have returned
      // before the loop.
      if (!cancel.quiet()) send_cancel();
      return fail(K::Canceled);
    }
    // The slice runs on the steady clock, unlike the deadlines, so the loop keeps turning even
    // while the timers' clock stands still.
    const auto slice_end = std::chrono::steady_clock::now() + timings_.poll;
    auto checked = ice.check(timings_.poll);
    // An error from the check is treated like no pair yet; the loop goes on until the deadline.
    if (checked && *checked) {
      const std::string route = ice.selected();
      std::lock_guard lock(identity_->mu);
      auto call =
          nq::call::Call::over_ice(identity_->identity, ice, peer.controlling, peer.fingerprint);
      if (!call) return fail(K::Other, call.error().display());
      return Connected{peer.call.value_or(""), route, std::move(*call), peer.fingerprint};
    }
    // The agent returns at once while it has nothing to check (no answer yet): the rest of
    // the slice waits for the peer's next signal.
    signals.wait_until(slice_end);
  }

  // Reached when the deadline passes. The peer, on whichever side, may still be trying and is told
  // to stop.
  send_cancel();
  if (!heard)
    return fail(K::Other, peer.controlling ? texts::kPeerUnreachable : texts::kCallerGone);
  // Ringing alone ends as NoAnswer; once an accept or an answer came in, the fault lies with the
  // path and it is NoConnection.
  return fail(answered ? K::NoConnection : K::NoAnswer);
}

asio::awaitable<Outcome> Negotiator::dial(nq::identity::Fingerprint peer, std::string call_id,
                                          std::optional<std::string> resume,
                                          std::shared_ptr<Cancel> cancel, OnProgress progress) {
  // The job works on pointers to this coroutine's parameters. They live in its frame, which stays
  // until the awaited job has ended, and the shared pointer among them keeps the cancel alive.
  Negotiator* self = this;
  auto* args = &peer;
  auto* id = &call_id;
  auto* res = &resume;
  Cancel* c = cancel.get();
  auto* on = &progress;
  co_return co_await rt_->long_job([=](std::stop_token stop) {
    // If the stop was requested before the job began, the callback runs right here in the
    // constructor, and place returns Canceled at its first check.
    std::stop_callback when_stopped(stop, [c] { c->cancel(); });
    return self->place(*args, *id, *res, *c, *on);
  });
}

asio::awaitable<Outcome> Negotiator::answer(SignalMessage offer, std::shared_ptr<Cancel> cancel,
                                            OnProgress progress) {
  Negotiator* self = this;
  auto* o = &offer;
  Cancel* c = cancel.get();
  auto* on = &progress;
  // Works as in dial, but accept does not look at the cancel first: one requested early is noticed
  // by the trickle job or after gathering.
  co_return co_await rt_->long_job([=](std::stop_token stop) {
    std::stop_callback when_stopped(stop, [c] { c->cancel(); });
    return self->accept(*o, *c, *on);
  });
}

}  // namespace quindrel::calls::negotiation
