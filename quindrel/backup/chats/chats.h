// What a backup keeps of the chats, and how a backup merges back into a running history:
// the conversations facade's export and import.
//
// Restoring never overwrites a stored line or call record, leaves out lines and timers of
// conversation keys that are not fingerprints, keeps the larger unread count, merges timers
// by version (at one version the shorter positive timer wins) and writes pictures only
// under safe names inside the given folder.
//
// Blocking (database, files): call on the blocking pool. Lock order: the history's mutex,
// then the session's own locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quindrel/backup/archive.h"
#include "quindrel/backup/data.h"
#include "quindrel/chat/history/shared_history.h"
#include "quindrel/chat/store/error.h"
#include "quindrel/session/session.h"

namespace quindrel::backup::chats {

using chat::store::Result;

struct Exported {
  Data data;
  // (image id, path of the stored picture) of every backed-up line whose picture exists.
  std::vector<std::pair<std::string, std::string>> images;
};

struct Restored {
  uint64_t messages = 0;  // lines written
  uint64_t calls = 0;     // call records written
  uint64_t contacts = 0;  // contacts newly added
  friend bool operator==(const Restored&, const Restored&) = default;
  // {"messages": ..., "calls": ..., "contacts": ...}
  std::string json() const;
};

// The image id of a line: its id and ".img".
std::string image_id_of(std::string_view line_id);

// Everything but disappearing lines; nothing in part on a database error.
Result<Exported> backup(chat::history::SharedHistory& history, session::Session& session);
// The same on a history whose lock the caller holds.
Result<Exported> backup(chat::history::History& history, session::Session& session);

// Merges `data` into the history and the contacts; pictures from `images` (by image id) are
// written into `folder`. A database error ends it; what was written before stays.
Result<Restored> restore(chat::history::SharedHistory& history, session::Session& session,
                         const Data& data, const std::map<std::string, Bytes>& images,
                         const std::filesystem::path& folder);
// The same on a history whose lock the caller holds.
Result<Restored> restore(chat::history::History& history, session::Session& session,
                         const Data& data, const std::map<std::string, Bytes>& images,
                         const std::filesystem::path& folder);

}  // namespace quindrel::backup::chats
