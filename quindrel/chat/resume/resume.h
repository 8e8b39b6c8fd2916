// What a resend pass needs besides the messenger: a per-line clock spacing attempts out,
// the envelope of a stored own line, and batches of unsent lines. Sends nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/line/chat_line.h"
#include "quindrel/chat/store/rows.h"

namespace quindrel::chat::resume {

// Lines per resend batch.
inline constexpr size_t kBatchLines = 8;
// An event (line arrived, network back, call ended) resends a line at most this often.
inline constexpr int64_t kEventGapMs = 15'000;

// Why a resend pass runs. It decides who is served, which gate a line passes, whether the
// attempt count restarts, and how far apart one transfer's probes are.
enum class ResendCause {
  Startup,        // the resend loop's first pass
  NetworkChange,  // the route changed or the computer woke
  CallStarted,    // a call with the peer became active
  CallEnded,      // the call with the peer ended
  HeardFrom,      // a chat from the peer was applied
  Tick,           // every later pass of the resend loop
  UserRetry,      // the user pressed retry
  LanLinked,      // a LAN link to the peer appeared
};

// Startup, NetworkChange and Tick serve everyone; the others one peer.
constexpr bool serves_one_peer(ResendCause c) {
  return c != ResendCause::Startup && c != ResendCause::NetworkChange && c != ResendCause::Tick;
}
// Only the timer uses the growing backoff (and grows the count); every event restarts it.
constexpr bool backs_off(ResendCause c) { return c == ResendCause::Tick; }
// Least time between two probes of one unfinished transfer.
constexpr int64_t probe_gap_ms(ResendCause c) {
  return c == ResendCause::Tick ? 60'000 : c == ResendCause::UserRetry ? 0 : 15'000;
}
// Only a probe the user asked for wakes the peer.
constexpr bool probe_notifies(ResendCause c) { return c == ResendCause::UserRetry; }

// 30 s, 60 s, 2 min, 5 min, 10 min, 30 min, then 1 h for every later index.
int64_t backoff_ms(size_t index);

// Thread model: no lock of its own; the owner serialises access.
class ResumeClock {
 public:
  bool due(std::string_view id, int64_t now_ms) const;
  bool event_due(std::string_view id, int64_t now_ms) const;
  void attempted(const std::string& id, int64_t now_ms, bool reset);
  void forget(std::string_view id);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int64_t last_ms = 0;
    uint64_t attempts = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// An own line that went out (SENT) and has had no delivery receipt is sent again, as it
// was, 2 min, 10 min and 1 h apart, then every 6 h: the receiver may have lost it.
// Repeats of one pass at most.
inline constexpr int64_t kRepeatsPerPass = 256;
// When the k-th repeat (from 0) is due, counted from the line's time.
int64_t repeat_after_ms(uint64_t k);

// Thread model: no lock of its own; the owner serialises access.
class RepeatClock {
 public:
  // Whether a repeat of the line written at `at_ms` is due at `now_ms`, and if so records
  // it. A line first met late (after a restart) is repeated once at once; then at the
  // schedule's next step.
  bool due(const std::string& id, int64_t at_ms, int64_t now_ms);
  // A repeat that did not go out is not counted: the line is met as new at the next pass.
  void missed(const std::string& id) { done_.erase(id); }
  // Keeps only the lines named: the others were delivered, or are gone.
  void keep_only(const std::set<std::string>& ids);
  size_t size() const { return done_.size(); }

 private:
  std::map<std::string, uint64_t, std::less<>> done_;  // the last step repeated
};

// "lat,lon" with blanks allowed around both numbers; none outside the globe.
std::optional<std::pair<double, double>> parse_place(std::string_view text);
// The envelope that sends a stored own text or location again (a time to live, never the
// conversation's timer version); none for other kinds.
std::optional<envelope::ChatEnvelope> envelope_for(const line::ChatLine& line);
// Oldest first, in groups of kBatchLines.
std::vector<std::vector<line::ChatLine>> batches(std::vector<line::ChatLine> lines);

// Lines picked for one pass, grouped by conversation key in the order each key first
// appears; lines keep the read order within a group.
using Groups = std::vector<std::pair<std::string, std::vector<line::ChatLine>>>;
// The selection of a text step: from `unsent` (in read order) the own TEXT and LOCATION
// lines, SENDING or FAILED, whose envelope can be rebuilt, not in `flying`, of `only_key`
// when given, and let through by the cause's gate; each picked line is recorded in `clock`.
Groups pick(std::vector<store::ThreadLine> unsent, const std::set<std::string>& flying,
            ResumeClock& clock, const std::optional<std::string>& only_key, ResendCause cause,
            int64_t now_ms);

}  // namespace quindrel::chat::resume
