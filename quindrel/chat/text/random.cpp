/*
 * Fills a buffer from the kernel's getrandom call.
 */
#include "quindrel/chat/text/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace quindrel::chat::text {

void secure_random(std::span<uint8_t> out) {
  size_t at = 0;
  while (at < out.size()) {
    // May return fewer bytes than asked, so `at` advances by what came; an interrupting signal
    // just repeats the call.
    const ssize_t n = ::getrandom(out.data() + at, out.size() - at, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "secure random source");
    }
    at += static_cast<size_t>(n);
  }
}

}  // namespace quindrel::chat::text
