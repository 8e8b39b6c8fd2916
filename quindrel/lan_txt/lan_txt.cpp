/*
 * Builds and parses the small key=value record that announces a peer on the local network, and
 * joins peers learned that way with those heard by beacon. Outgoing, txt supplies the properties
 * and instance_name the service name. Incoming, properties_of splits the raw bytes into properties
 * and read checks them and yields a typed record. merge then works on finished peer lists. The
 * functions keep no state between calls, and malformed input gives an empty optional.
 */
#include "quindrel/lan_txt/lan_txt.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "quindrel/lan/code.h"
#include "util/byte_reader.h"

namespace quindrel::lan_txt {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal, optional "+", blanks around ignored.
template <class T>
std::optional<T> number(std::string_view s) {
  s = trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  // Requiring a digit here rejects a second sign, as in "+-5", and blanks after the plus.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used and fit T: as uint16_t, "7001" passes while "70000" and "7001x"
  // give nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

const std::string* find(const Properties& p, std::string_view key) {
  for (const auto& [k, v] : p)
    if (k == key) return &v;
  return nullptr;
}

std::optional<nq::identity::Fingerprint> code_value(std::string code,
                                                    const nq::identity::Fingerprint& own) {
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (code.size() != kCodeLength) return std::nullopt;
  // strchr also matches the terminating zero of the alphabet, so a zero byte inside the code has
  // to be refused separately.
  for (char c : code)
    if (c == '\0' || !std::strchr(kCodeAlphabet, c)) return std::nullopt;
  // 52 characters carry 260 bits: the last one's four low bits are padding.
  if (code.back() != '0' && code.back() != 'G') return std::nullopt;
  auto fp = nq::identity::Fingerprint::parse(code);
  // Our own announcement comes back to us too; dropping it keeps this side out of its own peer
  // list.
  if (!fp || *fp == own) return std::nullopt;
  return *fp;
}

}  // namespace

std::string instance_name(const std::string& own_code) {
  return kInstancePrefix + own_code.substr(0, 8);
}

Properties txt(const std::string& own_code, uint16_t data_port, uint16_t call_port) {
  return {{"v", "1"},
          {"fp", own_code},
          {"dp", std::to_string(data_port)},
          {"cp", std::to_string(call_port)}};
}

std::optional<Properties> properties_of(std::span<const uint8_t> wire) {
  if (wire.size() > kMaxRecord) return std::nullopt;
  nq::util::ByteReader r(wire);
  Properties out;
  while (!r.empty()) {
    nq::util::ByteReader item;
    if (!r.u8_prefixed(item)) return std::nullopt;
    std::string_view s;
    item.text(item.remaining(), s);
    if (s.empty()) continue;
    const size_t eq = s.find('=');
    std::string key(s.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : s.substr(eq + 1));
    // The first occurrence of a key wins: "dp=7001" followed by "dp=9" keeps 7001. An item without
    // "=" is kept with an empty value.
    if (key.empty() || find(out, key)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::optional<Record> read(const Properties& properties, const nq::identity::Fingerprint& own) {
  const std::string* v = find(properties, "v");
  const std::string* fp = find(properties, "fp");
  const std::string* dp = find(properties, "dp");
  if (!v || !fp || !dp) return std::nullopt;
  const auto version = number<uint32_t>(*v);
  // Versions above 1 are accepted as long as the required keys still parse.
  if (!version || *version < 1) return std::nullopt;
  const auto fingerprint = code_value(*fp, own);
  if (!fingerprint) return std::nullopt;
  const auto data_port = number<uint16_t>(*dp);
  if (!data_port || *data_port == 0) return std::nullopt;
  Record rec{*fingerprint, *data_port, 0};
  if (const std::string* cp = find(properties, "cp"))
    rec.call_port = number<uint16_t>(*cp).value_or(0);
  return rec;
}

std::vector<nq::discovery::Peer> merge(const std::vector<nq::discovery::Peer>& beacon,
                                       const std::vector<nq::discovery::Peer>& mdns) {
  std::vector<nq::discovery::Peer> out = beacon;
  for (const auto& extra : mdns) {
    nq::discovery::Peer* found = nullptr;
    // The search covers peers appended earlier in this loop, so repeated mdns entries for one
    // fingerprint are merged as well.
    for (auto& p : out)
      if (p.fingerprint == extra.fingerprint) {
        found = &p;
        break;
      }
    if (!found) {
      out.push_back(extra);
      continue;
    }
    // An address and its ports come from one source: the beacon's, unless it has no call
    // port; the other source's ports only fill in where it names the same host.
    if (found->port == 0) {
      // Both values must be saved before the entry is overwritten. With a beacon data port of 7001
      // and an extra that has none, 7001 survives only if the hosts match; otherwise it stays 0.
      const uint16_t data_port = found->host() == extra.host() ? found->data_port : 0;
      const uint64_t seen = found->last_seen;
      *found = extra;
      found->last_seen = seen;
      if (found->data_port == 0) found->data_port = data_port;
      continue;
    }
    if (found->data_port == 0 && found->host() == extra.host()) found->data_port = extra.data_port;
  }
  return out;
}

}  // namespace quindrel::lan_txt
