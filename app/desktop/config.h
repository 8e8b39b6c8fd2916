// The program's configuration and package information, fixed at build time.
#pragma once

#include <cstdint>
#include <string_view>

namespace quindrel_desktop::config {

inline constexpr std::string_view kProductName = "Quindrel";
inline constexpr std::string_view kExecutable = "quindrel";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.quindrel.desktop";
// The application data folder is $XDG_DATA_HOME joined with the identifier.
// Launch links of this scheme are the program's (its desktop entry handles them).
inline constexpr std::string_view kLinkScheme = "nq";
inline constexpr std::string_view kMainWindow = "main";
// A test hook: the file the program appends every event a page ran to.
inline constexpr const char* kEventLogVariable = "QUINDREL_EVENT_LOG";
// A test hook of developer builds: "1" lets WebKitWebDriver drive the windows.
inline constexpr const char* kAutomationVariable = "QUINDREL_AUTOMATION";
// A bench hook: when set, each step of the start-up is written to standard error as
// "quindrel-stamp <step> <wall clock ns>" (bench/desktop_start.sh reads them).
inline constexpr const char* kStampsVariable = "QUINDREL_START_STAMPS";

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string_view pre, build;
  bool ok = false;
};

// MAJOR.MINOR.PATCH[-pre][+build]; numbers without leading zeros.
constexpr SemVer parse_semver(std::string_view s) {
  SemVer v;
  size_t i = 0;
  auto number = [&](uint64_t& out) {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
    return i > start && !(s[start] == '0' && i - start > 1);
  };
  if (!number(v.major) || i >= s.size() || s[i++] != '.') return v;
  if (!number(v.minor) || i >= s.size() || s[i++] != '.') return v;
  if (!number(v.patch)) return v;
  if (i < s.size() && s[i] == '-') {
    const size_t start = ++i;
    while (i < s.size() && s[i] != '+') ++i;
    v.pre = s.substr(start, i - start);
    if (v.pre.empty()) return v;
  }
  if (i < s.size() && s[i] == '+') {
    v.build = s.substr(i + 1);
    if (v.build.empty()) return v;
    i = s.size();
  }
  v.ok = i == s.size();
  return v;
}

struct Package {
  std::string_view name = kProductName;
  SemVer version = parse_semver(kVersion);
  std::string_view authors = "";
  std::string_view description = "Quindrel for Windows, macOS and Linux";
  std::string_view package_name = "quindrel-desktop";
};
inline constexpr Package kPackage{};
static_assert(kPackage.version.ok && kPackage.version.major == 0 && kPackage.version.minor == 1 &&
                  kPackage.version.patch == 0 && kPackage.version.pre.empty() &&
                  kPackage.version.build.empty(),
              "the package version must parse");

}  // namespace quindrel_desktop::config
