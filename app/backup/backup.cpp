#include "app/backup/backup.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "app/chats/chats.h"
#include "app/people/placing/placing.h"
#include "quindrel/backup/archive.h"
#include "quindrel/backup/sealed.h"
#include "quindrel/backup/text.h"
#include "quindrel/transfer/transfer.h"

namespace quindrel_desktop::backup {

namespace command = quindrel_desktop::commands;
namespace handle = quindrel_desktop::handle;
namespace core = quindrel::backup;
namespace fs = std::filesystem;
using Kind = BackupFailure::Kind;

std::string_view name_of(Kind kind) {
  switch (kind) {
    case Kind::NotABackup: return "NotABackup";
    case Kind::TooNew: return "TooNew";
    case Kind::WrongCode: return "WrongCode";
    case Kind::Damaged: return "Damaged";
    case Kind::NotSaved: return "NotSaved";
    case Kind::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

Json BackupFailure::value() const {
  if (kind == Kind::NotSaved || kind == Kind::Unavailable)
    return command::failure(name_of(kind), Json(detail));
  return command::failure(name_of(kind));
}

Json ExportedBackup::value() const {
  Json j = Json::object();
  j["path"] = path;
  j["code"] = code;
  j["messages"] = messages;
  j["calls"] = calls;
  j["contacts"] = contacts;
  return j;
}

std::pair<std::string, std::string> backup_name(std::string_view date) {
  const std::string name = core::suggested_name(date);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

namespace {

BackupFailure fail(Kind k, std::string detail = {}) { return {k, std::move(detail)}; }

// An engine that did not start: Unavailable with its debug text, whatever its kind.
Json engine_failure(const quindrel::conversations::ChatFailure& f) {
  return fail(Kind::Unavailable, f.debug()).value();
}

// A stored picture whole, or nothing when it cannot be read. Read in one pass into a buffer
// of the file's size: a stream iterator costs as much as sealing the pictures.
std::optional<core::Bytes> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<core::Bytes> out;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    core::Bytes b(static_cast<size_t>(st.st_size));
    size_t done = 0;
    uint8_t more[4096];
    for (;;) {
      // Past the size fstat gave, a small read tells the end from a file that grew.
      const bool full = done == b.size();
      const ssize_t n = full ? ::read(fd, more, sizeof more) : ::read(fd, b.data() + done, b.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        b.resize(done);
        out = std::move(b);
        break;
      }
      if (full) b.insert(b.end(), more, more + n);
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<ExportedBackup> export_to(quindrel::conversations::Conversations& chats,
                                 const fs::path& folder, std::string_view code,
                                 std::string_view date) {
  auto gathered = chats.backup();
  if (!gathered) return std::unexpected(fail(Kind::Unavailable, gathered.error().debug()));
  // A picture deleted since its line was stored is left out; the line still goes.
  std::vector<std::pair<std::string, core::Bytes>> files;
  for (const auto& [id, path] : gathered->images)
    if (auto b = read_file(path)) files.emplace_back(id, std::move(*b));
  std::vector<core::Image> images;
  images.reserve(files.size());
  for (const auto& [id, bytes] : files) images.push_back({id, bytes});

  const std::string text = core::encode(gathered->data);
  const core::Bytes zip = core::archive(text, images);
  const std::vector<uint8_t> sealed = core::seal(zip, code);
  const auto [stem, ext] = backup_name(date);
  auto written = people::write_new(folder, stem, ext, sealed);
  if (!written) return std::unexpected(fail(Kind::NotSaved, written.error().detail));

  ExportedBackup out;
  out.path = written->string();
  out.code = std::string(code);
  out.messages = gathered->data.messages.size();
  out.calls = gathered->data.calls.size();
  out.contacts = gathered->data.contacts.size();
  return out;
}

Result<Restored> import_from(quindrel::conversations::Conversations& chats,
                             std::span<const uint8_t> file, std::string_view code,
                             const fs::path& images) {
  const core::Sniffed kind = core::sniff(file);
  if (kind == core::Sniffed::Unknown) return std::unexpected(fail(Kind::NotABackup));
  std::optional<core::Unarchived> unpacked;
  if (kind == core::Sniffed::Plain) {
    unpacked = core::unarchive(file);
  } else {
    // The opened bytes wipe themselves when they go out of this block.
    auto opened = core::open(file, code);
    if (!opened) {
      switch (opened.error()) {
        case core::OpenError::NotABackup: return std::unexpected(fail(Kind::NotABackup));
        case core::OpenError::TooNew: return std::unexpected(fail(Kind::TooNew));
        case core::OpenError::WrongCode: return std::unexpected(fail(Kind::WrongCode));
        case core::OpenError::Damaged: return std::unexpected(fail(Kind::Damaged));
      }
      return std::unexpected(fail(Kind::Damaged));
    }
    unpacked = core::unarchive(opened->view());
  }
  if (!unpacked) return std::unexpected(fail(Kind::NotABackup));
  auto data = core::decode(unpacked->text);
  if (!data) return std::unexpected(fail(Kind::NotABackup));
  if (kind == core::Sniffed::Plain) {
    // Nothing authenticates a plain archive: anyone could have written a stranger's key in
    // it as verified.
    for (auto& c : data->contacts) c.verified = false;
  }
  auto restored = chats.restore(*data, unpacked->images, images);
  if (!restored) return std::unexpected(fail(Kind::NotSaved, restored.error().debug()));
  return *restored;
}

namespace {

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("the backup job failed: ") + x.what();
  } catch (...) {
    return "the backup job failed";
  }
}

NQ_ARGS(Code, (std::string, code));

asio::awaitable<command::Outcome> backup_export(Code a, handle::Handle& app, Facade facade,
                                                Folder folder) {
  const std::string code = std::move(a.code);
  if (!quindrel::transfer::plausible_code(code)) co_return std::unexpected(fail(Kind::WrongCode).value());
  auto chats = co_await facade(app);
  if (!chats) co_return std::unexpected(engine_failure(chats.error()));
  auto where = folder();
  if (!where) co_return std::unexpected(fail(Kind::NotSaved, where.error().detail).value());
  const std::string date = people::today(app.runtime().clock());

  quindrel::conversations::Conversations* c = chats->get();
  const fs::path* dir = &*where;
  const std::string* code_p = &code;
  const std::string* date_p = &date;
  Result<ExportedBackup> out = std::unexpected(fail(Kind::Unavailable));
  std::exception_ptr crashed;
  try {
    out = co_await app.runtime().blocking(
        [c, dir, code_p, date_p] { return export_to(*c, *dir, *code_p, *date_p); });
  } catch (...) {
    crashed = std::current_exception();
  }
  if (crashed) co_return std::unexpected(fail(Kind::Unavailable, what_of(crashed)).value());
  if (!out) co_return std::unexpected(out.error().value());
  co_return out->value();
}

asio::awaitable<command::Outcome> backup_import(std::shared_ptr<const command::Request> r,
                                                handle::Handle& app, Facade facade) {
  const command::Bytes* body = r->raw().bytes;
  if (body == nullptr) co_return std::unexpected(fail(Kind::NotABackup).value());
  const std::string code = r->headers.text("code").value_or("");
  auto chats = co_await facade(app);
  if (!chats) co_return std::unexpected(engine_failure(chats.error()));
  const fs::path data_dir = app.data_dir();
  if (data_dir.empty())
    co_return std::unexpected(fail(Kind::Unavailable, "no application data folder").value());
  const fs::path images = data_dir / "images";

  quindrel::conversations::Conversations* c = chats->get();
  const fs::path* images_p = &images;
  const std::string* code_p = &code;
  Result<Restored> out = std::unexpected(fail(Kind::Unavailable));
  std::exception_ptr crashed;
  try {
    out = co_await app.runtime().blocking(
        [c, body, code_p, images_p] { return import_from(*c, *body, *code_p, *images_p); });
  } catch (...) {
    crashed = std::current_exception();
  }
  if (crashed) co_return std::unexpected(fail(Kind::Unavailable, what_of(crashed)).value());
  if (!out) co_return std::unexpected(out.error().value());
  // The core writes the summary as JSON text: it goes to the page as it stands.
  co_return command::written(out->json());
}

}  // namespace

void add_commands(quindrel_desktop::commands::Dispatcher& d, Facade facade, Folder folder) {
  d.add({.name = "backup_code",
         .entry = command::SyncEntry([](const command::Request&, handle::Handle&) {
           return command::Outcome(Json(quindrel::transfer::new_code()));
         })});
  d.add({.name = "backup_kind",
         .body_limit = 1024 * commands::kMiB,
         .entry = command::SyncEntry([](const command::Request& r, handle::Handle&) {
           const command::Bytes* b = r.raw().bytes;
           if (b == nullptr) return command::Outcome(Json("unknown"));
           return command::Outcome(Json(std::string(core::word(core::sniff(*b)))));
         })});
  d.add({.name = "backup_export",
         .entry =
             command::async([facade, folder](const Code& a, std::shared_ptr<const command::Request>,
                                             handle::Handle& app) {
               return backup_export(a, app, facade, folder);
             })});
  d.add({.name = "backup_import",
         .body_limit = 1024 * commands::kMiB,
         .entry = command::AsyncEntry(
             [facade](std::shared_ptr<const command::Request> r, handle::Handle& app) {
               return backup_import(std::move(r), app, facade);
             })});
}

void register_commands(quindrel_desktop::commands::Dispatcher& d) {
  add_commands(d, &chats::engine, &people::export_folder);
}

}  // namespace quindrel_desktop::backup
