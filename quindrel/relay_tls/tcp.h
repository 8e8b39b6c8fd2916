// Blocking TCP for the relay connector: an owned socket, connecting within a time-out,
// and reads and writes bounded by one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "quindrel/relay_tls/error.h"
#include "util/clock.h"

namespace quindrel::relay_tls {

// Thread model: one owner; closed when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }

  // SO_RCVTIMEO / SO_SNDTIMEO; zero means no limit.
  bool set_read_timeout(std::chrono::milliseconds t);
  bool set_write_timeout(std::chrono::milliseconds t);
  Result<void> send_all(std::span<const uint8_t> bytes, const nq::util::Deadline& deadline);
  Result<void> recv_exact(std::span<uint8_t> buf, const nq::util::Deadline& deadline);

 private:
  int fd_ = -1;
};

// Resolves with the system resolver and tries each address in order, each connect bounded
// by the whole time-out; the last address's error when all fail.
Result<Socket> connect_tcp(const std::string& host, uint16_t port,
                           std::chrono::milliseconds timeout);

}  // namespace quindrel::relay_tls
