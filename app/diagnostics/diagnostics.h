// The diagnostics report: a short text on the version, platform, call settings, devices,
// recent calls and the last crash, which a user can copy. Nothing in it may name a person
// or a network location: every word that looks like an identity code or an address is
// redacted before it leaves.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/redact/redact.h"
#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "app/handle/handle.h"
#include "quindrel/conversations/shapes/shapes.h"

namespace quindrel_desktop::diagnostics {

#if defined(__x86_64__)
inline constexpr std::string_view kOs = "linux x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kOs = "linux aarch64";
#else
inline constexpr std::string_view kOs = "linux unknown";
#endif
// The crash line is the log's own text; no more than this of it goes in.
inline constexpr std::size_t kCrashMax = 4096;
// The call lines shown, newest first.
inline constexpr std::size_t kCallsShown = 10;

struct Device {
  std::string_view label;           // "microphone", "speaker", "camera"
  std::optional<std::string> name;  // none: the system default
};

struct Facts {
  std::string app;
  std::string os;
  bool start_at_login = false;
  bool always_relay = false;
  std::string_view proxy = "none";  // "set" or "none"
  std::array<Device, 3> devices{Device{"microphone", {}}, Device{"speaker", {}},
                                Device{"camera", {}}};
  std::vector<std::string> recent_calls;  // newest first
  std::optional<std::string> last_crash;
};

// What the report reads of the chat engine; the engine wiring fills it in. Thread model: set
// before the loop runs, called on the runtime.
struct Sources {
  // The call log, newest first, only when the engine's one-time start has completed (it is
  // never started for this); none when it has not, failed, or the log could not be read.
  std::function<std::optional<std::vector<quindrel::conversations::CallEntry>>()> call_log;
};

// "<seconds> <direction> <duration>s", with nothing of the peer.
std::string call_line(const quindrel::conversations::CallEntry& e);

// The report text of `f`, redacted; it ends with a line feed. Pure.
std::string report(const Facts& f);

// Gathers the facts of the running program. Reads files (the crash log): call it on the
// blocking pool or a task that may wait.
Facts gather(quindrel_desktop::handle::Handle& app, const Sources& sources, std::string version);

// Registers "diagnostics_report".
void register_commands(quindrel_desktop::commands::Dispatcher& d, std::shared_ptr<Sources> sources,
                       std::string version);

}  // namespace quindrel_desktop::diagnostics
