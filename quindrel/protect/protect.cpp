/*
 * Keeps a 32-byte wrapping key in memory and seals or opens other 32-byte keys with it. Loading
 * takes the key from the credential store, making one if the entry is empty; wrapping seals under
 * a fresh nonce and lays the parts out with encode, and unwrapping runs parse before it decrypts.
 * Where no usable key is found the object still exists but holds an empty one, and ready() turns
 * that into a NoKey failure in both operations.
 */
#include "quindrel/protect/protect.h"

#include <algorithm>

#include "quindrel/credentials/entries.h"
#include "quindrel/crypto/crypto.h"

namespace quindrel::protect {
namespace {

using nq::util::fail;

// The entry's key; a fresh one is written and read back when the entry is empty, so the
// key in memory is the one the store kept.
std::optional<SecretBytes> key_of(quindrel::credentials::Store& store) {
  const auto account = quindrel::credentials::kFileKeyWrapAccount;
  auto got = store.read(account);
  // A failed read ends here and writes nothing, since the entry may well hold a key. Only a read
  // that succeeds and finds nothing leads to a fresh one.
  if (!got) return std::nullopt;
  if (!*got) {
    SecretBytes fresh(kKeyBytes);
    quindrel::crypto::random_fill(fresh.span());
    if (!store.write(account, fresh.view())) return std::nullopt;
    got = store.read(account);
    if (!got || !*got) return std::nullopt;
  }
  // An entry of another size is not ours to overwrite: keys wrapped under it may be on disk.
  if ((*got)->size() != kKeyBytes) return std::nullopt;
  return std::move(**got);
}

}  // namespace

std::optional<Parsed> parse(std::span<const uint8_t> bytes) {
  // The size is compared first, which keeps the magic comparison and the fixed-length copies below
  // inside the input.
  if (bytes.size() != kWrappedBytes || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
    return std::nullopt;
  Parsed p;
  // After the 4 magic bytes the nonce takes 4 to 15, and ciphertext with tag takes 16 to 63.
  auto at = bytes.begin() + kMagic.size();
  std::copy_n(at, kNonceBytes, p.nonce.begin());
  std::copy_n(at + kNonceBytes, p.sealed.size(), p.sealed.begin());
  return p;
}

Wrapped encode(const Parsed& parts) {
  Wrapped w{};
  auto at = std::copy(kMagic.begin(), kMagic.end(), w.begin());
  at = std::copy(parts.nonce.begin(), parts.nonce.end(), at);
  std::copy(parts.sealed.begin(), parts.sealed.end(), at);
  return w;
}

std::shared_ptr<const Protect> Protect::load(quindrel::credentials::Store& store) {
  auto key = key_of(store);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const Protect>(new Protect(key ? std::move(*key) : SecretBytes()));
}

std::shared_ptr<const Protect> Protect::with_key(std::span<const uint8_t> key) {
  return std::shared_ptr<const Protect>(
      new Protect(key.size() == kKeyBytes ? SecretBytes(key) : SecretBytes()));
}

std::shared_ptr<const Protect> Protect::none() {
  return std::shared_ptr<const Protect>(new Protect(SecretBytes()));
}

Result<Wrapped> Protect::wrap(std::span<const uint8_t> key) const {
  if (!ready()) return fail(Failure::NoKey, "no key to protect file keys with");
  if (key.size() != kKeyBytes) return fail(Failure::Malformed, "only 32-byte keys are wrapped");
  Parsed p;
  // AES-GCM loses its protection when a nonce repeats under one key, so each wrap draws a new one.
  quindrel::crypto::random_fill(p.nonce);
  auto sealed = quindrel::crypto::seal(key_.view(), p.nonce, key);
  // 32 bytes of key and 16 of tag must give 48; any other size would not fit the copy below.
  if (!sealed || sealed->size() != p.sealed.size())
    return fail(Failure::NoKey, "the key could not be wrapped");
  std::copy(sealed->begin(), sealed->end(), p.sealed.begin());
  return encode(p);
}

Result<SecretBytes> Protect::unwrap(std::span<const uint8_t> wrapped) const {
  if (!ready()) return fail(Failure::NoKey, "no key to open protected file keys with");
  const auto p = parse(wrapped);
  if (!p) return fail(Failure::Malformed, "not a protected key");
  auto plain = quindrel::crypto::open(key_.view(), p->nonce, p->sealed);
  if (!plain) return fail(Failure::Refused, "the protected key does not open here");
  return std::move(*plain);
}

}  // namespace quindrel::protect
