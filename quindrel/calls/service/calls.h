// The call service: the one owner of the application's current call. Places calls over the
// rendezvous servers, rings for the offers the call-signal router hands it, answers and
// declines them, settles glare, runs the live call (its audio, its road, its monitor), ends
// and records it, and resumes a dropped call or one whose network moved.
//
//   auto calls = Calls::make(rt, {identity, session, messenger, endpoints, clients, router,
//                                 audio, on_event});
//   calls->watch_network();
//   calls->dial(key);            // returns at once; views reach on_event
//   calls->offered(offer);       // the inbox loop, for the router's Offer outcome
//
// Thread model: any thread. One mutex guards the state; it is held for each operation's
// read-modify-write only, never across network work or a wait. The event callback, the
// audio's start and the road table run under it and must not call back into the service
// (debug builds check). Tasks hold the service weakly and are never joined: a task of a
// superseded generation changes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quindrel/calls/negotiation/negotiation.h"
#include "quindrel/calls/router/router.h"
#include "quindrel/calls/service/event.h"
#include "quindrel/calls/service/pace.h"
#include "quindrel/calls/service/record.h"
#include "quindrel/calls/service/view.h"
#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/clients/clients.h"
#include "quindrel/endpoints/endpoints.h"
#include "quindrel/nearby/nearby.h"
#include "quindrel/roads/road_call.h"
#include "quindrel/runtime/runtime.h"
#include "quindrel/session/session.h"

namespace quindrel::calls::service {

using negotiation::Cancel;
using negotiation::Connected;
using negotiation::Timings;
using router::PendingOffer;

// The native call as the service, the road table and the audio share it.
using NativeCall = std::shared_ptr<roads::CallRoad>;

// How long an offer may have travelled and still ring; how long a ring lasts.
inline constexpr int64_t kStaleOfferMs = 60'000;
inline constexpr std::chrono::seconds kRingLimit{60};
// Lines of calls from one sender that never connected (missed, busy, declined): one a
// period, later ones folded into it. Busy replies to one sender: one a period.
inline constexpr std::chrono::seconds kQuietRecordPeriod{60};
inline constexpr std::chrono::seconds kBusyReplyPeriod{10};
// The monitor's period and its audio check (every kAudioEvery ticks, 2 s).
inline constexpr std::chrono::milliseconds kMonitorTick{250};
inline constexpr int kAudioEvery = 8;
// Pauses before the redials of a dropped call, waited in steps.
inline constexpr std::chrono::seconds kRedialPauses[kRedials] = {std::chrono::seconds(0),
                                                                  std::chrono::seconds(3),
                                                                  std::chrono::seconds(6)};
inline constexpr std::chrono::milliseconds kRedialStep{50};
// The waiting side of a dropped call gives up after this.
inline constexpr std::chrono::seconds kAwaitRedial{60};
inline constexpr std::chrono::seconds kWatchPeriod{2};
// Local-network calls: the fixed port, the dialler's and the waiting side's limits, and the
// handshake poll.
inline constexpr uint16_t kLanPort = nearby::kCallPort;
inline constexpr std::chrono::seconds kLanDialLimit{60};
inline constexpr std::chrono::seconds kLanWait{61};
inline constexpr std::chrono::milliseconds kHandshakePoll{25};
// The route of a local-network call.
inline constexpr std::string_view kLanRoute = "host -> host";

// Why the audio starts: the audio bridge keeps the microphone's mute across a restart and a
// resumption, and resets it for a new call.
enum class AudioStart : uint8_t { NewCall, Restart, Resumed };

// Dropping it stops the call's audio.
class AudioHandle {
 public:
  virtual ~AudioHandle() = default;
};
using AudioPtr = std::unique_ptr<AudioHandle>;  // null: an empty handle, still a handle

// Media of a connected call. Called under the service's state mutex: must not call back
// into the service.
class Audio {
 public:
  virtual ~Audio() = default;
  virtual std::expected<AudioPtr, std::string> start(NativeCall call, std::string_view route,
                                                     AudioStart why) = 0;
  // True when captured audio is fed into the call, so a sent-packet count that stands
  // still means capture stopped.
  virtual bool drives_capture() const = 0;
};

class NoAudio final : public Audio {
 public:
  std::expected<AudioPtr, std::string> start(NativeCall, std::string_view, AudioStart) override {
    return AudioPtr();
  }
  bool drives_capture() const override { return false; }
};

// A dropped internet call that may be resumed.
struct Resuming {
  std::string peer;  // key
  std::string call_id;
  int64_t started_ms = 0;  // wall-clock ms at which it first became active
  int64_t ended_ms = 0;    // wall-clock ms at which it dropped
};

struct State {
  std::optional<PendingOffer> pending_offer;
  std::optional<std::string> call_id;  // none for local-network calls
  std::optional<Resuming> resuming;
  CallView view;
  uint64_t generation = 0;
  std::shared_ptr<Cancel> cancel;
  NativeCall native_call;
  std::optional<AudioPtr> audio_handle;
  bool dialler = false;
  bool moved = false;
};

// What the service works with.
struct Parts {
  std::shared_ptr<session::SharedIdentity> identity;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<chat::messenger::Messenger> messenger;
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<clients::Clients> clients;
  std::shared_ptr<router::CallRouter> router;
  std::shared_ptr<Audio> audio;
  // Any thread, under the state mutex for views; a record's line may reach it until the
  // runtime has stopped the service's tasks.
  Callback on_event;
};

class Calls : public std::enable_shared_from_this<Calls> {
 public:
  // The runtime must outlive the service; its timers drive every period of the service and
  // of its negotiations.
  static std::shared_ptr<Calls> make(runtime::Runtime& rt, Parts parts, Timings timings = {});
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // For the next offer or negotiation.
  void set_preferences(bool silence_unknown, bool always_relay);
  CallView view();

