// Giving memory back in the tray: a read-only file mapping's pages leave the process's
// resident set, and a writable mapping keeps what the program wrote into it.
#include "app/background/light.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>


#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace quindrel_desktop::background {
namespace {

// The resident kB of the mapping that starts at `at`.
long resident_kb(const void* at) {
  std::ifstream in("/proc/self/smaps");
  char want[32];
  std::snprintf(want, sizeof want, "%lx-", reinterpret_cast<unsigned long>(at));
  std::string line;
  bool in_it = false;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17)
      in_it = line.rfind(want, 0) == 0;
    else if (in_it && line.rfind("Rss:", 0) == 0)
      return std::stol(line.substr(4));
  }
  return -1;
}

TEST(Lighten, ReadOnlyFilePagesGoAndWritableDataStays) {
  // A kernel without MADV_PAGEOUT (before Linux 5.4) cannot give file pages back.
  void* probe = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool pageout = madvise(probe, 4096, MADV_PAGEOUT) == 0 || errno != EINVAL;
  munmap(probe, 4096);
  if (!pageout) GTEST_SKIP() << "no MADV_PAGEOUT on this kernel";

  // A file on disk, as a library is: memory file systems (tmpfs) keep their pages until the
  // file goes.
  const auto path = std::filesystem::path(NQ_BINARY_DIR) / ("lighten-test-" + std::to_string(::getpid()));
  struct Gone {
    std::filesystem::path p;
    ~Gone() { std::filesystem::remove(p); }
  } gone{path};
  struct statfs fs {};
  if (::statfs(NQ_BINARY_DIR, &fs) == 0 && fs.f_type == TMPFS_MAGIC)
    GTEST_SKIP() << "the build folder is on tmpfs";
  const size_t size = size_t{4} << 20;
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(size, 'q');
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // On disk already, as a library's pages are: dirty pages wait for their writing first.
  ASSERT_EQ(::fdatasync(fd), 0);
  auto* text = static_cast<const char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  auto* data = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ASSERT_NE(text, MAP_FAILED);
  ASSERT_NE(data, MAP_FAILED);
  long sum = 0;
  for (size_t i = 0; i < size; i += 4096) sum += text[i];
  std::memset(data, 'w', size);
  ASSERT_GE(resident_kb(text), 4000) << sum;

  release_memory();
  EXPECT_LT(resident_kb(text), 1024) << "read-only file pages stayed resident";
  EXPECT_GE(resident_kb(data), 4000) << "writable pages were given up";
  for (size_t i = 0; i < size; i += 4096) {
    ASSERT_EQ(data[i], 'w') << "written data lost at " << i;
    ASSERT_EQ(text[i], 'q') << "file contents changed at " << i;
  }
  munmap(const_cast<char*>(text), size);
  munmap(data, size);
}

}  // namespace
}  // namespace quindrel_desktop::background
