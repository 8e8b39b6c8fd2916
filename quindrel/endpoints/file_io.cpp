/*
 * Loads a whole file into memory under a byte cap and keeps a missing file apart from one that
 * cannot be used. The type and size are checked on the open descriptor, so they describe the same
 * file that is then read. Each failure leaves through one helper that builds the error, and the
 * descriptor is closed by its owner on every return.
 */
#include "quindrel/endpoints/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quindrel::endpoints {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Puts only the file name into the detail, not the folder it lies in.
std::unexpected<Error> unreadable(const std::filesystem::path& path, std::string why) {
  return std::unexpected(Error{Failure::Unreadable, path.filename().string() + ": " + why});
}


}  // namespace

Result<std::optional<std::string>> read_bounded(const std::filesystem::path& path, size_t cap) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    // A missing file is a success without content, so a first start is not reported as a problem.
    if (errno == ENOENT) return std::optional<std::string>();
    return unreadable(path, std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return unreadable(path, std::strerror(errno));
  // Opening a folder read-only succeeds, so it has to be turned away here.
  if (!S_ISREG(st.st_mode)) return unreadable(path, "not a regular file");
  if (static_cast<uint64_t>(st.st_size) > cap) return unreadable(path, "larger than its cap");
  std::string out;
  out.resize(cap + 1);
  size_t got = 0;
  // Reads one byte past the cap, so a file that grew since fstat is still caught.
  while (got < out.size()) {
    const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(path, std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > cap) return unreadable(path, "larger than its cap");
  out.resize(got);
  return std::optional<std::string>(std::move(out));
}


}  // namespace quindrel::endpoints
