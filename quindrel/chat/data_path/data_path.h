// A direct data path to a peer for one transfer: the two ends trade ICE credentials and
// candidates in "dpo" (offer), "dpa" (answer) and "dpx" (decline) envelopes over any road,
// check host and server-reflexive pairs, then build an authenticated call over the selected
// pair. Relay candidates never take part: the path exists only when the devices reach each
// other directly or through address translation.
//
//   DataPaths paths(timers);
//   auto call = paths.open(me, peer, id, in_call, {}, send);       // on a long-job worker
//   paths.answer(me, peer_key, offer, in_call, {}, send, roads, texts, stop);  // likewise
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "nq/call.h"
#include "nq/ice.h"
#include "nq/identity.h"
#include "quindrel/chat/data_path/candidates/candidates.h"
#include "quindrel/roads/road_call.h"
#include "quindrel/runtime/timers.h"

namespace quindrel::chat::data_path {

using namespace std::chrono_literals;

// The limits; real programs use the defaults.
struct Timings {
  std::chrono::milliseconds gather = 4s;
  std::chrono::milliseconds answer_in_call = 8s, answer_otherwise = 45s;
  std::chrono::milliseconds checks_in_call = 8s, checks_otherwise = 20s;
  std::chrono::milliseconds check_slice = 200ms;
  std::chrono::milliseconds handshake = 10s, handshake_poll = 50ms;
  std::chrono::milliseconds reader_pause = 40ms;
};

// Our own identity behind the mutex every user of it takes.
struct Own {
  std::mutex& mu;
  const nq::identity::Identity& identity;
};

// What an answer brings to a waiting opener.
struct Remote {
  std::string ufrag, password;
  std::vector<std::string> candidates;
};

// The answerer's record of a path being set up.
struct Answering {
  std::string peer;   // the offering peer's key, lower-case hex
  std::string ufrag;  // of the offer being answered
  friend bool operator==(const Answering&, const Answering&) = default;
};

// The offer an answer starts from.
struct Offer {
  std::string id, ufrag, password;
  std::vector<std::string> candidates;
};

// Sends one envelope line to the peer; true when it went out.
using Send = std::function<bool(const std::string& line)>;
// Texts that arrived over an answered path, in batches.
using Texts = std::function<void(const std::vector<std::string>&)>;
using Call = std::shared_ptr<roads::CallRoad>;

// A new agent with the STUN servers of the configured list and the role; none on failure.
std::optional<nq::ice::Ice> agent(const std::vector<std::string>& configured, bool controlling);
// Gathers (up to `limit`) and gives the candidate lines to offer; none when nothing usable.
// Blocking: up to the limit.
std::optional<std::vector<std::string>> gather(nq::ice::Ice& ice,
                                               std::chrono::milliseconds limit = 4s);
// Hands the peer's credentials and at most 12 kept candidates to the agent; bad lines add
// nothing (the checks decide).
void apply(nq::ice::Ice& ice, const Remote& remote);
// Builds the call over the agent's selected pair (under the identity's lock), starts it and
// polls its state until active; none when it ends, fails or the handshake limit passes (then
// it is hung up). Blocking: up to the handshake limit, on `timers`.
Call established(Own own, const nq::ice::Ice& ice, bool controlling,
                 const nq::identity::Fingerprint& peer, runtime::Timers& timers,
                 const Timings& timings = {}, std::stop_token stop = {});

// Thread model: any thread; each table behind its own mutex, held only for a lookup or an
// update, never two at once. Blocking: open and answer hold their thread for the path's
// set-up (answer for its whole life); call them on a long-job worker.
class DataPaths {
 public:
  // The clock and sleeps of every limit but ICE's own slices; must outlive the object.
  explicit DataPaths(runtime::Timers& timers, Timings timings = {})
      : timers_(&timers), timings_(timings) {}

  // Opens a path for `id` to `peer`: offers, waits for the answer, checks, builds the call.
  // Gives a live call, or none.
  Call open(Own own, const nq::identity::Fingerprint& peer, const std::string& id, bool in_call,
            const std::vector<std::string>& servers, const Send& send, std::stop_token stop = {});
  // Answers an offer of `peer` and serves the path until its call ends: the call is the
  // peer's link in `roads` meanwhile, and what arrives over it goes to `texts`.
  void answer(Own own, const nq::identity::Fingerprint& peer, const Offer& offer, bool in_call,
              const std::vector<std::string>& servers, const Send& send, roads::Roads& roads,
              const Texts& texts, std::stop_token stop = {});

  // 0: answer the offer; 1: a repeat of an offer being answered, ignore it; 2: refuse it.
  int offer_reply(const std::string& id, const std::string& peer, const std::string& ufrag) const;
  // Hands the answer to the opener waiting under `id`; dropped when none waits.
  void on_answer(const std::string& id, Remote remote);
  // Tells the opener waiting under `id` that the peer declined.
  void on_decline(const std::string& id);

  // Before an answer is started: takes one place under the bound on answers in progress (at
  // most 4, at most 2 per peer) and records the answer, so a repeat arriving before the
  // answer runs is seen as one. The offer is looked at again in the same step: of two
  // deliveries that both passed offer_reply, one takes it and the other is a Repeat. Full when
  // no place is free. Every claim taken is released.
  enum class Claim : uint8_t { Taken, Repeat, Full };
  Claim claim(const std::string& id, const std::string& peer, const std::string& ufrag);
  void release(const std::string& id, const std::string& peer, const std::string& ufrag);

  size_t waiting() const;
  size_t answering() const;
  // Paths whose checks run, their deadline already set.
  size_t checking() const { return checking_.load(); }

  static constexpr size_t kMostAnswers = 4;
  static constexpr size_t kMostAnswersPerPeer = 2;

 private:
  struct Slot;
  // Runs the checks until a pair is selected or the deadline; true when connected.
  bool checks(nq::ice::Ice& ice, bool in_call, std::stop_token stop);

  runtime::Timers* timers_;
  Timings timings_;
  mutable std::mutex waiting_mu_;
  std::map<std::string, std::shared_ptr<Slot>> waiting_;
  mutable std::mutex answering_mu_;
  std::map<std::string, Answering> answering_;
  std::mutex bound_mu_;  // the bound on answers in progress
  std::map<std::string, size_t> in_progress_;
  std::atomic<size_t> checking_{0};
};

}  // namespace quindrel::chat::data_path
