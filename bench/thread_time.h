// CPU time of the calling thread, for benchmarks that measure work rather than waiting.
#pragma once

#include <time.h>

namespace nq::bench {

inline double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace nq::bench
