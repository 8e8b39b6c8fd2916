// How fast the offers of each rendezvous server are opened. Anyone may post boxes that need
// an RSA decryption to be told from real items, and a server may serve any number of them:
// each server gets a rate of opens, a pause that grows while its offers do not open, and a
// bounded queue for what waits; what overflows the queue is counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quindrel/rendezvous/answers.h"
#include "util/clock.h"

namespace quindrel::inbox {

using nq::util::TimePoint;

struct GateLimits {
  size_t opens_per_minute = 240;  // at once after a quiet minute, then evenly
  int failures_before_pause = 8;  // offers in a row that do not open
  std::chrono::nanoseconds first_pause = std::chrono::seconds(10);
  std::chrono::nanoseconds pause_cap = std::chrono::minutes(10);
  size_t queued_per_server = 32'768;
};

enum class Opened : uint8_t { Yes, No, NotTried };

// Thread model: any thread; `mu_` guards the state.
class Gate {
 public:
  explicit Gate(GateLimits limits = {}) : limits_(limits) {}

  // Queues the envelopes behind those of their servers; gives how many found no room.
  size_t queue(std::vector<rendezvous::Envelope> envelopes);
  // The next envelope that may be opened at `now`, its open charged to its server.
  std::optional<rendezvous::Envelope> next(TimePoint now);
  // What became of an envelope `next` gave: an offer that did not open counts toward its
  // server's pause, one that did ends it, one not tried (a copy) gives its open back.
  void opened(const std::string& server, Opened result, TimePoint now);
  // When `next` may give an envelope again; none when nothing waits.
  std::optional<TimePoint> due(TimePoint now) const;
  size_t waiting() const;

 private:
  struct Server {
    std::deque<rendezvous::Envelope> queue;
    TimePoint free_at{};  // the rate's theoretical arrival time
    TimePoint paused_until{};
    int failures = 0;
    std::chrono::nanoseconds pause{0};
  };
  std::chrono::nanoseconds cost() const;
  std::chrono::nanoseconds burst() const;
  TimePoint open_at(const Server& s) const;

  const GateLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Server> servers_;
};

}  // namespace quindrel::inbox
