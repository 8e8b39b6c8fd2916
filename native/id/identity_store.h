// Keeping the identity in a plain file: the identity bytes at a path, the copy that was
// there before the last save at path + ".prev", and an interrupted write at path + ".tmp".
#pragma once

#include <cstdint>
#include <string>

#include "native/crypto/rsa.h"

namespace nq::id {

enum class IdentityOrigin : int32_t {
  loaded = 0,             // read from the identity file
  created = 1,            // a new key was made and saved
  restored_previous = 2,  // taken from the previous file and written back
  restored_pending = 3,   // taken from the pending file and written back
};

std::string pending_identity_path(const std::string& path);
std::string previous_identity_path(const std::string& path);

// Keeps a valid identity already at `path` as the previous file, then writes `key`.
bool save_identity(const std::string& path, const crypto::RsaPrivateKey& key,
                   std::string& error);

// Trusts the identity file, then the previous file, then the pending file, and makes a
// new key of `bits` only when none of them exists. A file that exists but cannot be read
// is an error: it is never a reason to fall back or to make a new key.
bool load_or_recover_identity(const std::string& path, int bits, crypto::RsaPrivateKey& key,
                              IdentityOrigin* origin, std::string& error);

// `created` (optional) is true exactly when a new key was made.
bool load_or_create_identity(const std::string& path, int bits, crypto::RsaPrivateKey& key,
                             bool* created, std::string& error);

}  // namespace nq::id
