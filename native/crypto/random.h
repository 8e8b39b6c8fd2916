// The library's only random source, the wipe, the constant-time comparison and strict base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nq::crypto {

// Fills every byte from the kernel's generator; false when it fails (no fallback).
bool random_bytes(void* out, uint64_t length);

// Never optimised away, even right before the buffer is released.
void secure_zero(void* buf, size_t length);

// Time depends only on length.
bool secure_equals(const void* a, const void* b, size_t length);

std::string base64_encode(const uint8_t* data, size_t length);

// Strict RFC 4648: no whitespace, no URL-safe alphabet, padding only at the end.
bool base64_decode(const std::string& text, std::vector<uint8_t>& out);

}  // namespace nq::crypto
