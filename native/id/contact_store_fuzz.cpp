// The contacts file reader over arbitrary file contents (an in-memory file, nothing on
// disk): what loads saves to a text that loads to the same list.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "native/id/contact_store.h"
#include "tests/support/fuzz_check.h"

namespace {

std::string memory_file(const void* data, size_t size, int& fd) {
  fd = memfd_create("contacts", MFD_CLOEXEC);
  NQ_FUZZ_CHECK(fd >= 0);
  NQ_FUZZ_CHECK(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size));
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd;
  std::string path = memory_file(data, size, fd);
  nq::id::ContactStore store;
  std::string error;
  bool loaded = store.load(path, error);
  close(fd);
  if (!loaded) return 0;
  std::string once = store.serialize();
  std::string again_path = memory_file(once.data(), once.size(), fd);
  nq::id::ContactStore again;
  NQ_FUZZ_CHECK(again.load(again_path, error));
  close(fd);
  NQ_FUZZ_CHECK(again.serialize() == once);
  return 0;
}
