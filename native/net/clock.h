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

}  // namespace nq::net