  // The user's commands; each returns once the state changed, the network work runs in tasks.
  std::expected<void, DialRefused> dial(std::string_view key);
  void answer() { answer_offer(false); }
  void decline();
  void hangup();

  // Local-network calls, with no server: the native call runs directly between the hosts on
  // kLanPort; "host -> host" is their route, and they are never resumed. `address` is
  // "host:port" ("[v6]:port").
  std::expected<void, DialRefused> dial_nearby(std::string_view key, std::string_view address);
  // Waits (up to kLanWait) for a contact to call; only InACall.
  std::expected<void, DialRefused> wait_for_call();

  // The router's outcomes.
  void offered(PendingOffer offer);
  void glare(PendingOffer offer);
  void withdrawn(std::string_view peer, const std::optional<std::string>& call);

  // Starts the task that watches the default route; once.
  void watch_network();
  // The route under an active internet call changed: the call is abandoned and redialled.
  void network_moved();

  // The ends of the set-up and the call (from the service's tasks).
  void connected(uint64_t generation, Connected c);
  void failed(uint64_t generation, std::string key, const negotiation::CallFailure& failure);
  void ended(uint64_t generation, std::string key, int64_t started, bool failed);
  void give_up(uint64_t generation);
  // A wait for a local-network call ended without a call: back to idle, nothing recorded.
  void stop_waiting(uint64_t generation);

  // The longest time the state mutex was held so far (for the benchmark and the log).
  std::chrono::nanoseconds longest_hold() const {
    return std::chrono::nanoseconds(longest_hold_ns_.load());
  }
  // Records of unconnected calls folded into an earlier line, and busy replies held back.
  uint64_t folded_records() const { return quiet_lines_.folded(); }
  uint64_t held_busy_replies() const { return busy_replies_.folded(); }

 private:
  class Guard;
  Calls(runtime::Runtime& rt, Parts parts, Timings timings);

  Guard lock();
  void show(Guard& g, CallView view);
  int64_t wall_ms() const;
  std::unique_ptr<negotiation::Negotiator> negotiator(std::optional<std::string_view> url);
  void progressed(uint64_t generation, const std::string& key, negotiation::Progress progress);
  void answer_offer(bool keep_role);
  void reply(const PendingOffer& offer, signal::SignalType type);
  // Records the line and the call-log row on the blocking pool; never under the mutex.
  void record(std::string key, std::string_view text, bool mine, std::chrono::seconds duration,
              bool missed);
  // Whether the offer's key is the one its sender's link names.
  static bool proven(const PendingOffer& offer);

  // The tasks; each holds the service weakly.
  static asio::awaitable<void> dial_task(std::weak_ptr<Calls> weak, uint64_t generation,
                                         std::shared_ptr<Cancel> cancel, std::string key,
                                         nq::identity::Fingerprint peer);
  static asio::awaitable<void> answer_task(std::weak_ptr<Calls> weak, uint64_t generation,
                                           std::shared_ptr<Cancel> cancel, std::string key,
                                           PendingOffer offer);
  static asio::awaitable<void> ring_timer(std::weak_ptr<Calls> weak, uint64_t generation,
                                          std::string key);
  static asio::awaitable<void> monitor(std::weak_ptr<Calls> weak, uint64_t generation,
                                       std::string key, std::string route,
                                       std::string audio_problem, std::weak_ptr<roads::CallRoad> call,
                                       int64_t started);
  static asio::awaitable<void> redial(std::weak_ptr<Calls> weak, std::string key,
                                      std::string old_id, uint64_t generation,
                                      std::shared_ptr<Cancel> cancel, bool moved);
  static asio::awaitable<void> await_redial(std::weak_ptr<Calls> weak, uint64_t generation);
  static asio::awaitable<void> watch(std::weak_ptr<Calls> weak);
  static asio::awaitable<void> nearby_task(std::weak_ptr<Calls> weak, uint64_t generation,
                                           std::shared_ptr<Cancel> cancel, std::string key,
                                           nq::identity::Fingerprint peer, std::string address);
  static asio::awaitable<void> wait_task(std::weak_ptr<Calls> weak, uint64_t generation,
                                         std::shared_ptr<Cancel> cancel);
  enum class Handshake : uint8_t { Up, Failed, Cancelled };
  // Blocking: polls the call every kHandshakePoll until it is active, ends, the cancel is
  // requested or `limit` has passed (the last two hang it up).
  static Handshake handshaken(nq::call::Call& call, const Cancel& cancel,
                              std::chrono::milliseconds limit, runtime::Timers& timers,
                              std::stop_token stop);

  runtime::Runtime& rt_;
  const Timings timings_;
  const Parts parts_;
  std::atomic<bool> silence_unknown_{false};
  std::atomic<bool> always_relay_{false};
  std::atomic<bool> watching_{false};
  SenderPace quiet_lines_{kQuietRecordPeriod};
  SenderPace busy_replies_{kBusyReplyPeriod};

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};  // the thread holding mu_, for the re-entry check
  std::atomic<int64_t> longest_hold_ns_{0};
  State state_;
};

}  // namespace quindrel::calls::service
