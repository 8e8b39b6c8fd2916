// The call-signal router: the inbox loop routes every call signal here. A signal from a peer
// whose negotiation is running goes straight into that negotiation's channel; one that comes
// early (the dialler's candidates while the phone still rings) is held and handed over when
// the negotiation claims the peer; a new offer goes to the call service, and an offer from a
// peer we are negotiating with is glare.
//
//   auto router = CallRouter::make();
//   auto [handle, signals] = router->claim(peer_link, call_id, now_ms);   // negotiation
//   Routed r = router->route(std::move(message), endpoint_url, age_ms, now_ms);  // inbox loop
//
// Times are wall-clock milliseconds given by the callers, so tests pass their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quindrel/signal/signal.h"

namespace quindrel::calls::router {

using signal::SignalMessage;
using signal::SignalType;

// Peers with held signals at a time, and signals held per peer.
inline constexpr size_t kMaxHeldPeers = 64;
inline constexpr size_t kMaxHeldPerPeer = 64;
// How long a held signal may wait for its claim; a cancel waits less, since a call it
// cancelled is long gone by then.
inline constexpr int64_t kHoldMs = 90'000;
inline constexpr int64_t kCancelHoldMs = 20'000;

namespace detail {
struct SignalQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SignalMessage> items;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end of an unbounded channel of signals: sending never waits.
// Thread model: one owner at a time; the two ends may be used from different threads.
class SignalSender {
 public:
  SignalSender(SignalSender&&) noexcept = default;
  SignalSender& operator=(SignalSender&& o) noexcept;
  SignalSender(const SignalSender&) = delete;
  SignalSender& operator=(const SignalSender&) = delete;
  ~SignalSender() { close(); }

  // False (and the message dropped) when the receiving end is gone.
  bool send(SignalMessage message);

 private:
  friend std::pair<SignalSender, class SignalReceiver> signal_channel();
  explicit SignalSender(std::shared_ptr<detail::SignalQueue> q) : q_(std::move(q)) {}
  void close();
  std::shared_ptr<detail::SignalQueue> q_;
};

// Thread model: one consumer.
class SignalReceiver {
 public:
  SignalReceiver(SignalReceiver&&) noexcept = default;
  SignalReceiver& operator=(SignalReceiver&& o) noexcept;
  SignalReceiver(const SignalReceiver&) = delete;
  SignalReceiver& operator=(const SignalReceiver&) = delete;
  ~SignalReceiver() { close(); }

  // The oldest waiting signal; nothing when none waits (or the channel is closed and empty).
  std::optional<SignalMessage> try_receive();
  // Blocks until a signal waits or `until` (real time) comes; true when one waits.
  bool wait_until(std::chrono::steady_clock::time_point until);
  // The sending end is gone.
  bool closed() const;

 private:
  friend std::pair<SignalSender, SignalReceiver> signal_channel();
  explicit SignalReceiver(std::shared_ptr<detail::SignalQueue> q) : q_(std::move(q)) {}
  void close();
  std::shared_ptr<detail::SignalQueue> q_;
};

std::pair<SignalSender, SignalReceiver> signal_channel();

// Whether a signal with call id `signal_call` belongs to a claim made for `claim_call`. A
// claim without an id (a call that has none) takes every signal of its peer; a claim with
// one takes only signals that repeat it. Anyone can seal a signal to our published key and
// name any sender, so a signal without the id must not end or feed a call that has one.
bool belongs_to(const std::optional<std::string>& claim_call,
                const std::optional<std::string>& signal_call);

// An incoming offer as the call service receives it.
struct PendingOffer {
  SignalMessage message;
  std::string endpoint_url;  // the answer side posts its replies there
  int64_t sent_ms = 0;       // wall-clock ms: now minus the age the server reported
};

struct Delivered {};
struct Held {};
struct Offer {
  PendingOffer offer;
};
struct Glare {
  PendingOffer offer;
};
// The sender cancelled a call that nobody negotiates here.
struct Withdrawn {
  std::string peer;
  std::optional<std::string> call;
};
struct Ignored {};
using Routed = std::variant<Delivered, Held, Offer, Glare, Withdrawn, Ignored>;

class CallRouter;

// Owned by the negotiation; dropping it releases the claim (and the peer's held signals)
// unless a newer claim for the same peer replaced it.
class ClaimHandle {
 public:
  ClaimHandle(ClaimHandle&& o) noexcept
      : peer_(std::move(o.peer_)), router_(std::move(o.router_)), id_(o.id_) {}
  ClaimHandle& operator=(ClaimHandle&&) = delete;
  ClaimHandle(const ClaimHandle&) = delete;
  ClaimHandle& operator=(const ClaimHandle&) = delete;
  ~ClaimHandle();

  const std::string& peer() const { return peer_; }
  uint64_t id() const { return id_; }

 private:
  friend class CallRouter;
  ClaimHandle(std::string peer, std::shared_ptr<CallRouter> router, uint64_t id)
      : peer_(std::move(peer)), router_(std::move(router)), id_(id) {}
  std::string peer_;
  std::shared_ptr<CallRouter> router_;
  uint64_t id_;
};

// Thread model: any thread; one mutex guards the claims, the held queues and the counter,
// and no other lock is taken under it. One router per engine start, shared by the inbox
// loop and every negotiation.
class CallRouter : public std::enable_shared_from_this<CallRouter> {
 public:
  static std::shared_ptr<CallRouter> make() { return std::shared_ptr<CallRouter>(new CallRouter); }
  CallRouter(const CallRouter&) = delete;
  CallRouter& operator=(const CallRouter&) = delete;

  // Claims the peer (its exact link text) for a negotiation about `call` (empty: none).
  // Signals held for it that are young enough and belong to the call are already in the
  // channel, oldest first. A claim made before for the same peer is closed.
  std::pair<ClaimHandle, SignalReceiver> claim(std::string_view peer,
                                               std::optional<std::string> call, int64_t now_ms);
  Routed route(SignalMessage message, std::string_view endpoint_url, int64_t age_ms,
               int64_t now_ms);
  bool claimed(std::string_view peer) const;

  // Peers with held signals, and the signals held from one peer (for tests and the log).
  size_t held_peers() const;
  size_t held_from(std::string_view peer) const;

 private:
  friend class ClaimHandle;
  struct Claim {
    std::optional<std::string> call;
    SignalSender sender;
    uint64_t id;
  };
  struct HeldSignal {
    SignalMessage message;
    int64_t at_ms;
  };

  CallRouter() = default;
  void release(const std::string& peer, uint64_t id);
  // Under mu_.
  Routed deliver(SignalMessage message);
  void hold(SignalMessage message, int64_t at_ms);

  mutable std::mutex mu_;
  std::map<std::string, Claim, std::less<>> claims_;
  std::map<std::string, std::deque<HeldSignal>, std::less<>> held_;
  uint64_t counter_ = 0;
};

}  // namespace quindrel::calls::router
