/*
 * Seals and opens the vault's contents with a key kept in a credential store. seal fetches the key
 * or makes one on first use, while open never makes one, since a new key could not open existing
 * data. Store errors pass through keystore() and come out as vault errors.
 */
#include "quindrel/keystore/keystore.h"

#include <mutex>

#include "quindrel/credentials/secret_service.h"
#include "quindrel/crypto/crypto.h"

namespace quindrel::keystore {
namespace {

using nq::util::fail;
using quindrel::vault::Failure;

// std::mutex is never poisoned: a holder that threw has released it on unwinding.
std::mutex& store_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

quindrel::vault::VaultError keystore(const quindrel::credentials::Error& e) {
  return {Failure::Keystore, e.detail};
}

KeystoreSealer KeystoreSealer::make(std::string service, std::string account) {
  return KeystoreSealer(
      std::make_shared<quindrel::credentials::SecretServiceStore>(std::move(service)),
      std::move(account));
}

// Three outcomes are kept apart: a store error, no secret, and a secret of the wrong length, which
// is an error so that key_or_new does not overwrite it.
Result<std::optional<SecretBytes>> KeystoreSealer::key() {
  auto got = store_->read(account_);
  if (!got) return std::unexpected(keystore(got.error()));
  if (!*got) return std::optional<SecretBytes>();
  if ((*got)->size() != quindrel::crypto::kKeySize) return fail(Failure::Keystore, kBadKeySize);
  return std::move(*got);
}

// The caller must hold store_mutex, as seal does. Without it two first seals could each find no
// key and write their own, and one would seal with a key that is then replaced.
Result<SecretBytes> KeystoreSealer::key_or_new() {
  auto existing = key();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  SecretBytes fresh(quindrel::crypto::kKeySize);
  quindrel::crypto::random_fill(fresh.span());
  if (auto w = store_->write(account_, fresh.view()); !w)
    return std::unexpected(keystore(w.error()));
  auto back = key();  // the key that was kept, not the one that was meant
  if (!back) return std::unexpected(back.error());
  if (!*back) return fail(Failure::Keystore, kKeyNotKept);
  return std::move(**back);
}

Result<void> KeystoreSealer::forget() {
  std::lock_guard lock(store_mutex());
  if (auto r = store_->remove(account_); !r) return std::unexpected(keystore(r.error()));
  return {};
}

Result<void> KeystoreSealer::drop_unusable_key() {
  std::lock_guard lock(store_mutex());
  auto got = store_->read(account_);
  if (!got) return std::unexpected(keystore(got.error()));
  // Only the length is judged: a 32-byte key stays even if it does not open the vault.
  if (!*got || (*got)->size() == quindrel::crypto::kKeySize) return {};
  if (auto r = store_->remove(account_); !r) return std::unexpected(keystore(r.error()));
  return {};
}

Result<SecretBytes> KeystoreSealer::open(const quindrel::vault::Sealed& sealed) {
  Result<std::optional<SecretBytes>> k;
  {
    std::lock_guard lock(store_mutex());
    k = key();
  }
  if (!k) return std::unexpected(k.error());
  if (!*k) return fail(Failure::Keystore, kNoKey);
  auto plain = quindrel::crypto::open((*k)->view(), sealed.nonce, sealed.body);
  if (!plain) return fail(Failure::Keystore, kWrongKey);
  return std::move(*plain);
}

Result<quindrel::vault::Sealed> KeystoreSealer::seal(std::span<const uint8_t> plain) {
  Result<SecretBytes> k;
  {
    std::lock_guard lock(store_mutex());
    k = key_or_new();
  }
  if (!k) return std::unexpected(k.error());
  quindrel::vault::Sealed s;
  // Every seal draws a new nonce, because AES-GCM loses its protection when a nonce repeats under
  // one key.
  quindrel::crypto::random_fill(s.nonce);
  auto body = quindrel::crypto::seal(k->view(), s.nonce, plain);
  if (!body) return fail(Failure::Keystore, kSealingFailed);
  s.body = std::move(*body);
  return s;
}

}  // namespace quindrel::keystore
