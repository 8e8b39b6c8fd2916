// The library's one clock: steady milliseconds, arbitrary zero; only differences mean anything.
#pragma once

#include <cstdint>

#include "util/clock.h"

namespace nq::net {

uint64_t now_ms();
// A caller's time-out as a deadline; a negative time-out counts as 0.
inline util::Deadline deadline_after(int timeout_ms,
                                     const util::Clock& clock = util::steady_clock()) {
  return util::Deadline::in(util::Duration(timeout_ms < 0 ? 0 : timeout_ms), clock);
}
// A negative time counts as 0.
void sleep_ms(int ms);
// A span of milliseconds as the int a socket wait takes, saturated.
inline int clamp_ms(uint64_t ms) { return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms); }

}  // namespace nq::net
