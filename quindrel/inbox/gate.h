// How fast the offers of each rendezvous server are opened. Anyone may post boxes that need
// an RSA decryption to be told from real items, and a server may serve any number of them.
// Each server has two lanes, each with a rate of opens and a bounded queue (what overflows
// is counted). Offers whose claimed sender is a contact wait in that contact's queue; the
// contacts' queues are taken in turn at a rate high enough for a burst or a day's backlog and
// low enough to bound what a flood claiming a contact costs. Everything else (strangers, no
// claim) shares one queue at a low rate, paused longer each time while its offers do not
// open; an offer that opens but names no valid sender, a blocked one or an unproven call
// signal counts as not opening.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quindrel/rendezvous/answers.h"
#include "util/clock.h"

namespace quindrel::inbox {

using nq::util::TimePoint;

// An open costs about 2.5 ms of one core: the contacts' rate holds a flood claiming a
// contact to a fifth of a core (its first burst of 2.5 s aside), and opens a contact's day
// of lines in seconds.
struct GateLimits {
  // The strangers' lane: at once after a quiet minute, then evenly; paused after that many
  // offers in a row that do not open, doubling up to the cap.
  size_t opens_per_minute = 240;
  int failures_before_pause = 8;
  std::chrono::nanoseconds first_pause = std::chrono::seconds(10);
  std::chrono::nanoseconds pause_cap = std::chrono::minutes(10);
  size_t queued_per_server = 32'768;
  // The contacts' lane, without a pause: that many at once after a quiet spell, then evenly.
  size_t contact_opens_per_minute = 4'000;
  size_t contact_burst = 1'000;
  size_t contacts_queued_per_server = 32'768;
};

enum class Opened : uint8_t { Yes, No, NotTried };

// Given an offer's claimed sender ("from", unchecked until opened): whether it is a contact.
using Known = std::function<bool(std::string_view from)>;

// Thread model: any thread; `mu_` guards the state. `known` is called without it held.
class Gate {
 public:
  explicit Gate(GateLimits limits = {}, Known known = nullptr)
      : limits_(limits), known_(std::move(known)) {}

  // Queues the envelopes behind those of their lanes; gives how many found no room.
  size_t queue(std::vector<rendezvous::Envelope> envelopes);
  // The next envelope that may be opened at `now`, its open charged to its lane.
  std::optional<rendezvous::Envelope> next(TimePoint now);
  // What became of an envelope `next` gave (by its server and claimed sender): a stranger's
  // that did not open counts toward the strangers' pause, one that did ends it; one not tried
  // (a copy) gives its open back.
  void opened(const std::string& server, const std::string& from, Opened result, TimePoint now);
  // When `next` may give an envelope again; none when nothing waits.
  std::optional<TimePoint> due(TimePoint now) const;
  size_t waiting() const;

 private:
  // A rate: the theoretical arrival time of its next open.
  struct Rate {
    size_t per_minute;
    size_t burst;  // may go at once
    TimePoint free_at{};
    std::chrono::nanoseconds cost() const;
    TimePoint ready_at() const;
    void charge(TimePoint now) { free_at = std::max(free_at, now) + cost(); }
  };
  struct Server {
    std::deque<rendezvous::Envelope> strangers;
    Rate strangers_rate;
    TimePoint paused_until{};
    int failures = 0;
    std::chrono::nanoseconds pause{0};
    std::map<std::string, std::deque<rendezvous::Envelope>, std::less<>> contacts;  // by claim
    Rate contacts_rate;
    size_t contacts_queued = 0;
    std::string turn;  // the contact taken last
    std::optional<rendezvous::Envelope> take_contact(TimePoint now);
    std::optional<rendezvous::Envelope> take_stranger(TimePoint now);
  };
  Server& server(const std::string& url);

  const GateLimits limits_;
  const Known known_;
  mutable std::mutex mu_;
  std::map<std::string, Server> servers_;
};

}  // namespace quindrel::inbox
