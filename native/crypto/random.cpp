/*
 * Fills a buffer from getrandom in bounded chunks, looping until every byte is written.
 */
#include "native/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace nq::crypto {

namespace {
constexpr uint64_t kChunk = 268435456;  // 256 MiB per system call
}  // namespace

bool random_bytes(void* out, uint64_t length) {
  auto* p = static_cast<uint8_t*>(out);
  while (length > 0) {
    size_t want = static_cast<size_t>(length < kChunk ? length : kChunk);
    ssize_t got = getrandom(p, want, 0);
    if (got < 0) {
      // Interrupted by a signal before any byte came: ask again.
      if (errno == EINTR) continue;
      return false;
    }
    // A call may return fewer bytes than asked, so advance by what came.
    p += got;
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace nq::crypto
