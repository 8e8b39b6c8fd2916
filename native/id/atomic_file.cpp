#include "native/id/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "native/id/atomic_file_seams.h"
#include "native/id/folder_sync.h"
#include "util/utf8.h"

namespace nq::id {

int (*seams::sync_fd)(int fd) = ::fsync;

namespace {

bool write_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t w = ::write(fd, data, length);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    length -= static_cast<size_t>(w);
  }
  return true;
}

// The rename is durable only once the folder's entry is on disk; a folder that cannot be
// synced (some file systems refuse) leaves the rename done all the same.
void sync_parent(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const char* dir = parent.empty() ? "." : parent.c_str();
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  sync_folder(fd);
  ::close(fd);
}

// Once the rename succeeded the target holds the new bytes: that is success, whatever
// the folder sync says, since reporting failure would make the caller redo or undo a
// write that is already in place.
bool rename_into_place(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) return false;
  sync_parent(path);
  return true;
}

}  // namespace

bool valid_utf8_path(const std::string& path) { return !path.empty() && util::utf8::valid(path); }

ReadOutcome read_whole_file(const std::string& path, util::SecretBytes& out) {
  if (!valid_utf8_path(path)) return ReadOutcome::kAbsent;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::kAbsent : ReadOutcome::kFailed;
  util::SecretBytes data;
  uint8_t chunk[4096];
  ReadOutcome outcome = ReadOutcome::kRead;
  for (;;) {
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      outcome = ReadOutcome::kFailed;
      break;
    }
    if (r == 0) break;
    data.append(chunk, static_cast<size_t>(r));
  }
  util::wipe(chunk, sizeof chunk);
  ::close(fd);
  if (outcome == ReadOutcome::kRead) out = std::move(data);
  return outcome;
}

ReadOutcome read_whole_file(const std::string& path, std::vector<uint8_t>& out) {
  util::SecretBytes data;
  const ReadOutcome outcome = read_whole_file(path, data);
  if (outcome == ReadOutcome::kRead) out.assign(data.data(), data.data() + data.size());
  return outcome;
}

bool write_file_atomically(const std::string& path, std::span<const uint8_t> bytes,
                           std::string& error) {
  const std::string tmp = path + ".tmp";
  if (!valid_utf8_path(path)) {
    error = "could not open " + tmp + " for writing";
    return false;
  }
  // A fresh file, so the mode is ours (the file may hold a private key) and a leftover
  // temporary file's permissions or link never carry over.
  ::unlink(tmp.c_str());
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = "could not open " + tmp + " for writing";
    return false;
  }
  bool ok = write_all(fd, bytes.data(), bytes.size()) && seams::sync_fd(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    error = "short write to " + tmp;
    return false;
  }
  if (!rename_into_place(tmp, path)) {
    ::unlink(tmp.c_str());
    error = "could not move " + tmp + " into place";
    return false;
  }
  return true;
}

bool complete_pending_write(const std::string& path, std::string& error) {
  const std::string tmp = path + ".tmp";
  // The pending file may never have been synced, nor made by us: make it private and
  // durable before it takes the target's name, and never delete it first (it may be the
  // only copy).
  bool ok = false;
  if (valid_utf8_path(path)) {
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ok = ::fchmod(fd, 0600) == 0 && seams::sync_fd(fd) == 0;
      ::close(fd);
    }
  }
  if (!ok || !rename_into_place(tmp, path)) {
    error = "could not move " + tmp + " into place";
    return false;
  }
  return true;
}

}  // namespace nq::id
