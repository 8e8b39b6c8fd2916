#include "native/id/identity_store.h"

#include <unistd.h>

#include <vector>

#include "native/crypto/random.h"
#include "native/id/atomic_file.h"
#include "native/id/identity.h"

namespace nq::id {

namespace {

// Identity bytes hold the private key: wiped before their storage goes.
struct SecretBytes {
  std::vector<uint8_t> v;
  ~SecretBytes() { wipe(); }
  void wipe() {
    if (!v.empty()) crypto::secure_zero(v.data(), v.size());
    v.clear();
  }
};

// Proves the bytes; the parsed key lands in `key` only when asked.
bool is_identity(const std::vector<uint8_t>& bytes, crypto::RsaPrivateKey* key,
                 std::string& sentence) {
  crypto::RsaPrivateKey parsed;
  bool ok = identity_from_bytes(bytes.data(), bytes.size(), parsed, sentence);
  if (ok && key != nullptr) *key = parsed;
  parsed.wipe();
  return ok;
}

std::string unreadable(const std::string& path) { return "could not read " + path; }

}  // namespace

std::string pending_identity_path(const std::string& path) { return path + ".tmp"; }
std::string previous_identity_path(const std::string& path) { return path + ".prev"; }

bool save_identity(const std::string& path, const crypto::RsaPrivateKey& key,
                   std::string& error) {
  SecretBytes current;
  switch (read_whole_file(path, current.v)) {
    case ReadOutcome::kFailed:
      // Replacing a file we cannot read would lose it without a previous copy.
      error = unreadable(path);
      return false;
    case ReadOutcome::kAbsent:
      break;
    case ReadOutcome::kRead: {
      std::string ignored;
      if (!current.v.empty() && is_identity(current.v, nullptr, ignored) &&
          !write_file_atomically(previous_identity_path(path), current.v, error)) {
        return false;
      }
      break;
    }
  }
  current.wipe();
  SecretBytes fresh{identity_to_bytes(key)};
  return write_file_atomically(path, fresh.v, error);
}

bool load_or_recover_identity(const std::string& path, int bits, crypto::RsaPrivateKey& key,
                              IdentityOrigin* origin, std::string& error) {
  if (origin != nullptr) *origin = IdentityOrigin::loaded;
  const std::string prev_path = previous_identity_path(path);
  const std::string tmp_path = pending_identity_path(path);
  if (!valid_utf8_path(path)) {
    // Nothing can be read or written there: say so before making a key for nothing.
    error = "could not open " + tmp_path + " for writing";
    return false;
  }

  SecretBytes main;
  const ReadOutcome main_read = read_whole_file(path, main.v);
  if (main_read == ReadOutcome::kFailed) {
    // The identity may well be there: a read error must never lead to a new key.
    error = unreadable(path);
    return false;
  }
  if (main_read == ReadOutcome::kRead) {
    std::string sentence;
    if (is_identity(main.v, &key, sentence)) return true;
    error = path + ": " + sentence;
  }
  main.wipe();

  SecretBytes prev;
  const ReadOutcome prev_read = read_whole_file(prev_path, prev.v);
  if (prev_read == ReadOutcome::kFailed) {
    error = unreadable(prev_path);
    return false;
  }
  if (prev_read == ReadOutcome::kRead && !prev.v.empty()) {
    crypto::RsaPrivateKey restored;
    std::string ignored;
    if (is_identity(prev.v, &restored, ignored)) {
      if (!write_file_atomically(path, prev.v, error)) {
        restored.wipe();
        return false;
      }
      key = restored;
      restored.wipe();
      if (origin != nullptr) *origin = IdentityOrigin::restored_previous;
      return true;
    }
  }
  if (main_read == ReadOutcome::kRead) return false;  // damaged, and nothing to restore
  if (prev_read == ReadOutcome::kRead) {
    error = prev_path + " is not a usable identity, and " + path + " is missing";
    return false;
  }

  SecretBytes pending;
  const ReadOutcome tmp_read = read_whole_file(tmp_path, pending.v);
  if (tmp_read == ReadOutcome::kFailed) {
    error = unreadable(tmp_path);
    return false;
  }
  if (tmp_read == ReadOutcome::kRead) {
    crypto::RsaPrivateKey restored;
    std::string ignored;
    if (!pending.v.empty() && is_identity(pending.v, &restored, ignored)) {
      // Renamed as it is: rewriting it would first remove the only copy of the key.
      if (!complete_pending_write(path, error)) {
        restored.wipe();
        return false;
      }
      key = restored;
      restored.wipe();
      if (origin != nullptr) *origin = IdentityOrigin::restored_pending;
      return true;
    }
    ::unlink(tmp_path.c_str());
  }

  crypto::RsaPrivateKey made;
  if (!crypto::rsa_generate(bits, made)) {
    error = "could not generate an identity key";
    return false;
  }
  SecretBytes fresh{identity_to_bytes(made)};
  if (!write_file_atomically(path, fresh.v, error)) {
    made.wipe();
    return false;
  }
  key = made;
  made.wipe();
  if (origin != nullptr) *origin = IdentityOrigin::created;
  return true;
}

bool load_or_create_identity(const std::string& path, int bits, crypto::RsaPrivateKey& key,
                             bool* created, std::string& error) {
  IdentityOrigin origin = IdentityOrigin::loaded;
  bool ok = load_or_recover_identity(path, bits, key, &origin, error);
  if (created != nullptr) *created = ok && origin == IdentityOrigin::created;
  return ok;
}

}  // namespace nq::id
