// The sealed backup file: the backup archive encrypted under a transfer code.
//
//   offset  size  field
//   0       4     "QLBK"
//   4       1     version (1)
//   5       4     PBKDF2 iteration count, big-endian (64,000 written; 1,000 to 10,000,000 read)
//   9       16    salt
//   25      7     nonce prefix
//   32      16    check value: tells a wrong code before any segment is opened
//   48      ...   segments: the plain bytes cut into 64 KiB pieces, each AES-256-GCM sealed
//                 (ciphertext and 16-byte tag) with the 48 header bytes as associated data
//                 and the nonce: prefix, segment number (4 bytes, big-endian), last flag
//
// The last flag makes a file cut at a segment boundary fail instead of opening to shorter
// plain bytes; the header as associated data makes every segment fail when it changes.
// Key derivation runs thousands of PBKDF2 rounds: seal and open are blocking, call them on
// the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "util/secret_bytes.h"

namespace quindrel::backup {

using nq::util::SecretBytes;

inline constexpr size_t kHeaderSize = 48;
inline constexpr size_t kSegmentSize = 65536;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNoncePrefixSize = 7;
inline constexpr size_t kCheckSize = 16;
inline constexpr uint8_t kVersion = 1;
inline constexpr uint32_t kIterations = 64000;
inline constexpr uint32_t kMinIterations = 1000;
inline constexpr uint32_t kMaxIterations = 10000000;

enum class OpenError { NotABackup, TooNew, WrongCode, Damaged };

// What a file's first bytes say it is; the values are fixed.
enum class Sniffed : uint8_t { Sealed = 0, Plain = 1, Unknown = 2 };
Sniffed sniff(std::span<const uint8_t> file);
// "sealed", "plain", "unknown".
std::string_view word(Sniffed kind);

struct Keys {
  SecretBytes key;    // 32 bytes
  SecretBytes check;  // 16 bytes
};
Keys keys(std::string_view code, std::span<const uint8_t> salt, uint32_t iterations);

// With kIterations and a fresh salt and nonce prefix from the system's random source.
std::vector<uint8_t> seal(std::span<const uint8_t> plain, std::string_view code);
// `iterations` outside kMinIterations..kMaxIterations is a programming error: throws
// std::invalid_argument.
std::vector<uint8_t> seal_with(std::span<const uint8_t> plain, std::string_view code,
                               uint32_t iterations);
// The same with the salt and nonce prefix given (reproducible files for tests).
std::vector<uint8_t> seal_using(std::span<const uint8_t> plain, std::string_view code,
                                uint32_t iterations, std::span<const uint8_t, kSaltSize> salt,
                                std::span<const uint8_t, kNoncePrefixSize> nonce_prefix);

// The plain bytes, whole or not at all.
std::expected<SecretBytes, OpenError> open(std::span<const uint8_t> file, std::string_view code);

}  // namespace quindrel::backup
