// The wipe and the constant-time comparison that key handling relies on.
#pragma once

#include <cstddef>

namespace nq::crypto {

// Never optimised away, even right before the buffer is released.
void secure_zero(void* buf, size_t length);

// Time depends only on length.
bool secure_equals(const void* a, const void* b, size_t length);

}  // namespace nq::crypto
