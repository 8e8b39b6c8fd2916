// The people and identity commands: "contacts", "me", "add_contact", "contact_rename",
// "contact_verify", "remove_contact", "block", "unblock", "report_block", "contact_address",
// "read_qr_image", "identity_export", "identity_import", "identity_start_over", "app_restart".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "app/people/people.h"
#include "app/people/placing/placing.h"
#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/conversations/conversations.h"
#include "quindrel/session/session.h"

namespace quindrel_desktop::people {

// A people failure as the page reads it: {"kind"} or {"kind", "detail"}.
Json failure(Failure::Kind kind, std::string_view detail = {});

// The identity session, or the people failure of why there is none (NoIdentity with its
// text, KeystoreSilent).
using SessionResult = std::expected<std::shared_ptr<quindrel::session::Session>, Json>;
using Sessions = std::function<asio::awaitable<SessionResult>(quindrel_desktop::handle::Handle&)>;

// The chat engine when its one-time start has finished and succeeded; never starts it.
struct Running {
  std::shared_ptr<quindrel::conversations::Conversations> conversations;
  std::shared_ptr<quindrel::chat::messenger::Messenger> messenger;
};
using Engine = std::function<std::optional<Running>(quindrel_desktop::handle::Handle&)>;

// The export folder (Downloads, else Documents, else "unknown path").
using Folder = std::function<PlaceResult<std::filesystem::path>()>;
// The folder whose vault an import or a start over replaces: the people service's.
using DataFolder = std::function<std::filesystem::path(quindrel_desktop::handle::Handle&)>;

// Text with Unicode white space cut from both ends.
std::string trim(std::string_view text);

// Whether `key` is what the block list keeps: 64 hexadecimal digits.
bool is_key(std::string_view key);

// The identity export's work: a fresh code, the identity sealed under it, the private bytes
// wiped, the file created under the first free name of `folder`. Blocking.
std::expected<Json, Json> export_identity(quindrel::session::Session& session,
                                          const std::filesystem::path& folder,
                                          std::string_view date);
// The import's work into the vault of `folder` under the sealer `sealer` makes; the identity
// bytes are wiped on every path. Blocking (key derivation, credential store, files).
std::expected<void, Json> import_identity(const std::filesystem::path& folder,
                                          std::span<const uint8_t> file, std::string_view code,
                                          const SealerMaker& sealer);
// Sets aside a vault this computer cannot open and makes a new identity. Blocking.
std::expected<void, Json> start_over(const std::filesystem::path& folder,
                                     const SealerMaker& sealer);

// Sends the delivery receipts still owed to a new contact. Blocking (network).
void wake_chat(const Running& engine, const std::string& key);

// The fifteen commands over the given accessors; an import or a start over seals the vault
// with what `sealer` makes (the tests give one that fails).
void add_commands(quindrel_desktop::commands::Dispatcher& d, Sessions sessions, Engine engine,
                  Folder folder, DataFolder data_folder, SealerMaker sealer = keystore_sealer());
// The same over the registered People and Chats and the user's export folder.
void register_commands(quindrel_desktop::commands::Dispatcher& d);

}  // namespace quindrel_desktop::people
