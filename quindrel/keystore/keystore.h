// The vault's sealer: the 32-byte AES-256-GCM key lives in one credential-store entry and
// is made only when the entry has no secret, so every vault sealed under one entry on one
// computer uses the same key.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quindrel/credentials/store.h"
#include "quindrel/vault/vault.h"

namespace quindrel::keystore {

using quindrel::vault::Result;
using quindrel::vault::SecretBytes;

inline constexpr const char* kNoKey = "the keystore has no key";
inline constexpr const char* kWrongKey = "the vault does not open with this key";
inline constexpr const char* kBadKeySize = "the stored key is not 32 bytes";
inline constexpr const char* kKeyNotKept = "the new key was not kept";
inline constexpr const char* kSealingFailed = "sealing failed";

// A `Keystore` vault error with the store's own text.
quindrel::vault::VaultError keystore(const quindrel::credentials::Error& e);

// Thread model: any thread; every credential-store access of every sealer in the process is
// serialised by one mutex, released before the AES work. Blocking: call on the blocking pool.
class KeystoreSealer final : public quindrel::vault::Sealer {
 public:
  // The entry `account` of `store` (whose service name names the application).
  KeystoreSealer(std::shared_ptr<quindrel::credentials::Store> store, std::string account)
      : store_(std::move(store)), account_(std::move(account)) {}
  // The desktop's Secret Service entry (service, account).
  static KeystoreSealer make(std::string service, std::string account);

  // The key; none when the entry has no secret.
  Result<std::optional<SecretBytes>> key();
  // Deletes the entry; a missing entry counts as done.
  Result<void> forget();

  Result<SecretBytes> open(const quindrel::vault::Sealed& sealed) override;
  Result<quindrel::vault::Sealed> seal(std::span<const uint8_t> plain) override;
  Result<void> drop_unusable_key() override;

 private:
  Result<SecretBytes> key_or_new();

  std::shared_ptr<quindrel::credentials::Store> store_;
  std::string account_;
};

}  // namespace quindrel::keystore
