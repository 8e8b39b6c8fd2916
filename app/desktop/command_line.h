// The program's command line, read through GLib's option entries before anything else starts:
// "--help" and "--version" answer and end with 0 (no display, no bus, no running instance
// reached); an unknown option is refused with exit status 2.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quindrel_desktop::command_line {

inline constexpr int kRefused = 2;

struct Parsed {
  std::optional<int> exit;  // set: end now with this status, everything said already
  bool hidden = false;
  bool quit = false;
  std::vector<std::string> links;  // the arguments that are not options
};

// Reads argv (not changed); help and version go to `out`, a refusal to `err`.
Parsed read(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace quindrel_desktop::command_line
