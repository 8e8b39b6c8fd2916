/*
 * Turns the interval's three frame counters into one report and zeroes them, so a frame is counted
 * in one report only.
 */
#include "native/call/quality/receive_window.h"

#include <algorithm>

namespace nq::call::quality {
namespace {

uint16_t per_mille(uint64_t part, uint64_t total) {
  return total == 0 ? 0 : static_cast<uint16_t>(std::min<uint64_t>(part * 1000 / total, 1000));
}

}  // namespace

Report ReceiveWindow::take(uint8_t capability, uint16_t jitter_ms) {
  // Widened before adding, as three 32-bit counters can sum past 32 bits. The ratios use this full
  // total; only the frames field is capped.
  const uint64_t total = uint64_t{played_frames} + lost_frames + underrun_frames;
  Report r;
  r.version = kReportVersion;
  r.capability = capability;
  r.loss = per_mille(lost_frames, total);
  r.underrun = per_mille(underrun_frames, total);
  r.jitter = jitter_ms;
  r.frames = static_cast<uint16_t>(std::min<uint64_t>(total, 65535));
  r.reserved = 0;
  played_frames = lost_frames = underrun_frames = 0;
  return r;
}

}  // namespace nq::call::quality
