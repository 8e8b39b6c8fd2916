// Start at login through the XDG autostart folder: one desktop entry that starts this program
// with "--hidden", written or removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quindrel_desktop::autostart {

enum class Failure {
  FromBuildTree,  // a program in its build folder is not started at login
  Io,             // the entry could not be written or removed
};
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::string_view kEntryName = "com.quindrel.desktop.desktop";
inline constexpr std::string_view kRefused = "the autostart entry refused: ";

// $XDG_CONFIG_HOME/autostart/<entry>, with ~/.config when the variable is unset.
std::filesystem::path entry_path();
// This program's path (/proc/self/exe).
std::filesystem::path program_path();

// One argument of an Exec value, quoted by the desktop-entry rules and escaped as a string
// value of the key file.
std::string exec_argument(std::string_view arg);
// The entry's text for the program at `exe`.
std::string entry_text(const std::filesystem::path& exe);

inline constexpr std::string_view kFromBuildTree =
    "this Quindrel runs from its build folder, so it is not started at login";

// Whether `exe` is a program in a build folder (make run) rather than an installed one: the
// configured build folder, or any folder with a CMakeCache.txt one or two levels above it.
bool from_build_tree(const std::filesystem::path& exe);

// On: the entry is written (atomically) for `exe`; off: it is removed, a missing one is
// success. Io carries the system's error text. A program in its build folder writes no
// entry (FromBuildTree, kFromBuildTree) and removes only one that names it. Blocking (file
// system).
Result<void> set(bool on, const std::filesystem::path& exe);
inline Result<void> set(bool on) { return set(on, program_path()); }

}  // namespace quindrel_desktop::autostart
