/*
 * Reads the steady clock in whole milliseconds, unaffected by changes to the wall clock, and
 * pauses the calling thread on request.
 */
#include "native/net/clock.h"

#include <chrono>
#include <thread>

namespace nq::net {

uint64_t now_ms() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return static_cast<uint64_t>(ns / 1000000);
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace nq::net
