#include "quindrel/files/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quindrel::files {

namespace {

std::unexpected<Error> step_failed(Failure kind, const std::filesystem::path& path, int err) {
  return nq::util::fail(kind, path.string() + ": " + nq::util::os_text(err));
}

// Best effort: the new content is already in place when this runs, so a failure here is not
// reported as a failed write.
void flush_folder(const std::filesystem::path& target) {
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

Result<void> write_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  const auto tmp = temporary_path(target);
  // The application data folder is the user's own: its files are not for other accounts.
  // A stale temporary is removed rather than written through: it may be a link placed to
  // redirect the write.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return step_failed(Failure::Open, tmp, err);
  }
  auto abandon = [&](Failure kind, int err, bool open) {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return step_failed(kind, kind == Failure::Rename ? target : tmp, err);
  };

  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(Failure::Write, errno, true);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(Failure::Flush, errno, true);
  if (::close(fd) != 0) return abandon(Failure::Close, errno, false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(Failure::Rename, errno, false);
  flush_folder(target);
  return {};
}

}  // namespace quindrel::files
