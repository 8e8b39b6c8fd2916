/*
 * Turns a signed envelope into a list of servers to try. verify() unwraps the envelope, checks the
 * key and the signature, and only then parses the manifest, from the same string the signature was
 * checked on. endpoints_over() puts the floor behind the listed servers, and order() sorts by
 * recent failure and priority. No state is kept here: the set of failing URLs comes from the
 * caller, and a refused text comes back as an Error with its kind.
 */
#include "quindrel/fleet/fleet.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

#include "nq/identity.h"
#include "nq/text.h"
#include "quindrel/fleet/base64.h"
#include "quindrel/fleet/deployment.h"
#include "quindrel/fleet/limits.h"
#include "quindrel/fleet/rsa_key.h"
#include "util/json_depth.h"

namespace quindrel::fleet {

namespace {

using json = nlohmann::json;

constexpr size_t kKeyBits = 2048;
constexpr std::string_view kScheme = "https://";

// Bounded and shallow before the JSON parser sees it; null when it is not JSON.
json read_json(std::string_view text) {
  // With exceptions off the parser returns a discarded value for bad text too, so one is_object()
  // test in the callers covers both cases.
  if (!nq::util::json_depth_within(text, kMaxJsonDepth)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

// An integer that fits a signed 64-bit value; none for fractions and larger numbers.
std::optional<int64_t> as_i64(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here and
    // would turn negative in the cast. This branch must come first, because is_number_integer() is
    // true for unsigned values as well.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_pin(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Only a bad URL, or an entry that is no object, costs the list a server; a region or number of
// the wrong type falls back to its default.
std::optional<Endpoint> read_entry(const json& e) {
  if (!e.is_object()) return std::nullopt;
  auto u = e.find("url");
  if (u == e.end() || !u->is_string()) return std::nullopt;
  std::string url = u->get<std::string>();
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.starts_with(kScheme) || url.size() == kScheme.size()) return std::nullopt;
  Endpoint out{std::move(url)};
  if (auto r = e.find("region"); r != e.end() && r->is_string()) out.region = r->get<std::string>();
  if (auto p = e.find("certSha256"); p != e.end() && p->is_string()) {
    // Lowered before the check, because is_pin() accepts lower-case digits only and the pin is
    // stored in that form.
    std::string pin = ascii_lower(p->get<std::string>());
    if (is_pin(pin)) out.pin = std::move(pin);
  }
  // 100 repeats the default in Endpoint, so a missing priority and an unreadable one such as 1.5
  // rank the same.
  if (auto p = e.find("priority"); p != e.end()) out.priority = as_i64(*p).value_or(100);
  if (auto b = e.find("bandwidthMbps"); b != e.end()) out.bandwidth_mbps = as_i64(*b).value_or(0);
  return out;
}

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Envelope> read_envelope(std::string_view text) {
  if (text.size() > kMaxEnvelopeBytes)
    return fail(Failure::TooLarge, "the server list is larger than 1 MiB");
  const json doc = read_json(text);
  if (!doc.is_object()) return fail(Failure::BadEnvelope, "the server list is not a JSON object");
  auto m = doc.find("manifest");
  auto s = doc.find("signature");
  if (m == doc.end() || !m->is_string() || s == doc.end() || !s->is_string())
    return fail(Failure::BadEnvelope, "the server list lacks its manifest or signature");
  auto manifest = base64_decode(m->get_ref<const std::string&>());
  if (!manifest) return fail(Failure::BadEnvelope, "the server list's manifest is not base64");
  // Decoded only as a test: the Envelope keeps the base64 text, and verify() relies on this check
  // when it decodes the signature again and dereferences the result.
  if (!base64_decode(s->get_ref<const std::string&>()))
    return fail(Failure::BadEnvelope, "the server list's signature is not base64");
  std::string text_out(manifest->begin(), manifest->end());
  // A NUL would end the text the signature check sees before the text that is parsed.
  if (!nq::text::is_valid_utf8(text_out) || text_out.find('\0') != std::string::npos)
    return fail(Failure::BadEnvelope, "the server list's manifest is not UTF-8 text");
  return Envelope{std::move(text_out), s->get<std::string>()};
}

Result<Manifest> parse(std::string_view text) {
  if (text.size() > kMaxEnvelopeBytes)
    return fail(Failure::TooLarge, "the server list is larger than 1 MiB");
  const json doc = read_json(text);
  if (!doc.is_object()) return fail(Failure::BadManifest, "the manifest is not a JSON object");
  Manifest out;
  auto v = doc.find("version");
  std::optional<int64_t> version;
  if (v != doc.end()) version = as_i64(*v);
  // as_i64() gives none for 1.0 and for the string "1", so they are refused just like a missing
  // version.
  if (!version || *version < 1)
    return fail(Failure::BadManifest, "the manifest has no valid version");
  out.version = *version;
  auto list = doc.find("rendezvous");
  if (list == doc.end() || !list->is_array())
    return fail(Failure::BadManifest, "the manifest has no list of servers");
  for (const auto& e : *list)
    if (auto endpoint = read_entry(e)) out.endpoints.push_back(std::move(*endpoint));
  if (out.endpoints.empty())
    return fail(Failure::BadManifest, "the manifest lists no usable server");
  return out;
}

Result<Manifest> verify(std::string_view envelope, std::string_view public_key) {
  const std::string_view key = trimmed(public_key);
  // An empty key is reported before the envelope is read, a malformed or wrong-sized one only
  // after, so a bad envelope hides the latter.
  if (key.empty()) return fail(Failure::BadKey, "no verification key");
  auto read = read_envelope(envelope);
  if (!read) return std::unexpected(read.error());
  const auto der = base64_decode(key);
  const auto bits = der ? rsa_modulus_bits(*der) : std::nullopt;
  if (!bits || *bits != kKeyBits)
    return fail(Failure::BadKey, "the verification key is not an RSA-2048 public key");
  // An RSA-2048 signature is exactly 256 bytes; another length comes from another key.
  if (base64_decode(read->signature)->size() != kKeyBits / 8)
    return fail(Failure::BadSignature, "the server list's signature has the wrong size");
  if (!nq::identity::verify(key, read->manifest, read->signature))
    return fail(Failure::BadSignature, "the server list's signature does not hold");
  // Parsing comes last, so BadManifest from here means that the signature held.
  return parse(read->manifest);
}

std::vector<Endpoint> endpoints_over(const std::optional<Manifest>& manifest,
                                     const std::vector<Endpoint>& floor) {
  std::vector<Endpoint> out;
  if (manifest) out = manifest->endpoints;
  // Only the listed part is searched for a floor URL; floor entries appended by the loop do not
  // count as listed.
  const size_t listed = out.size();
  for (const auto& f : floor) {
    // Computed anew in each turn, since push_back may reallocate and invalidate older iterators.
    const auto end = out.begin() + static_cast<std::ptrdiff_t>(listed);
    if (std::find_if(out.begin(), end, [&](const Endpoint& e) { return e.url == f.url; }) == end)
      out.push_back(f);
  }
  return out;
}

std::vector<Endpoint> endpoints(const std::optional<Manifest>& manifest) {
  return endpoints_over(manifest, built_in().floor);
}

std::vector<Endpoint> order(std::vector<Endpoint> list, const std::set<std::string>& failing) {
  // False sorts before true, so a failing server moves to the end but is not dropped: a healthy
  // one at priority 100 comes before a failing one at 1. Entries equal in all three keys keep
  // their input order. The tuples refer to temporaries, which live until the comparison is done.
  std::ranges::stable_sort(list, [&](const Endpoint& a, const Endpoint& b) {
    return std::forward_as_tuple(failing.contains(a.url), a.priority, a.url) <
           std::forward_as_tuple(failing.contains(b.url), b.priority, b.url);
  });
  return list;
}

}  // namespace quindrel::fleet
