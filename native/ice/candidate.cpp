/*
 * Converts candidates to and from single text lines and packs their ranking numbers. Writing
 * starts from a usable address and emits eight space-separated tokens; parsing splits those tokens
 * back out, checks them and fills the result only once all have passed. The two digit readers
 * serve parsing alone and treat bad input differently: one saturates or yields zero, the other
 * refuses. The functions keep no state between calls, so they can be called in any order.
 */
#include "native/ice/candidate.h"

#include <algorithm>
#include <array>

namespace nq::ice {

namespace {

// strtoul with a 32-bit long: leading digits, the rest ignored, saturating.
uint32_t leading_u32(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so v stays far below the 64-bit limit however long the digit run
    // is.
    if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

// A port as strtol would read it, in 1..65535, with nothing after the digits.
bool port_value(std::string_view s, uint16_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > 65535) return false;
  }
  // The sign is judged only after the digits are read: "+9" gives 9, while "-9" and even "-0" are
  // refused.
  if (digits == 0 || negative || v < 1) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

const char* candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    default:
      return "relay";
  }
}

uint32_t candidate_priority(CandidateType type, uint32_t local_preference, uint32_t component) {
  uint32_t type_preference = 0;
  switch (type) {
    case CandidateType::Host:
      type_preference = 126;
      break;
    case CandidateType::ServerReflexive:
      type_preference = 100;
      break;
    case CandidateType::PeerReflexive:
      type_preference = 110;
      break;
    default:
      break;
  }
  // The cap keeps the preference within 16 bits; 70000 << 8 would otherwise reach bit 24 and alter
  // the type preference.
  const uint32_t pref = std::min<uint32_t>(local_preference, 65535);
  const uint32_t comp = (component == 0 ? 1 : component) & 0xFF;
  return type_preference << 24 | pref << 8 | (256 - comp);
}

uint64_t pair_priority(uint32_t g, uint32_t d) {
  // The smaller priority dominates, and the last bit tells apart the two orders of the same
  // values: (7, 5) gives 5 * 2^32 + 14 + 1, (5, 7) one less.
  return (uint64_t{std::min(g, d)} << 32) + 2 * uint64_t{std::max(g, d)} + (g > d ? 1 : 0);
}

std::string Candidate::to_string() const {
  if (!usable()) return {};
  std::string host = address.to_string();
  // The last colon starts the port, so an IPv6 address keeps its own colons; its brackets go next,
  // because parse refuses a bracketed address.
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // An empty foundation would leave only seven tokens, which parse rejects.
  std::string line = foundation.empty() ? "0" : foundation;
  line += " " + std::to_string(component) + " UDP " + std::to_string(priority) + " " + host + " " +
          std::to_string(address.port) + " typ " + candidate_type_name(type);
  if (line.size() > kMaxCandidateLine) line.resize(kMaxCandidateLine);
  return line;
}

bool Candidate::parse(std::string_view line, Candidate& out) {
  std::array<std::string_view, 8> tok;
  size_t count = 0, i = 0;
  while (count < tok.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    tok[count++] = line.substr(start, i - start);
  }
  // Scanning stopped at the eighth token, so trailing attributes such as raddr and rport are
  // ignored.
  if (count < 8) return false;
  if (tok[6] != "typ") return false;
  if (tok[2] != "UDP" && tok[2] != "udp") return false;
  CandidateType type;
  if (tok[7] == "host")
    type = CandidateType::Host;
  else if (tok[7] == "srflx")
    type = CandidateType::ServerReflexive;
  else if (tok[7] == "prflx")
    type = CandidateType::PeerReflexive;
  else if (tok[7] == "relay")
    type = CandidateType::Relay;
  else
    return false;
  uint16_t port = 0;
  if (!port_value(tok[5], port)) return false;
  // Numeric literals only; a name is never looked up.
  const std::string host(tok[4]);
  nq::net::Endpoint e;
  nq::net::AddressBytes address{};
  if (!nq::net::Endpoint::from_literal(host, port, e) || !e.to_address(address)) return false;
  const uint32_t component = leading_u32(tok[1]);
  if (component == 0) return false;
  // Nothing above writes to out, which is what leaves it untouched on failure. The line carries no
  // base, so base becomes the address itself.
  out.type = type;
  out.address = address;
  out.base = address;
  out.priority = leading_u32(tok[3]);
  out.component = component;
  out.foundation = std::string(tok[0]);
  out.transport = 0;
  return true;
}

}  // namespace nq::ice
