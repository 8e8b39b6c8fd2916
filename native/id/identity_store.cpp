#include "native/id/identity_store.h"

#include <unistd.h>

#include <vector>

#include "native/id/atomic_file.h"
#include "native/id/identity.h"
#include "util/secret_bytes.h"

namespace nq::id {

namespace {

using util::SecretBytes;

// Proves the bytes; the parsed key lands in `key` only when asked.
bool is_identity(const SecretBytes& bytes, crypto::RsaPrivateKey* key, std::string& sentence) {
  crypto::RsaPrivateKey parsed;
  bool ok = identity_from_bytes(bytes.data(), bytes.size(), parsed, sentence);
  if (ok && key != nullptr) *key = parsed;
  return ok;
}

// Identity bytes of a key, in a holder that wipes them.
SecretBytes bytes_of(const crypto::RsaPrivateKey& key) {
  std::vector<uint8_t> raw = identity_to_bytes(key);
  SecretBytes out(raw.data(), raw.size());
  util::wipe(raw.data(), raw.size());
  return out;
}

std::string unreadable(const std::string& path) { return "could not read " + path; }

}  // namespace

std::string pending_identity_path(const std::string& path) { return path + ".tmp"; }
std::string previous_identity_path(const std::string& path) { return path + ".prev"; }

bool save_identity(const std::string& path, const crypto::RsaPrivateKey& key, std::string& error) {
  SecretBytes current;
  switch (read_whole_file(path, current)) {
    case ReadOutcome::kFailed:
      // Replacing a file we cannot read would lose it without a previous copy.
      error = unreadable(path);
      return false;
    case ReadOutcome::kAbsent:
      break;
    case ReadOutcome::kRead: {
      std::string ignored;
      if (!current.empty() && is_identity(current, nullptr, ignored) &&
          !write_file_atomically(previous_identity_path(path), current.view(), error)) {
        return false;
      }
      break;
    }
  }
  current.clear();
  return write_file_atomically(path, bytes_of(key).view(), error);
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
  const ReadOutcome main_read = read_whole_file(path, main);
  if (main_read == ReadOutcome::kFailed) {
    // The identity may well be there: a read error must never lead to a new key.
    error = unreadable(path);
    return false;
  }
  if (main_read == ReadOutcome::kRead) {
    std::string sentence;
    if (is_identity(main, &key, sentence)) return true;
    error = path + ": " + sentence;
  }
  main.clear();

  SecretBytes prev;
  const ReadOutcome prev_read = read_whole_file(prev_path, prev);
  if (prev_read == ReadOutcome::kFailed) {
    error = unreadable(prev_path);
    return false;
  }
  if (prev_read == ReadOutcome::kRead && !prev.empty()) {
    crypto::RsaPrivateKey restored;
    std::string ignored;
    if (is_identity(prev, &restored, ignored)) {
      if (!write_file_atomically(path, prev.view(), error)) return false;
      key = restored;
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
  const ReadOutcome tmp_read = read_whole_file(tmp_path, pending);
  if (tmp_read == ReadOutcome::kFailed) {
    error = unreadable(tmp_path);
    return false;
  }
  if (tmp_read == ReadOutcome::kRead) {
    crypto::RsaPrivateKey restored;
    std::string ignored;
    if (!pending.empty() && is_identity(pending, &restored, ignored)) {
      // Renamed as it is: rewriting it would first remove the only copy of the key.
      if (!complete_pending_write(path, error)) return false;
      key = restored;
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
  if (!write_file_atomically(path, bytes_of(made).view(), error)) return false;
  key = made;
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
