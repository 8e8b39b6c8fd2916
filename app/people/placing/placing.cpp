/*
 * Places a finished export in the user's folder under a dated or numbered name without overwriting
 * anything. The bytes first go to a temporary file in the same folder, and only a complete,
 * flushed file is given its real name. free_name merely proposes a name; the exclusive rename or
 * link in write_new decides who gets it, and a lost race starts the search again. Temporaries left
 * by a kill are recognised by their prefix and cleared by remove_leftovers.
 */
#include "app/people/placing/placing.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

namespace quindrel_desktop::people {

namespace fs = std::filesystem;

PlaceResult<fs::path> export_folder() {
  for (GUserDirectory d : {G_USER_DIRECTORY_DOWNLOAD, G_USER_DIRECTORY_DOCUMENTS}) {
    // GLib owns the returned string, so it is copied into the path and not freed.
    const char* p = g_get_user_special_dir(d);
    if (p != nullptr && *p != '\0') return fs::path(p);
  }
  return nq::util::fail(PlaceFailure::NoFolder, std::string(kUnknownPath));
}

std::string today(int64_t wall_ms) {
  const int64_t days = wall_ms < 0 ? 0 : wall_ms / 1000 / 86400;
  // Civil from days: eras of 400 years starting on 0000-03-01.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // Years here start in March, which puts the leap day last. For 2024-02-29, day 19782: z 739250,
  // era 5, doe 8765, yoe 23, doy 365, mp 11, d 29, m 2; January and February belong to the next
  // civil year, so y is 23 + 2000 + 1.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(y),
                static_cast<int>(m), static_cast<int>(d));
  return buf;
}

namespace {

fs::path candidate(const fs::path& folder, std::string_view stem, std::string_view ext,
                   uint64_t n) {
  std::string name(stem);
  if (n > 1) name += "-" + std::to_string(n);
  name += ".";
  name += ext;
  return folder / name;
}

bool taken(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

std::unexpected<PlaceError> io_failure(int err) {
  return nq::util::fail(PlaceFailure::Io, std::error_code(err, std::system_category()).message());
}

void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path free_name(const fs::path& folder, std::string_view stem, std::string_view ext) {
  fs::path p = candidate(folder, stem, ext, 1);
  for (uint64_t n = 2; taken(p); ++n) p = candidate(folder, stem, ext, n);
  return p;
}

PlaceResult<fs::path> write_new(const fs::path& folder, std::string_view stem, std::string_view ext,
                                std::span<const uint8_t> bytes) {
  // Written whole under a temporary name, flushed, then given its name: a kill at any
  // moment leaves the whole file or none under the real name.
  std::string name(kPartPrefix);
  name.append("XXXXXX");
  std::string tmpl = (folder / name).string();
  // Creates the file exclusively with mode 0600 and fills in the Xs in `tmpl`, so `tmp` is copied
  // only afterwards.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return io_failure(errno);
  const fs::path tmp = tmpl;
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A write may take fewer bytes than asked; the loop goes on from there.
    done += static_cast<size_t>(w);
  }
  // Flushed before the rename, so the real name never appears ahead of its contents. The first
  // error is the one reported.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return io_failure(err);
  }
  for (;;) {
    const fs::path p = free_name(folder, stem, ext);
    // Never over a name taken meanwhile by another writer: that one moves on to the next.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) == 0) {
      // Flushing the folder makes the new name itself durable; a failure here is ignored, as the
      // file is already placed.
      flush_folder(folder);
      return p;
    }
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the flag: a hard link claims the name as exclusively.
      if (::link(tmp.c_str(), p.c_str()) == 0) {
        ::unlink(tmp.c_str());
        flush_folder(folder);
        return p;
      }
      if (errno == EEXIST) continue;
    }
    // Saved before unlink, which may change errno.
    err = errno;
    ::unlink(tmp.c_str());
    return io_failure(err);
  }
}

// The prefix is the only sign of a leftover, so run this before any export starts. Directories are
// kept, and an unreadable folder ends the loop quietly.
void remove_leftovers(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPartPrefix)) continue;
    std::error_code rm;
    if (it->is_regular_file(rm) || it->is_symlink(rm)) fs::remove(it->path(), rm);
  }
}

}  // namespace quindrel_desktop::people
