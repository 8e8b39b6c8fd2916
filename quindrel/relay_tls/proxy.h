// Tunnels through the user's proxy: SOCKS5 (with RFC 1929 user name and password) and
// HTTP CONNECT. Proxy answers are bounded: 8,192 bytes for HTTP, the one-byte length
// fields for SOCKS5. Every failure is of the Refused kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nq/tls.h"
#include "quindrel/relay_tls/tcp.h"

namespace quindrel::relay_tls {

inline constexpr size_t kMaxConnectAnswer = 8192;

// Runs the proxy's handshake on a socket connected to the proxy; afterwards the socket is
// a tunnel to host:port. The whole handshake is bounded by the deadline.
Result<void> tunnel(Socket& socket, const nq::tls::Proxy& proxy, const std::string& host,
                    uint16_t port, const nq::util::Deadline& deadline);

// The CONNECT request text.
std::string connect_request(const std::string& host, uint16_t port, const std::string& user,
                            const std::string& password);
// Whether the answer's first line has "200" as its second word.
bool connect_answer_ok(std::string_view answer);

}  // namespace quindrel::relay_tls
