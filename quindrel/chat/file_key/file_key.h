// File keys and the frame cipher of photos and files: AES-256 in counter mode, where block
// j of frame i uses the counter i x 40 + j (mod 2^32) after a nonce drawn from the transfer
// id. Any frame can be processed alone, in any order; applying twice gives the input back.
// Frame by frame with 640-byte frames it equals counter mode over the whole payload from 0.
// Free functions without shared state; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quindrel::chat::file_key {

using Key32 = std::array<uint8_t, 32>;

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr uint32_t kBlocksPerFrame = 40;

// A key from the system's secure random source; throws when it has none.
Key32 new_key();

// The first 12 bytes of SHA-256(label || id).
std::array<uint8_t, kNonceBytes> nonce_of(std::string_view id);

// Enciphers (or deciphers) one frame in place. False, with the bytes untouched, when the key
// is not 32 bytes.
bool apply(std::span<const uint8_t> key, std::string_view id, uint32_t index,
           std::span<uint8_t> bytes);

// `apply` over consecutive chunks with indices 0, 1, 2, ...; false when a chunk was refused
// (processing stops there). True for an empty payload. `chunk` must be positive.
bool apply_file(std::span<const uint8_t> key, std::string_view id, std::span<uint8_t> bytes,
                size_t chunk);

}  // namespace quindrel::chat::file_key
