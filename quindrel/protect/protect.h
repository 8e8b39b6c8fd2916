// The per-user protection of small keys kept on disk (the file keys of transfers): a 32-byte
// key is wrapped with AES-256-GCM under a wrapping key that lives in one credential-store
// entry, made on first use. The wrapped form is "QWK1", a 12-byte nonce, the 32-byte
// ciphertext and the 16-byte tag: 64 bytes, so it is never taken for a bare 32-byte key.
//
// The wrapping key is read once (`load`, blocking) and kept in memory, so wrapping and
// unwrapping never wait on the store. A store that is locked, missing or silent gives a
// `Protect` whose every wrap and unwrap fails as a value.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quindrel/credentials/store.h"
#include "util/error.h"
#include "util/secret_bytes.h"

namespace quindrel::protect {

enum class Failure {
  NoKey,      // the wrapping key could not be read or made
  Malformed,  // not the wrapped form
  Refused,    // the tag does not verify under this installation's key
};
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;
using nq::util::SecretBytes;

inline constexpr std::array<uint8_t, 4> kMagic = {'Q', 'W', 'K', '1'};
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kWrappedBytes = kMagic.size() + kNonceBytes + kKeyBytes + kTagBytes;
static_assert(kWrappedBytes == 64);

using Wrapped = std::array<uint8_t, kWrappedBytes>;

// The parts of a wrapped key as read from outside bytes.
struct Parsed {
  std::array<uint8_t, kNonceBytes> nonce{};
  std::array<uint8_t, kKeyBytes + kTagBytes> sealed{};
};
// Exactly the 64-byte form with the magic; anything else is none.
std::optional<Parsed> parse(std::span<const uint8_t> bytes);
Wrapped encode(const Parsed& parts);

// Thread model: immutable once loaded; any thread.
class Protect {
 public:
  // Reads the wrapping key from the entry, or makes and keeps one when the entry is empty.
  // Never fails: a store that does not serve gives a Protect without a key.
  // Blocking (credential store): call on the blocking pool, once, at engine start.
  static std::shared_ptr<const Protect> load(quindrel::credentials::Store& store);
  // Under a given wrapping key (32 bytes), for tests and fuzzing.
  static std::shared_ptr<const Protect> with_key(std::span<const uint8_t> key);
  // Wraps and unwraps nothing.
  static std::shared_ptr<const Protect> none();

  bool ready() const { return key_.size() == kKeyBytes; }
  // Only a 32-byte key is wrapped.
  Result<Wrapped> wrap(std::span<const uint8_t> key) const;
  // Only the 64-byte form is unwrapped.
  Result<SecretBytes> unwrap(std::span<const uint8_t> wrapped) const;

 private:
  explicit Protect(SecretBytes key) : key_(std::move(key)) {}
  SecretBytes key_;
};

}  // namespace quindrel::protect
