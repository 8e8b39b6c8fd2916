// A small tmpfs mounted on a fresh folder, for tests of a full disk: `fill` takes every free
// block, `free` gives them back. Needs root in a mount namespace of its own (as inside
// scripts/isolated); `mounted()` is false elsewhere, and such tests skip.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace nq::testing {

class SmallDisk {
 public:
  explicit SmallDisk(size_t kib = 4096) {
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    mounted_ = ::getenv("QUINDREL_ISOLATED") != nullptr &&
               ::mount("nq-small-disk", dir_.str().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.str().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes a filler file until the disk refuses another byte.
  void fill() {
    const auto filler = dir_.path() / ".filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::vector<char> block(64 * 1024, 'f');
    for (size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) < 0) size /= 2;
    }
    ::close(fd);
  }
  void free() {
    std::error_code ec;
    std::filesystem::remove(dir_.path() / ".filler", ec);
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace nq::testing
