/*
 * Turns a conversation key and a line id into a file on disk, then reads, opens or copies that
 * file for the page. A request passes from a registered command through the lookup, which checks
 * the ids, loads the line and confirms that its path lies in a served folder; file work starts
 * only after that. Opening splits on what the file is: a runnable one is copied to Downloads,
 * another goes to the opener. Failures travel up as values, and the commands turn them into
 * answers. The engine, the Downloads lookup and the opener are passed in, so nothing here keeps
 * mutable state.
 */
#include "app/attachments/attachments.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/attachments/deployment.h"
#include "quindrel/chat/envelope/envelope.h"
#include "util/utf8.h"

namespace quindrel_desktop::attachments {

namespace command = quindrel_desktop::commands;
namespace line = quindrel::chat::line;
using Kind = ChatFailure::Kind;

namespace {

// Entries are lower case and without the dot, because runs() lower-cases the extension before it
// compares. The array size is written out, so it must grow with the list.
constexpr std::array<std::string_view, 50> kRunnable = {
    "exe", "com",     "bat",     "cmd",  "msi",         "msp",   "msc",    "scr",  "pif",  "cpl",
    "lnk", "url",     "hta",     "vbs",  "vbe",         "js",    "jse",    "wsf",  "wsh",  "ps1",
    "psm1", "reg",    "jar",     "appx", "msix",        "appref-ms", "application", "gadget", "inf",
    "sys", "dll",     "scf",     "iso",  "img",         "vhd",   "vhdx",   "app",  "command", "pkg",
    "dmg", "sh",      "bash",    "run",  "desktop",     "appimage", "deb", "rpm",  "py",   "pl",
    "rb"};

ChatFailure failure(Kind k) { return {k, {}}; }
ChatFailure store_failure(std::string detail) { return {Kind::Store, std::move(detail)}; }
// Takes the number instead of reading errno itself, so a caller can keep the value from before a
// close or unlink that may change it.
std::string os_error(int e) { return std::strerror(e); }

// Exactly 64 lower-case hexadecimal digits. Upper case is refused, not folded, so 64 times 'A'
// fails before the history is asked.
bool is_key(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
// One to 32 lower-case hexadecimal digits, so an id such as "../01" fails on its first character.
bool is_line_id(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Whole components of `inner` continue those of `outer`.
bool within(const fs::path& outer, const fs::path& inner) {
  // Compares component by component, not as text: "/d/chat-files" is a text prefix of
  // "/d/chat-files-other/f", but the last components differ and the answer is false.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  // Something of the inner path must be left over, so a folder does not count as being within
  // itself.
  return i != inner.end();
}

bool has_dot_component(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == "." || c == ".."; });
}

// Inside the folder by name and, links resolved, by place; and a regular file.
bool served_from(const fs::path& path, const fs::path& folder) {
  if (!within(folder, path)) return false;
  std::error_code ec;
  // canonical() needs the path to exist, so a stored path whose file is gone is refused here.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  // The folder is resolved too: if the data folder is itself reached through a link, the resolved
  // file would not match the unresolved folder name.
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec || !within(real_folder, real)) return false;
  return fs::is_regular_file(real, ec);
}

// One code point decoded at the front or the back of `s`, with its length; 0 when ill-formed.
std::pair<char32_t, size_t> front_point(std::string_view s) {
  const auto q = nq::util::utf8::next(s, 0, nq::util::utf8::Rule::Shape);
  return q.ok ? std::pair<char32_t, size_t>{q.code, q.length} : std::pair<char32_t, size_t>{0, 0};
}
std::pair<char32_t, size_t> back_point(std::string_view s) {
  // Needs a non-empty view, or the subtraction would wrap; trim_white() checks for that before
  // each call.
  size_t start = s.size() - 1;
  // Steps back over continuation bytes (top bits 10), at most three of them, as a UTF-8 sequence
  // is no longer than four bytes.
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) >> 6) == 2)
    --start;
  auto [c, n] = front_point(s.substr(start));
  // The decoded point must reach the very end. For "a" followed by a stray 0x80 the start moves
  // back to "a", which decodes to one byte of the two, so the tail counts as ill-formed.
  if (n != s.size() - start) return {0, 0};
  return {c, n};
}

