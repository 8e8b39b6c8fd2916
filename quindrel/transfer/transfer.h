// Identity transfer: the identity sealed under a code the user types on the other side, in a
// ZIP of "identity.sealed" and a short "README.txt". The code never enters the file.
//
// "identity.sealed": "HBID", version 1, salt (16), PBKDF2 iterations (4, big-endian),
// nonce (12), then AES-256-GCM ciphertext and tag.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret_bytes.h"

namespace quindrel::transfer {

using nq::util::SecretBytes;

inline constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTVWXYZ23456789";
inline constexpr size_t kCodeChars = 20;
inline constexpr uint32_t kIterations = 64000;
inline constexpr uint32_t kMinIterations = 1000;
inline constexpr uint32_t kMaxIterations = 10000000;
inline constexpr uint64_t kMaxSealedSize = 262144;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr std::string_view kSealedName = "identity.sealed";
inline constexpr std::string_view kReadmeName = "README.txt";
inline constexpr std::string_view kReadme =
    "This is an encrypted Quindrel identity. Without its transfer code it cannot be read, and "
    "the code is not in this file. To use it, open Quindrel on the new phone and import this "
    "file there.";

enum class OpenError { NotAnExport, WrongCode };

// Five groups of four alphabet characters joined by "-".
std::string new_code();
// Upper-cased (full Unicode rules), then only the alphabet's characters kept.
std::string normalize(std::string_view typed);
bool plausible_code(std::string_view typed);
SecretBytes derive_key(std::string_view typed, std::span<const uint8_t> salt, uint32_t iterations);

std::vector<uint8_t> seal(std::span<const uint8_t> identity, std::string_view code);
std::vector<uint8_t> seal_with(std::span<const uint8_t> identity, std::string_view code,
                               std::span<const uint8_t, kSaltSize> salt,
                               std::span<const uint8_t, kNonceSize> nonce);
// Blocking (64,000 rounds of key derivation): call on the blocking pool.
std::expected<SecretBytes, OpenError> open(std::span<const uint8_t> file, std::string_view typed);
bool looks_like_identity(std::span<const uint8_t> bytes);

}  // namespace quindrel::transfer
