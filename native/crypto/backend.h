// The process-wide choice between BoringSSL and our own primitives, and the counters
// of work done on BoringSSL.
#pragma once

#include <cstdint>

namespace nq::crypto {

enum class Backend : int { kBoringSsl = 0, kHandWritten = 1 };
enum class Primitive : int { kAesKeys = 0, kHashes = 1, kX25519 = 2, kRsa = 3 };

Backend backend();
// 1 selects the hand-written code; anything else BoringSSL.
void set_backend(Backend b);
const char* backend_name(Backend b);

// Values outside 0..3 are ignored / read as 0.
void count_vetted(Primitive p);
void count_vetted(Primitive p, uint64_t times);
uint64_t vetted_operations(Primitive p);

}  // namespace nq::crypto
