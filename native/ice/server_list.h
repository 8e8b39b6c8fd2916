// The STUN and TURN servers the agent gathers from: one server as a URI ("stun", "stuns",
// "turn", "turns"), and the ordered, duplicate-free list read from fetched server lines.
// Plain values: no threads, no input or output.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nq::ice {

struct IceServer {
  enum Kind : uint32_t { kStun = 0, kTurn = 1 };
  enum Transport : uint32_t { kUdp = 0, kTcp = 1, kTls = 2 };

  uint32_t kind = kStun;
  std::string host;  // lower case; an IPv6 literal without brackets
  uint16_t port = 3478;
  uint32_t transport = kUdp;
  std::string username;
  std::string credential;
  int32_t order = 0;  // smaller sorts first

  // The output is written only on success.
  static bool from_uri(std::string_view text, IceServer& out);
  // Always with the port; user name and credential are not part of it.
  std::string to_uri() const;
  // Kind, transport, port, host, user name and credential (not the order).
  bool operator==(const IceServer& other) const;
  bool same_endpoint(const IceServer& other) const;
};

// The server order: order, transport (udp < tcp < tls), kind (STUN first), host bytes, port.
bool server_before(const IceServer& a, const IceServer& b);

struct IceConfig {
  std::vector<IceServer> servers;  // sorted, no two with the same endpoint

  // One URI per line, "#" starts a comment; lines that do not parse are skipped.
  static IceConfig parse(std::string_view text);
  // As parse, with "URI TAB user TAB credential" lines.
  static IceConfig parse_ex(std::string_view text);
  // The built-in list of public STUN servers.
  static IceConfig bootstrap();
  // The built-in list plus the servers of the text.
  static IceConfig merge_fetched(std::string_view text);
  static IceConfig merge_fetched_ex(std::string_view text);

  // A server with a known endpoint merges into the entry: non-empty user name and
  // credential replace the entry's, the smaller order wins.
  void add(const IceServer& server);
  void sort();
  // Every TURN entry gets both values, empty ones included.
  void set_turn_credentials(const std::string& username, const std::string& credential);
  // One URI and a line feed per server.
  std::string serialize() const;
  // STUN/udp, TURN/udp, TURN/tcp, TURN/tls present.
  std::array<bool, 4> coverage() const;
};

}  // namespace nq::ice
