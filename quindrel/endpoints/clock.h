// The clock endpoint health reads: monotonic time for failures and refresh attempts, wall
// time for when the list was fetched. Any nq::util::Clock serves; tests inject a fake.
#pragma once

#include <memory>

#include "util/clock.h"

namespace quindrel::endpoints {

using Clock = nq::util::Clock;

struct SystemClock {
  // The process's steady and system clocks, shared.
  static std::shared_ptr<const Clock> make();
};

}  // namespace quindrel::endpoints