// The code points with Unicode's White_Space property. The zero width space U+200B lies just past
// the range ending at U+200A and is not one of them.
bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Trims whole code points from both ends and stops at the first ill-formed one. The result points
// into the caller's bytes, so it must not outlive them.
std::string_view trim_white(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = front_point(s);
    if (n == 0 || !white(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [c, n] = back_point(s);
    if (n == 0 || !white(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Copies `source` into the open descriptor `out`; the error number, or 0.
int copy_into(const fs::path& source, int out) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::array<char, 64 * 1024> buf;
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than offered, so the rest is offered again from where it
    // stopped. The break on an error leaves only this inner loop; the check after it ends the
    // outer one.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  return err;
}

// Fixed notation has no exponent, as the address needs. The longest text map_address() can ask for
// is "-180.00000", well within the buffer.
std::string fixed5(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

Result<std::vector<uint8_t>> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(store_failure(os_error(errno)));
  std::vector<uint8_t> bytes;
  struct stat st {};
  // The size only saves reallocations. The loop below reads to the end of the file whatever fstat
  // reported, so a failed or outdated size does no harm.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  std::array<uint8_t, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(store_failure(os_error(e)));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf.data(), buf.data() + n);
  }
  ::close(fd);
  return bytes;
}

// A name as the page reads it: ill-formed UTF-8 replaced.
std::string shown(const std::string& name) {
  gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace

std::string_view word(Outcome outcome) {
  switch (outcome) {
    case Outcome::Opened:
      return "Opened";
    case Outcome::SavedInstead:
      return "SavedInstead";
    case Outcome::NoApp:
      return "NoApp";
  }
  return "NoApp";
}

Result<Stored> stored_in(const Chat& chat, std::string_view key, std::string_view id) {
  if (!is_key(key) || !is_line_id(id)) return std::unexpected(failure(Kind::NoSuchPerson));
  std::optional<line::ChatLine> found;
  {
    // The guard lives only in this block: the line is moved out and the history released before
    // the path checks touch the disk.
    auto h = chat.history();
    auto l = h->line_in(key, id);
    if (!l) return std::unexpected(ChatFailure::from(l.error()));
    found = std::move(*l);
  }
  if (!found) return std::unexpected(failure(Kind::NoSuchPerson));
  if (found->kind != line::Kind::IMAGE && found->kind != line::Kind::FILE)
    return std::unexpected(failure(Kind::NoSuchPerson));
  if (!found->image || found->image->empty()) return std::unexpected(failure(Kind::Empty));
  const fs::path path(*found->image);
  // within() compares names only, so "chat-files/../../secret" would count as inside chat-files.
  // Paths with dot components are therefore refused before the folders are tried.
  if (has_dot_component(path)) return std::unexpected(failure(Kind::Empty));
  // The line's kind does not pick the folder: a photo or a file may lie in any of the three.
  for (auto folder : {kImagesFolder, kFilesFolder, kRestoredFolder})
    if (served_from(path, chat.data_dir / folder)) return Stored{std::move(*found), path};
  return std::unexpected(failure(Kind::Empty));
}

// The key and id are taken by value, so they live in the coroutine's frame while the engine is
// awaited. The engine is a reference and must outlive the call.
asio::awaitable<Result<Stored>> stored(const ChatEngine& engine, std::string key, std::string id) {
  auto chat = co_await engine();
  if (!chat) co_return std::unexpected(chat.error());
  co_return stored_in(*chat, key, id);
}

std::optional<fs::path> downloads_folder() {
  // GLib owns the returned string and it may be null; the path takes its own copy.
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!d || !*d) return std::nullopt;
  return fs::path(d);
}

namespace {
std::string numbered(const std::string& safe, int n) {
  if (n <= 1) return safe;
  // The number goes before the last dot: "archive.tar.gz" becomes "archive.tar (2).gz" and
  // "notes." becomes "notes (2).". A leading dot starts no extension, so ".profile" becomes
  // ".profile (2)".
  const size_t dot = safe.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? safe.substr(0, dot) : safe;
  const std::string ext = split ? safe.substr(dot) : "";
  return stem + " (" + std::to_string(n) + ")" + ext;
}
}  // namespace

// Gives the same name that save_to_downloads() tries at step n; that function cleans the proposal
// once and calls numbered() in its loop.
std::string candidate_name(std::string_view proposed, int n) {
  return numbered(quindrel::chat::envelope::safe_file_name(proposed), n);
}

Result<fs::path> save_to_downloads(const std::optional<fs::path>& downloads, const fs::path& source,
                                   std::string_view proposed) {
  if (!downloads) return std::unexpected(store_failure("unknown path"));
  std::error_code ec;
  fs::create_directories(*downloads, ec);
  if (ec) return std::unexpected(store_failure(ec.message()));
  // The copy is written whole under a hidden name of its own in the same folder and only then
  // given its name, so a copy cut short (a full disk, a bad source, a crash) never shows there
  // as the file.
  fs::path part;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 16; ++tries) {
    char tag[32];
    // The name fills the buffer exactly: 15 characters of prefix, 16 hexadecimal digits and the
    // terminator make 32. A longer prefix needs a larger buffer, or digits are cut off.
    std::snprintf(tag, sizeof tag, ".quindrel-save-%08x%08x", g_random_int(), g_random_int());
    part = *downloads / tag;
    // O_EXCL makes the open fail if the name exists, even as a link, so nothing is overwritten.
    // Only that failure is worth another random name; any other ends the save.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(store_failure(os_error(errno)));
  }
  if (fd < 0) return std::unexpected(store_failure(os_error(EEXIST)));
  int err = copy_into(source, fd);
  // The data is flushed before the file gets its name, and close is checked because it too can
  // report a write error. The first error is the one kept.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(part.c_str());
    return std::unexpected(store_failure(os_error(err)));
  }
  (void)mark_from_internet(part);
  const std::string safe = quindrel::chat::envelope::safe_file_name(proposed);
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    const fs::path candidate = *downloads / numbered(safe, n);
    // Named only where no file is: an existing one is never replaced.
    int r = ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
    // Some file systems and older kernels cannot do a rename that refuses to replace. A hard link
    // is used then: it also fails with EEXIST on a taken name, so the checks below serve both
    // ways.
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      r = ::link(part.c_str(), candidate.c_str());
      if (r == 0) ::unlink(part.c_str());
    }
    if (r == 0) return candidate;
    if (errno == EEXIST) continue;
    // Kept before the unlink, which may set errno itself.
    err = errno;
    ::unlink(part.c_str());
    return std::unexpected(store_failure(os_error(err)));
  }
  ::unlink(part.c_str());
  return std::unexpected(store_failure("no free name in Downloads"));
}

