// Bounds of our own on what a peer may make the incoming store keep: any sender who is not
// blocked can announce transfers and send frames, so the disk they take is capped here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quindrel::chat::transfer_in {

// Incomplete transfers held at once, for one peer and for all peers together.
inline constexpr size_t kMostPerPeer = 16;
inline constexpr size_t kMostOverall = 128;
// Bytes reserved by incomplete transfers: the announced size, or frames x 640 before it.
inline constexpr uint64_t kMostReserved = uint64_t{1} << 30;
// A transfer whose announcement never came is forgotten after this much quiet.
inline constexpr int64_t kUnannouncedIdleMs = 24LL * 60 * 60 * 1000;

// A state file larger than this is not ours and reads as the fresh record.
inline constexpr size_t kMostStateFile = size_t{1} << 20;
// Nesting of a state file's JSON beyond this reads as the fresh record.
inline constexpr int kMostDepth = 32;

// The sweep's times, against the quiet time now - touched_ms.
inline constexpr int64_t kStaleMs = 604'800'000;
inline constexpr int64_t kQuickAskMs = 2'000;
inline constexpr int64_t kSlowAskMs = 12'000;
inline constexpr uint32_t kMostUnanswered = 3;
inline constexpr size_t kPairsPerRequest = 64;
// The state is saved every this many counted frames.
inline constexpr uint32_t kSaveEvery = 64;
// Declined ids kept, newest last.
inline constexpr size_t kMostDeclined = 512;
// Digest checks that may fail and restart a transfer before it is given up.
inline constexpr uint32_t kMostRestarts = 2;

}  // namespace quindrel::chat::transfer_in
