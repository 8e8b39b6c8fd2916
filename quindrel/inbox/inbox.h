// The running inbox: keeps the own identity registered on every rendezvous server, long-
// polls the current server, sweeps the others now and then, refreshes the signed server
// list when due, and hands every new item, opened and decoded, to one consumer.
//
//   auto [inbox, items] = Inbox::start(rt, session->identity(), endpoints, clients,
//                                      [&](std::string_view key) { return blocked(key); },
//                                      kDesktopTimings, [&](std::string_view from) {
//                                        return is_contact(from);  // offers the gate hurries
//                                      });
//   while (auto item = co_await items.receive()) ...
//   inbox->register_now();  // the network route changed, or the machine woke
//
// Dropping the Inbox ends its tasks (requests in flight are abandoned) and waits for them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nq/identity.h"
#include "quindrel/clients/clients.h"
#include "quindrel/endpoints/endpoints.h"
#include "quindrel/inbox/channel.h"
#include "quindrel/inbox/gate.h"
#include "quindrel/inbox/journal.h"
#include "quindrel/inbox/seen.h"
#include "quindrel/rendezvous/rendezvous.h"
#include "quindrel/runtime/runtime.h"
#include "quindrel/session/session.h"
#include "quindrel/signal/signal.h"

namespace quindrel::inbox {

using runtime::Duration;

struct Timings {
  Duration sweep_period;         // before each sweep of the other servers
  Duration failure_pause;        // after a failed long poll
  Duration registration_period;  // between registration passes, unless woken
};
inline constexpr Timings kDesktopTimings{std::chrono::seconds(15), std::chrono::seconds(3),
                                         std::chrono::hours(6)};

// A registration pass asks every server at most this many times.
inline constexpr int kRegistrationAttempts = 8;
inline constexpr Duration kFirstBackoff = std::chrono::seconds(2);
inline constexpr Duration kBackoffCap = std::chrono::seconds(120);

// Given the sender's 64-digit lower-case hex key: true when the sender is blocked.
using Blocked = std::function<bool(std::string_view key)>;

// What became of one fetched item.
enum class Outcome : uint8_t {
  Delivered,
  Duplicate,     // seen recently
  Unreadable,    // did not open with the own identity, or did not decode
  BadSender,     // "from" is no fingerprint, or "key" is not the key of "from"
  Blocked,       // the sender is blocked
  Unproven,      // a call signal that does not prove its sender
  ReceiverGone,  // nobody takes items any more
};

struct Counts {
  uint64_t delivered = 0, duplicate = 0, unreadable = 0, bad_sender = 0, blocked = 0,
           receiver_gone = 0;
  uint64_t overflowed = 0;  // found no room in their server's queue
  uint64_t waiting = 0;     // queued, not opened yet
  uint64_t unproven = 0;    // call signals dropped for not proving their sender
};

// The guard of a mutex (a holder that threw has released it already).
template <class M>
std::unique_lock<M> lock(M& mu) {
  return std::unique_lock<M>(mu);
}

// Opens the envelope's payload with the identity and decodes the signal; nothing when
// either fails. Blocking (RSA): call on the blocking pool.
std::optional<signal::SignalMessage> open(const nq::identity::Identity& identity,
                                          const rendezvous::Envelope& envelope);

// The registration task's wake-up: one permit, so several wake-ups before the task next
// waits count as one. Thread model: any thread.
class Wake {
 public:
  explicit Wake(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void notify() { ch_.try_send(std::error_code{}, 0); }
  asio::awaitable<void> wait();

 private:
  asio::experimental::concurrent_channel<void(std::error_code, int)> ch_;
};

// The state the tasks share. Thread model: any thread; `seen_mu` and the identity's mutex
// are never held together, and neither across a network wait. Opening takes no lock: the
// identity handle opens from several threads, and signing and calls never wait on it.
struct Shared {
  Shared(runtime::Runtime& rt, std::shared_ptr<session::SharedIdentity> identity,
         std::shared_ptr<endpoints::Endpoints> endpoints, std::shared_ptr<clients::Clients> clients,
         Blocked blocked, Sender sender, GateLimits limits = {}, Known known = nullptr);

