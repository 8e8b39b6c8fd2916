// Where the files the user keeps are written: the Downloads folder (else Documents), a name
// with the day of the export, and a counter when that name is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"

namespace quindrel_desktop::people {

// Why a file the user keeps was not placed.
enum class PlaceFailure {
  NoFolder,  // neither the Downloads nor the Documents folder is known
  Io,        // the file could not be written or named: the system's text
};
using PlaceError = nq::util::Error<PlaceFailure>;
template <class T>
using PlaceResult = std::expected<T, PlaceError>;

// The failure text when neither folder is known.
inline constexpr std::string_view kUnknownPath = "unknown path";

// The user's Downloads folder, else Documents, as the desktop's user-dirs name them; neither
// gives NoFolder (kUnknownPath). Nothing is created or tested. Any thread.
PlaceResult<std::filesystem::path> export_folder();

// The UTC date of a wall-clock time (milliseconds since 1970) as YYYY-MM-DD, the year padded
// to four digits; before 1970 counts as 1970-01-01. No time zone is applied.
std::string today(int64_t wall_ms);
// Today by the clock the commands run on (the runtime's: tests give their own).
inline std::string today(const nq::util::Clock& clock) { return today(clock.wall_ms()); }

// The first of "<stem>.<ext>", "<stem>-2.<ext>", "<stem>-3.<ext>"... in `folder` that names
// no entry at all (a directory or a dangling link is taken too). Reserves nothing.
// Blocking (file system).
std::filesystem::path free_name(const std::filesystem::path& folder, std::string_view stem,
                                std::string_view ext);

// The name of an export being written starts so; one left by a kill is removed at start.
inline constexpr std::string_view kPartPrefix = ".quindrel-export-";

// Writes `bytes` whole under a temporary name in `folder` (owner-only), flushes it, and
// renames it onto the first free name without replacing anything: a name taken meanwhile by
// another writer moves on to the next, so two exports never share a file, and a kill leaves
// either the whole file or none under the real name. The path written, or Io with the
// system's error text (the temporary is removed). Blocking (file system).
PlaceResult<std::filesystem::path> write_new(const std::filesystem::path& folder,
                                             std::string_view stem, std::string_view ext,
                                             std::span<const uint8_t> bytes);

// Removes the temporaries of exports a kill interrupted. Blocking (file system).
void remove_leftovers(const std::filesystem::path& folder);

}  // namespace quindrel_desktop::people
