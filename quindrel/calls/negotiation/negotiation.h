// Sets up one call between two installations that may both sit behind address translation:
// checks who the peer is, gathers ICE candidates, trickles them to the peer as sealed signals
// through the rendezvous server, takes the peer's signals from the call-signal router, runs
// the checks until a pair is selected and starts the encrypted call over it.
//
//   Negotiator n(rt, identity, client, router);
//   auto out = co_await n.dial(peer, call_id, std::nullopt, cancel, on_progress);  // a task
//   // or, on a long-job worker: n.place(peer, call_id, std::nullopt, *cancel, on_progress)
//
// The ringing, accept, decline and busy signals are the call service's, not sent here.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "nq/call.h"
#include "nq/identity.h"
#include "quindrel/calls/negotiation/outcome.h"
#include "quindrel/calls/router/router.h"
#include "quindrel/chat/send/seal_batch.h"
#include "quindrel/rendezvous/proxy_settings.h"
#include "quindrel/rendezvous/rendezvous.h"
#include "quindrel/runtime/runtime.h"
#include "quindrel/session/session.h"
#include "quindrel/signal/signal.h"

namespace quindrel::calls::negotiation {

using signal::SignalMessage;
using signal::SignalType;

// Remote candidates handed to the agent per negotiation: each one makes the agent send
// checks to that address, and the offer alone may bring 32.
inline constexpr size_t kMaxRemoteCandidates = 64;
// Posts of one cancel signal; after failed post n, n seconds pass before the next.
inline constexpr int kCancelAttempts = 3;
// The kind and push words of posted call signals.
inline constexpr std::string_view kKindCall = "call";
inline constexpr std::string_view kPushCancel = "cancel";
inline constexpr std::string_view kPushResume = "resume";

struct Connected {
  std::string call_id;  // empty when the call has none
  std::string route;    // the selected pair: its local and its remote side
  // Set up over the selected pair, not yet started; always present in an outcome of a
  // negotiation (optional only so that a task can hold an outcome before it has one).
  std::optional<nq::call::Call> call;
  nq::identity::Fingerprint peer;
};

using Outcome = std::expected<Connected, CallFailure>;
using OnProgress = std::function<void(Progress)>;

// Who and what one negotiation is about.
struct PeerRecord {
  std::string link;  // the peer's fingerprint link
  std::string key;   // the peer's public key text
  std::optional<std::string> call;
  std::optional<std::string> resume;
  nq::identity::Fingerprint fingerprint;
  std::optional<SignalMessage> offer;  // the offer being answered
  bool controlling = false;            // the dialler
};

// What every call signal to one peer carries, as a relayed chat item does: the own key, a
// message key signed for the pair (own link, peer link) and a MAC per signal under it; the
// peer drops a signal without them before routing it. Made once per negotiation or reply;
// none when the identity cannot sign or the key does not seal.
// Blocking (RSA): takes the identity's lock.
using Sealer = chat::send::BatchSealer;
std::optional<Sealer> call_sealer(session::SharedIdentity& identity,
                                  const nq::identity::Fingerprint& peer, std::string_view peer_key);

// Posts one control signal (`from`, the call id and the proof) to the peer, sealed to its
// key: a cancel up to three times, not quiet and with the push word "cancel", pausing on
// `timers` between attempts; any other type once, quiet. True once a post succeeded.
// Blocking (network, pauses): call on a long-job worker.
bool send_control(const rendezvous::Rendezvous& client, std::string_view peer_link,
                  const Sealer& sealer, const std::optional<std::string>& call, SignalType type,
                  runtime::Timers& timers, std::stop_token stop = {});

// Built per attempt by the call service and owned by the thread that runs it.
// Blocking: place, accept and negotiate hold the calling thread for the whole set-up; call
// them on a long-job worker (dial and answer do).
class Negotiator {
 public:
  Negotiator(runtime::Runtime& rt, std::shared_ptr<session::SharedIdentity> identity,
             std::shared_ptr<rendezvous::Rendezvous> client,
             std::shared_ptr<router::CallRouter> router, Timings timings = {},
             bool relay_only = false, std::optional<rendezvous::ProxySettings> proxy = std::nullopt)
      : rt_(&rt),
        identity_(std::move(identity)),
        client_(std::move(client)),
        router_(std::move(router)),
        timings_(timings),
        relay_only_(relay_only),
        proxy_(std::move(proxy)) {}

  // The clock of the wall-clock deadlines and the pauses between cancel posts; the
  // runtime's unless set. Must outlive the negotiator.
  void use_timers(runtime::Timers& timers) { timers_ = &timers; }

  Outcome place(const nq::identity::Fingerprint& peer, std::string_view call_id,
                std::optional<std::string> resume, Cancel& cancel, const OnProgress& progress);
  Outcome accept(const SignalMessage& offer, Cancel& cancel, const OnProgress& progress);
  Outcome negotiate(PeerRecord peer, Cancel& cancel, const OnProgress& progress);

  // place and accept on the runtime's long-job pool, from a task. Cancelling the task cancels
  // the negotiation (the peer is told); the task still waits for its end.
  asio::awaitable<Outcome> dial(nq::identity::Fingerprint peer, std::string call_id,
                                std::optional<std::string> resume, std::shared_ptr<Cancel> cancel,
                                OnProgress progress);
  asio::awaitable<Outcome> answer(SignalMessage offer, std::shared_ptr<Cancel> cancel,
                                  OnProgress progress);

 private:
  runtime::Timers& timers() { return timers_ ? *timers_ : rt_->timers(); }
  int64_t wall_now();

  runtime::Runtime* rt_;
  std::shared_ptr<session::SharedIdentity> identity_;
  std::shared_ptr<rendezvous::Rendezvous> client_;
  std::shared_ptr<router::CallRouter> router_;
  Timings timings_;
  bool relay_only_;
  std::optional<rendezvous::ProxySettings> proxy_;
  runtime::Timers* timers_ = nullptr;
};

}  // namespace quindrel::calls::negotiation
