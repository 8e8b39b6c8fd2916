// Mapping of the call engine's states onto the numbers of the flat interface.
#pragma once

#include <cstdint>

namespace nq::api {

// 0 idle, 1 connecting, 2 handshaking, 3 active, 4 ended, 5 failed; anything above 5 is 5.
int32_t to_c_state(uint32_t state) noexcept;

}  // namespace nq::api
