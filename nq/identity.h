// Identities of the binding layer: the fingerprint by which a person is known, and the
// owner of the native identity that signs, opens sealed boxes and makes pair MACs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nq/error.h"
#include "util/secret_bytes.h"

struct nq_identity;
struct nq_recipient;

namespace nq::identity {

using nq::error::Result;

class Fingerprint {
 public:
  Fingerprint() = default;
  explicit Fingerprint(const std::array<uint8_t, 32>& bytes) : bytes_(bytes) {}

  // Base64 SubjectPublicKeyInfo of an RSA key.
  static Result<Fingerprint> of_public_key(std::string_view public_key);
  // The "nq://" link or the bare code.
  static Result<Fingerprint> parse(std::string_view text);
  // Exactly 64 hexadecimal digits, either case.
  static Result<Fingerprint> from_hex(std::string_view text);

  const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  // 64 lower-case digits: the application's key for conversations and maps.
  std::string hex() const;
  std::string uri() const;
  std::string words() const;
  std::string display() const;
  // "Fingerprint(<display code>)".
  std::string debug() const;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  friend auto operator<=>(const Fingerprint&, const Fingerprint&) = default;

 private:
  std::array<uint8_t, 32> bytes_{};
};

// Bytes that hold a private key; wiped when destroyed.
using SecretBytes = nq::util::SecretBytes;

class Identity {
 public:
  // A new 2048-bit identity.
  static Result<Identity> generate();
  static Result<Identity> from_bytes(std::span<const uint8_t> bytes);
  // Whether the bytes form a valid identity (the check before replacing a stored one).
  static bool proves(std::span<const uint8_t> bytes);

  Identity(Identity&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Identity& operator=(Identity&& other) noexcept;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  // The identity bytes ("export" is a keyword here).
  SecretBytes export_bytes() const;
  std::string public_key() const;
  Fingerprint fingerprint() const;
  std::array<uint8_t, 32> dh_public() const;
  // Empty when the key cannot be read.
  std::string pq_public() const;
  Result<std::string> sign(std::string_view message) const;
  // Absent when the box does not open (or holds a NUL in its text).
  std::optional<std::string> open_sealed(std::string_view sealed) const;
  std::optional<std::string> pair_mac(const std::array<uint8_t, 32>& peer_dh_public,
                                      std::string_view message) const;
  // "Identity(<display code>)"; never the key.
  std::string debug() const;

  // For the other wrappers that hand the identity to the library.
  const nq_identity* handle() const { return handle_; }

 private:
  explicit Identity(nq_identity* handle) : handle_(handle) {}
  nq_identity* handle_;
};

// Version-1 sealed box to a recipient's public key.
Result<std::string> seal(std::string_view public_key, std::string_view plaintext);
// Version 2, also to the recipient's ML-KEM-768 public key.
Result<std::string> seal_hybrid(std::string_view public_key, std::string_view pq_public_key,
                                std::string_view plaintext);
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

// A recipient's public keys read once for many boxes: the boxes of seal (no ML-KEM key) or
// seal_hybrid, without reading and preparing the keys again for each. Thread model:
// immutable once made; any number of threads seal through one key at once.
class SealingKey {
 public:
  static Result<SealingKey> make(std::string_view public_key,
                                 std::optional<std::string_view> pq_public_key);
  SealingKey(SealingKey&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SealingKey& operator=(SealingKey&& other) noexcept;
  SealingKey(const SealingKey&) = delete;
  SealingKey& operator=(const SealingKey&) = delete;
  ~SealingKey();

  Result<std::string> seal(std::string_view plaintext) const;

 private:
  explicit SealingKey(nq_recipient* handle) : handle_(handle) {}
  nq_recipient* handle_;
};

}  // namespace nq::identity
