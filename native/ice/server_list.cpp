/*
 * Turns URI text into IceServer values and keeps them in a sorted list with one entry per
 * endpoint. Text is cut into lines by for_each_line, each line goes through IceServer::from_uri,
 * and a Merger gathers what parsed before one sort at the end. The fetched variants put such a
 * list on top of the bootstrap servers. IceConfig::add is the route for single servers and relies
 * on the list being sorted already. A change to an entry's order or endpoint has to be followed by
 * a sort, while user names and credentials play no part in the sequence.
 */
#include "native/ice/server_list.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "native/ice/ice_values.h"

namespace nq::ice {

namespace {

// Only A to Z change, whatever the locale; bytes from 0x80 up stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and count as
// blank. Tab, carriage return and NUL are blanks too.
bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// 1 to 5 decimal digits, 1..65535.
bool parse_port(std::string_view s, uint16_t& out) {
  // The length limit bounds the value to 99999, so v cannot overflow, and it also refuses padded
  // forms such as 003478.
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// No user information, paths or blanks; no brackets either, or the URI written back
// would not read as the same host.
bool host_usable(std::string_view host) {
  if (host.empty()) return false;
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == '#' || c == '/' || c == '?' || c == '@' || c == '[' || c == ']')
      return false;
  }
  return true;
}

int transport_rank(uint32_t t) { return t == IceServer::kUdp ? 0 : t == IceServer::kTcp ? 1 : 2; }

template <class Each>
void for_each_line(std::string_view text, Each&& each) {
  size_t start = 0;
  size_t lines = 0;
  while (start <= text.size() && lines < kMaxServerLines) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The cut comes before a line is split into fields, so a # inside a credential ends the
    // credential as well.
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    // Lines with content count against the limit whether or not the callback can parse them: after
    // 1,000 unreadable lines a good one that follows is not reached.
    if (!line.empty()) {
      each(line);
      ++lines;
    }
    start = end + 1;
  }
}

// Adds many servers as IceConfig::add does one by one, with one look-up per server and one
// sort at the end: the list has no two entries that sort alike, so the result is the same.
class Merger {
 public:
  explicit Merger(IceConfig& config) : config_(config) {
    for (size_t i = 0; i < config_.servers.size(); ++i) index_.emplace(key(config_.servers[i]), i);
  }
  Merger(const Merger&) = delete;
  Merger& operator=(const Merger&) = delete;

  void add(const IceServer& server) {
    // The index holds positions, not pointers, as push_back may move the entries. The positions
    // hold until finish sorts the list, so no add may follow it.
    const auto [it, fresh] = index_.emplace(key(server), config_.servers.size());
    if (fresh) {
      config_.servers.push_back(server);
      return;
    }
    IceServer& s = config_.servers[it->second];
    if (!server.username.empty()) s.username = server.username;
    if (!server.credential.empty()) s.credential = server.credential;
    s.order = std::min(s.order, server.order);
  }
  void finish() { config_.sort(); }

 private:
  using Key = std::tuple<uint32_t, uint32_t, uint16_t, std::string>;
  static Key key(const IceServer& s) { return {s.kind, s.transport, s.port, s.host}; }
  IceConfig& config_;
  std::map<Key, size_t> index_;
};

}  // namespace

bool IceServer::from_uri(std::string_view text, IceServer& out) {
  const std::string_view s = trim(text);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lower_ascii(s.substr(0, colon));
  uint32_t kind;
  bool secure;
  if (scheme == "stun") {
    kind = kStun, secure = false;
  } else if (scheme == "turn") {
    kind = kTurn, secure = false;
  } else if (scheme == "stuns") {
    kind = kStun, secure = true;
  } else if (scheme == "turns") {
    kind = kTurn, secure = true;
  } else {
    return false;
  }
  std::string_view rest = s.substr(colon + 1);
  if (rest.starts_with("//")) return false;
  std::string_view query;
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (rest.starts_with("[")) {
    // In [::1]:3478 the colons inside the brackets belong to the host, so the port is looked for
    // behind the closing bracket.
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || after.size() == 1) return false;
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // An IPv6 literal needs its brackets: for ::1 the last colon splits off port 1 and leaves the
    // host ":", which still has a colon and is refused.
    const size_t last = rest.rfind(':');
    if (last == std::string_view::npos) {
      host = rest;
    } else {
      port_text = rest.substr(last + 1);
      if (port_text.empty()) return false;
      host = rest.substr(0, last);
      if (host.find(':') != std::string_view::npos) return false;
      has_port = true;
    }
  }
  uint16_t port = 0;
  if (has_port && !parse_port(port_text, port)) return false;
  if (!host_usable(host)) return false;

  uint32_t transport;
  if (has_port) {
    transport = secure ? kTls : kUdp;
  } else {
    port = secure ? 5349 : 3478;
    transport = secure ? kTls : kUdp;
  }

  size_t at = 0;
  while (!query.empty() && at <= query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view item = query.substr(at, amp - at);
    at = amp + 1;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower_ascii(item.substr(0, eq)) != "transport") continue;
    const std::string value = lower_ascii(item.substr(eq + 1));
    // With a secure scheme the transport is fixed to TLS, so transport=tcp changes nothing and udp
    // is refused.
    if (secure) {
      if (value != "tcp") return false;
    } else if (value == "tcp") {
      // A udp value leaves the transport alone, so with transport=tcp&transport=udp the tcp stays.
      transport = kTcp;
    } else if (value != "udp") {
      return false;
    }
  }

  out = IceServer{kind, lower_ascii(host), port, transport, {}, {}, 0};
  return true;
}

