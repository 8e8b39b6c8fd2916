// Replaces a file's whole content so that a crash or a failed step never leaves a
// half-written target: the bytes go to "<target>.tmp" in the same folder, are flushed to
// the device and renamed over the target, and the folder is flushed after the rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "util/error.h"

namespace quindrel::files {

// The step that failed; detail holds the path and the system's text.
enum class Failure { Open, Write, Flush, Close, Rename };
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

// Blocking (file system, fsync): call on the blocking pool. The parent folder must exist.
// On failure the target keeps its old content and the temporary file is removed as far as
// the system allows; two writers of one target are serialised by their caller.
[[nodiscard]] Result<void> write_atomically(const std::filesystem::path& target,
                                            std::span<const uint8_t> bytes);

// The temporary file's path: the target's full path with ".tmp" appended.
std::filesystem::path temporary_path(const std::filesystem::path& target);

}  // namespace quindrel::files
