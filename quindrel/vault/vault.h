// The identity vault: the identity bytes sealed under a key the vault never sees, in
// "identity.vault" of the data folder, with "identity.vault.prev" as the fall-back.
//
// File: "QLVK", version 1, nonce length 12, the nonce, then the sealed body (ciphertext
// and 16-byte tag).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/secret_bytes.h"

namespace quindrel::vault {

using nq::util::SecretBytes;

enum class Failure { Keystore, NotAnIdentity, Core, Io };
using VaultError = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, VaultError>;

// "the keystore: ...", "that is not an identity", "the core: ..." or the I/O text itself.
std::string display(const VaultError& e);

inline constexpr const char* kMainName = "identity.vault";
inline constexpr const char* kPrevName = "identity.vault.prev";
inline constexpr size_t kHeaderSize = 18;
inline constexpr size_t kNonceSize = 12;
// Identity bytes are at most a few kilobytes; anything far larger is not a vault.
inline constexpr uintmax_t kMaxFileSize = 1 << 20;

inline constexpr const char* kLockedOut =
    "the identity is sealed and this computer's keystore cannot open it";
inline constexpr const char* kNotKept = "the keystore would not keep the identity";
inline constexpr const char* kNotMade = "no identity could be made: ";

struct Sealed {
  std::array<uint8_t, kNonceSize> nonce{};
  std::vector<uint8_t> body;  // ciphertext, then the tag
};

// Protects the vault's body. Blocking (credential store): call on the blocking pool.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual Result<SecretBytes> open(const Sealed& sealed) = 0;
  virtual Result<Sealed> seal(std::span<const uint8_t> plain) = 0;
  // Drops a stored key that can never open or seal anything (a secret of the wrong size),
  // so that starting over is not locked out by it; a usable key is kept.
  virtual Result<void> drop_unusable_key() { return {}; }
};

// The whole file, or none when the path is not a readable regular file (or is absurdly
// large). `error` (if given) is set to the errno of a failure other than "not found".
std::optional<std::vector<uint8_t>> read(const std::filesystem::path& path, int* error = nullptr);
std::optional<Sealed> decode(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode(const Sealed& sealed);

struct Ready {
  SecretBytes bytes;
};
struct Created {
  SecretBytes bytes;
};
struct Unavailable {
  std::string reason;
};
using Outcome = std::variant<Ready, Created, Unavailable>;
// "Ready(<n> bytes)", "Created(<n> bytes)", "Unavailable(<reason>)".
std::string debug(const Outcome& o);

// No state between calls: each call works on what the folder holds then.
// Blocking (files, credential store): call on the blocking pool.
class Vault {
 public:
  using Check = std::function<bool(std::span<const uint8_t>)>;
  using Make = std::function<Result<SecretBytes>()>;

  Vault(std::filesystem::path folder, Sealer& sealer, Check check, Make make)
      : folder_(std::move(folder)),
        sealer_(sealer),
        check_(std::move(check)),
        make_(std::move(make)) {}

  std::filesystem::path main_path() const { return folder_ / kMainName; }
  std::filesystem::path prev_path() const { return folder_ / kPrevName; }

  // Opens the vault; creates one only when neither file is there.
  Outcome load();
  // Only Ready or Unavailable; never creates.
  Outcome open_vault();
  std::optional<SecretBytes> open_file(std::span<const uint8_t> file);
  // Whether the file was written and reads back to exactly `plain`.
  bool seal_into(const std::filesystem::path& target, std::span<const uint8_t> plain);

 private:
  std::filesystem::path folder_;
  Sealer& sealer_;
  Check check_;
  Make make_;
};

}  // namespace quindrel::vault