std::string IceServer::to_uri() const {
  std::string s;
  if (kind == kTurn)
    s = transport == kTls ? "turns:" : "turn:";
  else
    s = transport == kTls ? "stuns:" : "stun:";
  // Without the brackets from_uri would refuse the text, as the host would hold a colon of its
  // own.
  if (host.find(':') != std::string::npos)
    s += "[" + host + "]";
  else
    s += host;
  s += ":" + std::to_string(port);
  // TLS shows in the scheme; its query says tcp, the one value from_uri takes with a secure
  // scheme.
  if (transport != kUdp)
    s += "?transport=tcp";
  else if (kind == kTurn)
    s += "?transport=udp";
  return s;
}

bool IceServer::same_endpoint(const IceServer& o) const {
  return kind == o.kind && transport == o.transport && port == o.port && host == o.host;
}

bool IceServer::operator==(const IceServer& o) const {
  return same_endpoint(o) && username == o.username && credential == o.credential;
}

bool server_before(const IceServer& a, const IceServer& b) {
  return std::make_tuple(a.order, transport_rank(a.transport), a.kind, std::string_view(a.host),
                         a.port) < std::make_tuple(b.order, transport_rank(b.transport), b.kind,
                                                   std::string_view(b.host), b.port);
}

void IceConfig::sort() { std::stable_sort(servers.begin(), servers.end(), server_before); }

void IceConfig::add(const IceServer& server) {
  for (IceServer& s : servers) {
    if (!s.same_endpoint(server)) continue;
    if (!server.username.empty()) s.username = server.username;
    if (!server.credential.empty()) s.credential = server.credential;
    // Credentials do not affect the position, so a sort is needed just for a smaller order. It may
    // move entries, and s then names another one, so nothing may use s afterwards.
    if (server.order < s.order) {
      s.order = server.order;
      sort();
    }
    return;
  }
  // The binary search needs a sorted list; after direct changes to servers, call sort first.
  servers.insert(std::upper_bound(servers.begin(), servers.end(), server, server_before), server);
}

IceConfig IceConfig::parse(std::string_view text) {
  IceConfig c;
  Merger m(c);
  for_each_line(text, [&](std::string_view line) {
    IceServer s;
    if (IceServer::from_uri(line, s)) m.add(s);
  });
  m.finish();
  return c;
}

IceConfig IceConfig::parse_ex(std::string_view text) {
  IceConfig c;
  Merger m(c);
  for_each_line(text, [&](std::string_view line) {
    std::string_view uri = line, user, credential;
    const size_t t1 = line.find('\t');
    if (t1 != std::string_view::npos) {
      uri = trim(line.substr(0, t1));
      const std::string_view after = line.substr(t1 + 1);
      const size_t t2 = after.find('\t');
      if (t2 == std::string_view::npos) {
        user = trim(after);
      } else {
        user = trim(after.substr(0, t2));
        // Everything behind the second tab is the credential, further tabs included.
        credential = trim(after.substr(t2 + 1));
      }
    }
    IceServer s;
    // This leaves the lambda, not parse_ex: the next line is still read.
    if (!IceServer::from_uri(uri, s)) return;
    s.username = std::string(user);
    s.credential = std::string(credential);
    m.add(s);
  });
  m.finish();
  return c;
}

IceConfig IceConfig::bootstrap() {
  IceConfig c;
  for (std::string_view uri : kBootstrapStunServers) {
    IceServer s;
    if (IceServer::from_uri(uri, s)) c.add(s);
  }
  return c;
}

IceConfig IceConfig::merge_fetched(std::string_view text) {
  IceConfig c = bootstrap();
  Merger m(c);
  // The text is merged within itself first, then into the built-in entries, which do not count
  // against the line limit.
  for (const IceServer& s : parse(text).servers) m.add(s);
  m.finish();
  return c;
}

IceConfig IceConfig::merge_fetched_ex(std::string_view text) {
  IceConfig c = bootstrap();
  Merger m(c);
  for (const IceServer& s : parse_ex(text).servers) m.add(s);
  m.finish();
  return c;
}

void IceConfig::set_turn_credentials(const std::string& username, const std::string& credential) {
  for (IceServer& s : servers) {
    if (s.kind != IceServer::kTurn) continue;
    s.username = username;
    s.credential = credential;
  }
}

std::string IceConfig::serialize() const {
  std::string out;
  // The URI leaves out user name, credential and order, so parsing this text again restores the
  // endpoints alone.
  for (const IceServer& s : servers) out += s.to_uri() + "\n";
  return out;
}

std::array<bool, 4> IceConfig::coverage() const {
  std::array<bool, 4> c{};
  for (const IceServer& s : servers) {
    if (s.kind == IceServer::kStun && s.transport == IceServer::kUdp) c[0] = true;
    // A TURN entry sets index 1 for udp, 2 for tcp and 3 for tls; the min keeps a larger transport
    // value inside the array. STUN over tcp or tls sets nothing.
    if (s.kind == IceServer::kTurn) c[1 + std::min<uint32_t>(s.transport, 2)] = true;
  }
  return c;
}

}  // namespace nq::ice