  // De-duplicates, opens, checks the sender and delivers one envelope: a call signal only
  // once it proves its sender as a relayed chat item does (chat items are checked by the
  // messenger). Blocking (RSA).
  Outcome dispatch(rendezvous::Envelope envelope);
  // Queues the envelopes behind their server's gate and opens, on the blocking pool, what the
  // gate lets through now; the rest waits for `drain`.
  asio::awaitable<void> dispatch_all(std::vector<rendezvous::Envelope> envelopes);
  // Opens what the gate lets through now. Blocking (RSA).
  void open_due();
  // Whether a new fetch may go: nothing fetched is waiting for the journal (what waited is
  // written now if it can be) and the consumer can store. Blocking (file system).
  bool may_fetch();
  // Queues what a previous run left in the journal, ahead of anything fetched.
  void queue_left();
  std::shared_ptr<rendezvous::Rendezvous> client(const fleet::Endpoint& endpoint);
  // Fetches and adopts the signed server list when it is due.
  asio::awaitable<void> refresh_fleet();
  Counts counts() const;

  runtime::Runtime& rt;
  const Blocked blocked;
  std::mutex seen_mu;
  Seen seen;
  const std::shared_ptr<session::SharedIdentity> identity;
  const std::shared_ptr<endpoints::Endpoints> endpoints;
  const std::shared_ptr<clients::Clients> clients;
  Sender sender;
  // The clock of `seen`.
  const runtime::TimePoint started;
  // Fired when the inbox goes, so a request in flight ends at once.
  std::stop_source stop;
  Gate gate;
  // Rung when envelopes are left waiting in the gate.
  Wake queued;
  // Where fetched envelopes are kept until settled; none: kept in memory only.
  std::shared_ptr<Journal> journal;
  // Set by the consumer while its store refuses to write: nothing new is fetched.
  std::atomic<bool> store_blocked{false};

 private:
  // Fetched envelopes the journal could not take yet (disk full, read-only, at its bound).
  std::mutex unkept_mu_;
  std::vector<rendezvous::Envelope> unkept_;
  // Envelopes handed on to the gate; false while the journal refuses.
  bool keep(std::vector<rendezvous::Envelope>& envelopes);
  std::atomic<uint64_t> delivered_{0}, duplicate_{0}, unreadable_{0}, bad_sender_{0}, blocked_{0},
      receiver_gone_{0}, overflowed_{0}, unproven_{0};
};

// Registers on every server, at most kRegistrationAttempts times while none accepts, with a
// doubling back-off.
asio::awaitable<void> register_everywhere(Shared& shared);
// The three tasks; each runs until cancelled.
asio::awaitable<void> stay_registered(std::shared_ptr<Shared> shared, std::shared_ptr<Wake> wake,
                                      Timings timings);
asio::awaitable<void> long_poll(std::shared_ptr<Shared> shared, Timings timings);
asio::awaitable<void> sweep(std::shared_ptr<Shared> shared, Timings timings);
// Opens what waits in the gate as it comes due.
asio::awaitable<void> drain(std::shared_ptr<Shared> shared);

// Thread model: any thread. Drop it off the runtime's worker threads (or from a task other
// than its own three), before the runtime.
class Inbox {
 public:
  static std::pair<std::shared_ptr<Inbox>, Receiver> start(
      runtime::Runtime& rt, std::shared_ptr<session::SharedIdentity> identity,
      std::shared_ptr<endpoints::Endpoints> endpoints, std::shared_ptr<clients::Clients> clients,
      Blocked blocked, Timings timings, Known known = nullptr,
      std::shared_ptr<Journal> journal = nullptr);
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Registers again at once, or right after the pass that is running.
  void register_now() { wake_->notify(); }
  Counts counts() const { return shared_->counts(); }
  // The consumer's store refuses to write (true) or writes again (false): while it refuses,
  // nothing new is fetched and what was fetched stays in the journal.
  void store_blocked(bool blocked) { shared_->store_blocked = blocked; }

  Inbox(std::shared_ptr<Shared> shared, std::shared_ptr<Wake> wake)
      : shared_(std::move(shared)), wake_(std::move(wake)) {}

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Wake> wake_;
  runtime::Task<void> registering_, polling_, sweeping_, draining_;
};

}  // namespace quindrel::inbox