// Flags of 0 create the attribute or replace it, so marking a file again is fine. The value is
// stored without a terminator. Callers here ignore a false result: a file system without user
// attributes does not stop a save or an opening.
bool mark_from_internet(const fs::path& path) {
  return ::setxattr(path.c_str(), kMarkAttribute, kMark.data(), kMark.size(), 0) == 0;
}

bool runs(std::string_view name) {
  // Unlike in numbered(), a leading dot counts here: ".sh" has the extension "sh", while ".bashrc"
  // gives "bashrc", which is not listed. A name without a dot, such as "run", has none.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(trim_white(name.substr(dot + 1)));
  if (ext.empty()) return false;
  // Only ASCII letters are folded, so a full-width letter in the extension stays as it is and
  // matches nothing.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kRunnable.begin(), kRunnable.end(), ext) != kRunnable.end();
}

namespace {

// Content types the desktop may run rather than show (with their subtypes: most scripts are
// a kind of application/x-executable).
constexpr std::string_view kRunnableTypes[] = {
    "application/x-executable",  "application/x-sharedlib",   "application/x-desktop",
    "application/x-shellscript", "application/x-msdownload",  "application/x-ms-dos-executable",
    "application/x-msi",         "application/x-java-archive", "application/vnd.appimage",
    "application/x-perl",        "text/x-python",              "text/x-python3",
};

// The first group header of a key file, after blank and comment lines.
bool desktop_entry(std::string_view head) {
  // A byte order mark would otherwise stick to the first line and keep the header from matching.
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty()) {
    const size_t eol = head.find('\n');
    std::string_view line = trim_white(head.substr(0, eol));
    // The first line that is neither blank nor a comment decides, so a "[Desktop Entry]" group
    // after another group does not count.
    if (!line.empty() && line.front() != '#') return line == "[Desktop Entry]";
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 1);
  }
  return false;
}

}  // namespace

