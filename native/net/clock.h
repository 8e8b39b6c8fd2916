// The library's one clock: steady milliseconds, arbitrary zero; only differences mean anything.
#pragma once

#include <cstdint>

namespace nq::net {

uint64_t now_ms();
// A negative time counts as 0.
void sleep_ms(int ms);

}  // namespace nq::net
