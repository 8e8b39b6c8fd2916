// Whole-file reading and atomic replacement for the identity and contacts files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/secret_bytes.h"

namespace nq::id {

enum class ReadOutcome {
  kRead,    // the whole file is in the vector
  kAbsent,  // the file does not exist (ENOENT), or the path is empty or not UTF-8
  kFailed,  // the file exists but could not be opened or read: never treat it as absent
};

// Replaces `out` with the whole file on kRead; otherwise `out` is untouched. Every copy
// made on the way is wiped: the file may hold a private key.
ReadOutcome read_whole_file(const std::string& path, util::SecretBytes& out);
ReadOutcome read_whole_file(const std::string& path, std::vector<uint8_t>& out);

// Writes path + ".tmp" (mode 0600), syncs it, renames it over `path` and syncs the folder,
// so `path` is either the old file or the complete new one. Only a failure before the
// rename fails the write: once renamed, the new file is in place even if the folder
// cannot be synced. On failure the temporary file is gone and `error` holds the sentence.
bool write_file_atomically(const std::string& path, std::span<const uint8_t> bytes,
                           std::string& error);

// Syncs an already complete path + ".tmp" and renames it over `path`, syncing the folder
// (whose failure, as above, does not undo the rename). On failure the pending file stays
// where it is and `error` holds the rename sentence.
bool complete_pending_write(const std::string& path, std::string& error);

bool valid_utf8_path(const std::string& path);

}  // namespace nq::id
