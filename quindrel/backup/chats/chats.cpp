/*
 * Collects the chats, call records, unread counts, timers and contacts of an installation into one
 * export, and merges such an export into another. A backup only reads, and hands out picture paths
 * rather than bytes. A restore does the contacts first and then the database rows in one
 * transaction, comparing each row with what is stored so that a repeated restore changes nothing.
 * Both come in two forms, one that takes the history's lock and one for a caller that already
 * holds it.
 */
#include "quindrel/backup/chats/chats.h"

#include <optional>
#include <system_error>
#include <unordered_set>

#include "nq/identity.h"
#include "quindrel/backup/labels.h"
#include "quindrel/files/atomic_write.h"

namespace quindrel::backup::chats {
namespace {

namespace fs = std::filesystem;
using chat::disappearing::Timer;

// A conversation key is accepted when it parses as the hex form of a fingerprint.
bool is_key(std::string_view key) { return nq::identity::Fingerprint::from_hex(key).has_value(); }

// The restored picture's path, or none when the folder or the file cannot be written.
std::optional<std::string> put_image(const fs::path& folder, const std::string& name,
                                     const Bytes& bytes) {
  std::error_code ec;
  // With an error code an existing folder is no error and a failure does not throw, so the line
  // can still be restored without its picture.
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  // restore_rows has already passed the name through safe_image_id, so the target lies directly
  // inside the folder.
  const fs::path target = folder / name;
  if (!files::write_atomically(target, bytes)) return std::nullopt;
  return target.string();
}

// The backed-up timer replaces the stored one: a newer version, or at the same version a
// positive timer shorter than the stored one or than a stored timer that is off.
bool wins(const Timer& backed_up, const Timer& stored) {
  // With 3600 seconds at version 2 stored, 86400 at version 3 wins although it is longer, and 300
  // at version 2 wins as the shorter. 0 at version 2 loses, so an equal version never switches a
  // timer off.
  if (backed_up.version != stored.version) return backed_up.version > stored.version;
  return backed_up.seconds > 0 && (stored.seconds <= 0 || stored.seconds > backed_up.seconds);
}

}  // namespace

std::string Restored::json() const {
  return "{\"messages\":" + std::to_string(messages) + ",\"calls\":" + std::to_string(calls) +
         ",\"contacts\":" + std::to_string(contacts) + "}";
}

// The same name serves for the archive entry and for the restored file, so a picture stored as
// ".jpg" comes back as ".img".
std::string image_id_of(std::string_view line_id) {
  return std::string(line_id) + std::string(kImageSuffix);
}

Result<Exported> backup(chat::history::SharedHistory& history, session::Session& session) {
  // The lock is held until the export is complete, so lines, calls, unread counts and timers
  // belong to the same moment.
  auto h = history.lock();
  return backup(*h, session);
}

Result<Exported> backup(chat::history::History& history, session::Session& session) {
  auto& store = history.store();
  Exported out;
  auto lines = store.load_all();
  if (!lines) return std::unexpected(lines.error());
  for (auto& [thread, line] : *lines) {
    if (line.ttl > 0) continue;
    std::optional<std::string> img;
    if (line.image) {
      std::error_code ec;
      const std::string id = image_id_of(line.id);
      // An unsafe id is left out here because unarchive would drop its picture anyway. The line
      // itself is still backed up, only without an image id.
      if (fs::is_regular_file(*line.image, ec) && safe_image_id(id)) {
        out.images.emplace_back(id, *line.image);
        img = id;
      }
    }
    out.data.messages.push_back({std::move(thread), std::move(line), std::move(img)});
  }
  auto calls = store.load_calls();
  if (!calls) return std::unexpected(calls.error());
  out.data.calls = std::move(*calls);
  auto unread = store.load_unread();
  if (!unread) return std::unexpected(unread.error());
  out.data.unread = std::move(*unread);
  auto timers = store.load_timers();
  if (!timers) return std::unexpected(timers.error());
  out.data.timers = std::move(*timers);
  for (auto& c : session.contacts())
    out.data.contacts.push_back({std::move(c.key), std::move(c.name), c.verified});
  return out;
}

namespace {

Restored restore_contacts(session::Session& session, const Data& data) {
  Restored counts;
  for (const auto& c : data.contacts) {
    // A contact that is refused or already known is not counted and does not stop the restore.
    const auto added = session.restore_contact(c.fp, c.name, c.verified);
    if (added && *added) ++counts.contacts;
  }
  return counts;
}

Result<Restored> restore_rows(chat::history::History& history, const Data& data,
                              const std::map<std::string, Bytes>& images, const fs::path& folder,
                              Restored counts) {
  auto& store = history.store();
  // The ids are read once, before anything is written, and a backed-up line whose id is among them
  // is skipped.
  const auto ids = store.all_ids();
  if (!ids) return std::unexpected(ids.error());
  for (const auto& m : data.messages) {
    if (ids->contains(m.line.id) || !is_key(m.thread)) continue;
    chat::line::ChatLine line = m.line;
    // The path belongs to the installation that made the backup. It is set again only when the
    // picture has been written here.
    line.image.reset();
    // The file is named after the line's own id, while the bytes are looked up under `m.img`, so a
    // safe image id cannot bring in a line id that is a path.
    const std::string name = image_id_of(line.id);
    if (m.img && safe_image_id(name)) {
      if (const auto bytes = images.find(*m.img); bytes != images.end())
        line.image = put_image(folder, name, bytes->second);
    }
    if (auto r = store.upsert(m.thread, line); !r) return std::unexpected(r.error());
    ++counts.messages;
  }

  const auto stored_calls = store.load_calls();
  if (!stored_calls) return std::unexpected(stored_calls.error());
  std::unordered_set<std::string> call_ids;
  for (const auto& c : *stored_calls) call_ids.insert(c.id);
  // The conversation key is not tested here, so call records under other keys are kept, unlike
  // lines and timers.
  for (const auto& c : data.calls) {
    if (call_ids.contains(c.id)) continue;
    if (auto r = store.insert_call(c); !r) return std::unexpected(r.error());
    ++counts.calls;
  }

  const auto unread = store.load_unread();
  if (!unread) return std::unexpected(unread.error());
  for (const auto& [thread, count] : data.unread) {
    const auto it = unread->find(thread);
    // A conversation without a stored count stands at 0, so a backed-up 0 is never written and a
    // stored 5 is not lowered to 3.
    if (count <= (it == unread->end() ? 0 : it->second)) continue;
    if (auto r = store.set_unread(thread, count); !r) return std::unexpected(r.error());
  }

  for (const auto& [thread, timer] : data.timers) {
    if (!is_key(thread)) continue;
    const auto stored = store.timer(thread);
    if (!stored) return std::unexpected(stored.error());
    if (!wins(timer, stored->value_or(Timer{}))) continue;
    if (auto r = store.set_timer(thread, timer.seconds, timer.version); !r)
      return std::unexpected(r.error());
  }
  return counts;
}

// One transaction for the whole restore: a backup of many lines would otherwise sync the
// file once per line.
Result<Restored> restore_chats(chat::history::History& history, const Data& data,
                               const std::map<std::string, Bytes>& images, const fs::path& folder,
                               Restored counts) {
  // The transaction's callback can report only success or an error, so the counts leave it through
  // this variable.
  Result<Restored> out = counts;
  auto done = history.store().in_one_go([&]() -> Result<void> {
    out = restore_rows(history, data, images, folder, counts);
    if (!out) return std::unexpected(out.error());
    return {};
  });
  // The rows went in but the transaction itself failed, so the counts must not be reported. When
  // the rows failed, `out` already holds their error.
  if (!done && out) return std::unexpected(done.error());
  return out;
}

}  // namespace

Result<Restored> restore(chat::history::SharedHistory& history, session::Session& session,
                         const Data& data, const std::map<std::string, Bytes>& images,
                         const fs::path& folder) {
  // The contacts are done before the history's lock is taken and outside the transaction, so a
  // later database error does not undo them.
  Restored counts = restore_contacts(session, data);
  auto h = history.lock();
  return restore_chats(*h, data, images, folder, counts);
}

Result<Restored> restore(chat::history::History& history, session::Session& session,
                         const Data& data, const std::map<std::string, Bytes>& images,
                         const fs::path& folder) {
  return restore_chats(history, data, images, folder, restore_contacts(session, data));
}

}  // namespace quindrel::backup::chats
