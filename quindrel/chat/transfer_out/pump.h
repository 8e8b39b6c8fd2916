// The pump: carries frame lines over a live direct session at a pace that follows the
// acknowledgements, for one leg. It sends by a token rate (window frames per second, a
// burst of at most a fifth of a second's worth, at least one frame), counts acknowledgements
// in send order only, and ends when every frame is acknowledged, the session goes down or
// refuses, a frame in flight is given up, acknowledgements stall, or the caller stops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "quindrel/chat/transfer_out/pace.h"
#include "quindrel/chat/transfer_out/staging.h"
#include "quindrel/roads/road_call.h"
#include "quindrel/runtime/timers.h"

namespace quindrel::chat::transfer_out {

// What a leg needs of a direct session.
using Session = quindrel::roads::RoadCall;

inline constexpr auto kStallLimit = std::chrono::seconds(6);

struct PumpSettings {
  std::chrono::milliseconds pass_interval{20};
  size_t in_flight_cap = 64;
  bool stall_rule = true;
  // Asked at the start and once a second: kNarrow, kWide or kFixed.
  std::function<int()> pace_kind;
  // Asked once a pass; true ends the run (the transfer was stopped).
  std::function<bool()> stopped;
  // Frames acknowledged so far in this run, told only when the count changed.
  std::function<void(uint32_t)> progress;
};

struct PumpResult {
  uint32_t acknowledged = 0;  // in order, from the start index on
  bool finished = false;
  friend bool operator==(const PumpResult&, const PumpResult&) = default;
};

// Sends lines[start...] over the session. Sleeps between passes on `timers`; a stop request
// on `stop` ends the run unfinished like the stop test.
// Blocking (for the whole leg): run on the long-job pool.
PumpResult pump(Session& session, const FrameLines& lines, uint32_t start,
                const PumpSettings& settings, quindrel::runtime::Timers& timers,
                std::stop_token stop = {});

}  // namespace quindrel::chat::transfer_out
