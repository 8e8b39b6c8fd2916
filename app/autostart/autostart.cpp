/*
 * Writes or removes the desktop entry that starts the program hidden at login. set finds the
 * entry's path from the environment, deals first with a program in a build folder, and otherwise
 * unlinks the entry or replaces it with the text from entry_text. The executable's path goes
 * through exec_argument both when it is written and when it is searched for, so an entry is
 * recognised by the exact text it was written with.
 */
#include "app/autostart/autostart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "quindrel/files/atomic_write.h"

namespace quindrel_desktop::autostart {
namespace fs = std::filesystem;

fs::path entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // Only an absolute value counts; an unset, empty or relative one falls back to .config under
  // HOME.
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "/") / ".config";
  }
  return base / "autostart" / kEntryName;
}

fs::path program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  // When the link can't be read, the bare name is left for the launcher to find in PATH.
  return ec ? fs::path("quindrel") : p;
}

std::string exec_argument(std::string_view arg) {
  // Quoted always: a double-quoted argument needs only ", `, $ and \ escaped, and % is the
  // field code sign in every Exec argument.
  std::string quoted = "\"";
  for (char c : arg) {
    // For a$b this pass gives "a\$b" and the key file pass "a\\$b"; a lone backslash ends up as
    // four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the key file's own escapes of a string value.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string entry_text(const fs::path& exe) {
  return "[Desktop Entry]\nType=Application\nName=Quindrel\nExec=" + exec_argument(exe.string()) +
         " --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool from_build_tree(const fs::path& exe) {
  std::error_code ec;
  const fs::path at = fs::weakly_canonical(exe, ec).parent_path();
#ifdef QUINDREL_BUILD_TREE
  const fs::path tree = fs::weakly_canonical(QUINDREL_BUILD_TREE, ec);
  // Whole path components are compared, so /src/build contains /src/build/app but not
  // /src/build2/app.
  const auto [end, rest] = std::mismatch(tree.begin(), tree.end(), at.begin(), at.end());
  if (!tree.empty() && end == tree.end()) return true;
#endif
  return fs::exists(at / "CMakeCache.txt", ec) || fs::exists(at.parent_path() / "CMakeCache.txt", ec);
}

Result<void> set(bool on, const fs::path& exe) {
  const fs::path path = entry_path();
  std::error_code ec;
  if (from_build_tree(exe)) {
    // An entry an earlier build wrote for this very program goes; anyone else's stays.
    std::ifstream in(path);
    const std::string had((std::istreambuf_iterator<char>(in)), {});
    // A missing entry reads as empty text and matches nothing. The removal comes before the check
    // of `on`, so it happens even when the call then fails with FromBuildTree.
    if (had.find("Exec=" + exec_argument(exe.string()) + " ") != std::string::npos)
      (void)::unlink(path.c_str());
    if (on) return nq::util::fail(Failure::FromBuildTree, std::string(kFromBuildTree));
    return {};
  }
  if (!on) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return nq::util::fail(Failure::Io, std::string(kRefused) + nq::util::os_text(errno));
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return nq::util::fail(Failure::Io, ec.message());
  const std::string text = entry_text(exe);
  auto w = quindrel::files::write_atomically(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!w)
    return nq::util::fail(Failure::Io, w.error().detail.empty()
                                           ? std::string("the entry could not be written")
                                           : w.error().detail);
  return {};
}

}  // namespace quindrel_desktop::autostart
