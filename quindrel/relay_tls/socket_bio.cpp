/*
 * Lets OpenSSL read and write a plain socket descriptor through send and recv. The descriptor
 * travels in the BIO's data pointer, and one shared method table serves each BIO made here.
 */
#include "quindrel/relay_tls/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace quindrel::relay_tls {

namespace {

int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int write_fn(BIO* b, const char* data, int len) {
  // Flags left from an earlier time-out would make a hard error look retryable.
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(fd_of(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int read_fn(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::recv(fd_of(b), data, static_cast<size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

// Nothing is buffered here, so a flush has succeeded at once; libssl flushes during the handshake
// and takes 0 as a failure.
long ctrl_fn(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int create_fn(BIO* b) {
  // OpenSSL refuses to read or write a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* method() {
  // Built once and never freed, since live BIOs keep pointing to it.
  static BIO_METHOD* m = [] {
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "relay socket");
    BIO_meth_set_write(made, &write_fn);
    BIO_meth_set_read(made, &read_fn);
    BIO_meth_set_ctrl(made, &ctrl_fn);
    BIO_meth_set_create(made, &create_fn);
    return made;
  }();
  return m;
}

}  // namespace

BIO* socket_bio(int fd) {
  BIO* b = BIO_new(method());
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

}  // namespace quindrel::relay_tls