bool runs_by_content(const fs::path& path) {
  std::string head(4096, '\0');
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    ssize_t got = 0;
    size_t at = 0;
    while (at < head.size() && (got = ::read(fd, head.data() + at, head.size() - at)) > 0)
      at += static_cast<size_t>(got);
    ::close(fd);
    // Cuts the buffer to the bytes read, so the checks below do not see the zero filling of a
    // short file.
    head.resize(at);
  }
  if (head.starts_with("#!") || head.starts_with("\x7F" "ELF") || head.starts_with("MZ") ||
      desktop_entry(head))
    return true;
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  bool runnable = false;
  // The type string belongs to `info`, so it is used up before the unref below.
  if (const char* type = info ? g_file_info_get_content_type(info) : nullptr) {
    for (auto t : kRunnableTypes)
      if (g_content_type_is_a(type, std::string(t).c_str())) runnable = true;
  }
  if (info) g_object_unref(info);
  g_object_unref(file);
  return runnable;
}

std::optional<std::string> map_address(double lat, double lon) {
  // Comparisons with a NaN are false, so the range tests alone would let it pass. The limits
  // themselves are allowed, and the test comes before rounding: 90.000001 is refused although it
  // would print as 90.00000.
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180)
    return std::nullopt;
  const std::string a = fixed5(lat), b = fixed5(lon);
  return std::string(kMapSite) + "/?mlat=" + a + "&mlon=" + b + "#map=" + std::to_string(kMapZoom) +
         "/" + a + "/" + b;
}

bool chat_location_open(double lat, double lon, const Opener& open) {
  // Without an address the opener is not called, so false means either a place off the map or a
  // refusal by the opener.
  const auto address = map_address(lat, lon);
  return address && open(*address);
}

bool chat_show_downloads(const std::optional<fs::path>& downloads, const Opener& open) {
  return downloads && open(downloads->string());
}

asio::awaitable<Result<Outcome>> chat_file_open(const ChatEngine& engine, const Downloads& downloads,
                                                const Opener& open, std::string key,
                                                std::string id) {
  auto s = co_await stored(engine, std::move(key), std::move(id));
  if (!s) co_return std::unexpected(s.error());
  // By its name and by what it holds: a file named "notes" that is a script is still one.
  if ((s->line.kind == line::Kind::FILE && runs(s->line.text)) || runs_by_content(s->path)) {
    // A photo line brings no file name, so one is made from its id: line "04" proposes
    // "quindrel-04.jpg".
    const std::string proposed =
        s->line.kind == line::Kind::IMAGE ? "quindrel-" + s->line.id + ".jpg" : s->line.text;
    auto copy = save_to_downloads(downloads(), s->path, proposed);
    if (!copy) co_return std::unexpected(copy.error());
    co_return Outcome::SavedInstead;
  }
  // The stored file itself is marked before the handler gets it, but only when it was received. A
  // handler that refuses is the outcome NoApp, not a failure.
  if (!s->line.mine) (void)mark_from_internet(s->path);
  co_return open(s->path.string()) ? Outcome::Opened : Outcome::NoApp;
}

