// Waits for a state instead of a fixed time: polls `done` every `poll` until it holds or
// `limit` has passed, a bound generous enough for a loaded machine. A costly `done` (one
// that reads a database) polls less often.
#pragma once

#include <chrono>
#include <thread>

namespace nq::testing {

template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace nq::testing
