// Every command the page may call: its mode, its JSON arguments (kinds and number widths),
// the bound on a raw body where it takes one, and the module that registers its entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/commands/args.h"

namespace quindrel_desktop::commands {

enum class Mode { Sync, Async };

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
// Bounds on what the page sends: the web process renders peers' texts and pictures.
inline constexpr uint64_t kJsonBodyLimit = 1 * kMiB;
inline constexpr size_t kJsonDepthLimit = 64;
inline constexpr size_t kHeaderValueLimit = 4096;

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::span<const ArgSpec> args;
  // Above zero: the command takes a raw body of at most this many bytes, chosen above what
  // its handler accepts so that the handler's own refusal is what the user sees.
  uint64_t raw_limit;
  std::string_view owner;  // the module that registers the entry
};

std::span<const CommandSpec> commands();
// Whether the page may call `name` while the app is locked: the lock screen's own commands,
// what a call above it needs, and the reads the page's start makes before it knows the lock.
bool allowed_while_locked(std::string_view name);
// The entry of `name`, compared exactly; null for a name that is not a command.
const CommandSpec* find_command(std::string_view name);
// How many body bytes a call of `name` may carry (names that are not commands: the JSON bound).
uint64_t body_limit(std::string_view name);

}  // namespace quindrel_desktop::commands