asio::awaitable<Result<std::string>> chat_file_save(const ChatEngine& engine,
                                                    const Downloads& downloads, std::string key,
                                                    std::string id) {
  auto s = co_await stored(engine, std::move(key), std::move(id));
  if (!s) co_return std::unexpected(s.error());
  const std::string proposed =
      s->line.kind == line::Kind::IMAGE ? "quindrel-" + s->line.id + ".jpg" : s->line.text;
  auto copy = save_to_downloads(downloads(), s->path, proposed);
  if (!copy) co_return std::unexpected(copy.error());
  // The name on disk may differ from the proposal, cleaned or numbered, so the page is told the
  // real one.
  const std::string name = shown(copy->filename().string());
  co_return name.empty() ? proposed : name;
}

namespace {

NQ_ARGS(StoredLine, (std::string, key), (std::string, id));
NQ_ARGS(Spot, (double, lat), (double, lon));

}  // namespace

void register_commands(quindrel_desktop::commands::Dispatcher& d, ChatEngine engine,
                       Downloads downloads) {
  // The handle's opener: the desktop's handler in the program, a record in tests.
  auto opener = [](quindrel_desktop::handle::Handle& app) {
    // The opener holds a reference to the handle, so it is built anew for each command and must
    // not be kept beyond it.
    return Opener([&app](std::string_view t) { return app.open_external(t); });
  };
  auto failed = [](const ChatFailure& f) { return command::Outcome(std::unexpected(f.value())); };
  d.add({.name = "chat_media",
         .entry = command::async(
             [engine, failed](
                 const StoredLine& a, std::shared_ptr<const command::Request>,
                 quindrel_desktop::handle::Handle& app) -> asio::awaitable<command::Outcome> {
               auto s = co_await stored(engine, a.key, a.id);
               if (!s) co_return failed(s.error());
               // Bounded by what the transfers let a file be; read on the blocking pool.
               const fs::path* path = &s->path;
               // Declared outside the try so that it outlives it, and optional because there is no
               // result until the task ends. Hence two layers below: `*bytes` is the result,
               // `**bytes` the data.
               std::optional<Result<std::vector<uint8_t>>> bytes;
               try {
                 // The task gets only a pointer to the path. That is sound because `s` stays in
                 // this coroutine's frame until the await is over.
                 bytes = co_await app.runtime().blocking([path] { return read_whole(*path); });
               } catch (...) {
                 co_return failed(store_failure("background task failed"));
               }
               if (!*bytes) co_return failed(bytes->error());
               co_return command::Json::binary(std::move(**bytes));
             })});
  d.add({.name = "chat_file_open",
         .entry = command::async(
             [engine, downloads, opener, failed](
                 const StoredLine& a, std::shared_ptr<const command::Request>,
                 quindrel_desktop::handle::Handle& app) -> asio::awaitable<command::Outcome> {
               // Kept in a local because chat_file_open() takes it by reference and uses it after
               // its own await.
               const Opener open = opener(app);
               auto o = co_await chat_file_open(engine, downloads, open, a.key, a.id);
               if (!o) co_return failed(o.error());
               co_return command::Json(std::string(word(*o)));
             })});
  d.add({.name = "chat_file_save",
         .entry = command::async(
             [engine, downloads, failed](
                 const StoredLine& a, std::shared_ptr<const command::Request>,
                 quindrel_desktop::handle::Handle&) -> asio::awaitable<command::Outcome> {
               auto name = co_await chat_file_save(engine, downloads, a.key, a.id);
               if (!name) co_return failed(name.error());
               co_return command::Json(*name);
             })});
  d.add({.name = "chat_location_open",
         .entry = command::sync([opener](const Spot& a, const command::Request&,
                                         quindrel_desktop::handle::Handle& app) {
           return command::Outcome(command::Json(chat_location_open(a.lat, a.lon, opener(app))));
         })});
  d.add({.name = "chat_show_downloads",
         .entry = command::SyncEntry([downloads, opener](const command::Request&,
                                                         quindrel_desktop::handle::Handle& app) {
           return command::Outcome(command::Json(chat_show_downloads(downloads(), opener(app))));
         })});
}

}  // namespace quindrel_desktop::attachments
