// A libssl BIO over a blocking socket that writes with MSG_NOSIGNAL, so a relay that
// hangs up makes a write fail instead of raising SIGPIPE. EINTR is retried inside; a
// socket time-out shows as a retryable read or write.
#pragma once

#include <openssl/bio.h>

namespace quindrel::relay_tls {

// The BIO does not own the descriptor.
BIO* socket_bio(int fd);

}  // namespace quindrel::relay_tls
