// Counts what became of the frames of the current reporting interval.
//
// Thread model: owned by one call; every method on that call's media thread.
#pragma once

#include <cstdint>

#include "native/call/quality/report.h"

namespace nq::call::quality {

struct ReceiveWindow {
  uint32_t played_frames = 0;
  uint32_t lost_frames = 0;
  uint32_t underrun_frames = 0;

  void played() { ++played_frames; }
  void lost() { ++lost_frames; }
  void underrun() { ++underrun_frames; }
  // The interval's report; the counters start again at 0.
  Report take(uint8_t capability, uint16_t jitter_ms);
};

}  // namespace nq::call::quality
