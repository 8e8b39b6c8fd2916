// The library's only random source.
#pragma once

#include <cstdint>

namespace nq::crypto {

// Fills every byte from the kernel's generator; false when it fails (no fallback).
bool random_bytes(void* out, uint64_t length);

}  // namespace nq::crypto
