// The backup commands: "backup_code", "backup_kind", "backup_export" and "backup_import".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "app/people/placing/placing.h"
#include "quindrel/conversations/conversations.h"

namespace quindrel_desktop::backup {

using quindrel_desktop::commands::Json;

struct BackupFailure {
  enum class Kind { NotABackup, TooNew, WrongCode, Damaged, NotSaved, Unavailable };
  Kind kind;
  std::string detail;  // NotSaved and Unavailable only

  // {"kind"} or, for NotSaved and Unavailable, {"kind", "detail"}.
  Json value() const;
  friend bool operator==(const BackupFailure&, const BackupFailure&) = default;
};
std::string_view name_of(BackupFailure::Kind kind);

struct ExportedBackup {
  std::string path, code;
  uint64_t messages = 0, calls = 0, contacts = 0;
  Json value() const;  // {"path", "code", "messages", "calls", "contacts"}
};

using quindrel::backup::chats::Restored;
template <class T>
using Result = std::expected<T, BackupFailure>;

// The file's stem and extension of a backup made on `date`.
std::pair<std::string, std::string> backup_name(std::string_view date);

// The export's work past the checks: gather, read the pictures, encode, archive, seal, write
// under the first free name of `folder`. Blocking: call on the blocking pool.
Result<ExportedBackup> export_to(quindrel::conversations::Conversations& chats,
                                 const std::filesystem::path& folder, std::string_view code,
                                 std::string_view date);
// The import's work: tell the kind, open, unpack, parse, restore with the pictures going to
// `images`. A plain archive proves nothing about who made it: its contacts are restored
// without the verified mark (a contact already there keeps its own).
// Blocking: call on the blocking pool.
Result<Restored> import_from(quindrel::conversations::Conversations& chats,
                             std::span<const uint8_t> file, std::string_view code,
                             const std::filesystem::path& images);

// The running chat engine's facade, or why there is none. Awaiting it starts the engine when
// it has not started.
using Facade = std::function<asio::awaitable<std::expected<
    std::shared_ptr<quindrel::conversations::Conversations>, quindrel::conversations::ChatFailure>>(
    quindrel_desktop::handle::Handle&)>;

// The export folder (Downloads, else Documents); the tests give one of their own.
using Folder = std::function<people::PlaceResult<std::filesystem::path>()>;

// The four commands over the given facade and folder.
void add_commands(quindrel_desktop::commands::Dispatcher& d, Facade facade, Folder folder);
// The same over the registered chat engine and the user's export folder.
void register_commands(quindrel_desktop::commands::Dispatcher& d);

}  // namespace quindrel_desktop::backup
