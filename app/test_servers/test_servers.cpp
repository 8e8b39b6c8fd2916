/*
 * Turns the text file that names a developer build's test servers into a TestServers, and back
 * into text. `from_environment` finds the file's name, `read` loads a bounded part of it, and
 * `parse` checks it line by line with the small predicates of the unnamed namespace. The first
 * wrong line ends the parse with its number. A value comes back only when a key, a server and a
 * STUN server were all seen, so no caller gets a partly filled one.
 */
#include "app/test_servers/test_servers.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "util/base64.h"
#include "util/byte_reader.h"

namespace quindrel_desktop::test_servers {

namespace {

constexpr size_t kMaxKey = 1024;
constexpr size_t kMaxUri = 512;

std::unexpected<Error> malformed(size_t line, std::string_view why) {
  return std::unexpected(
      Error{Failure::Malformed, "line " + std::to_string(line) + " of the test servers file: " +
                                    std::string(why)});
}

// Printable ASCII other than the space, which separates the fields.
bool plain(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// A key's text: standard base64, its spare bits not looked at.
bool base64(std::string_view s) {
  // The length is checked before the decode, which bounds its work; the bound counts characters of
  // text, not decoded bytes.
  return !s.empty() && s.size() <= kMaxKey &&
         nq::util::base64::decode(s, nq::util::base64::SpareBits::Any).has_value();
}

// 64 digits stand for 32 bytes. Upper case is refused and not folded, so a pin has one spelling.
bool pin(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The scheme alone is refused, and the size test also makes `back()` valid.
bool url(std::string_view s) {
  constexpr std::string_view scheme = "https://";
  return s.size() > scheme.size() && s.size() <= kMaxUri && s.starts_with(scheme) &&
         s.back() != '/' && plain(s);
}

bool stun_uri(std::string_view s) {
  return s.size() > 5 && s.size() <= kMaxUri && (s.starts_with("stun:") || s.starts_with("stuns:")) &&
         plain(s);
}

// Stops at four fields, one more than the longest entry takes, so a surplus still shows in the
// count: "lan off now" gives three and fails the test for two. The views point into `line` and
// live only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size() && out.size() < 4) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blanks at the end of a line leave `i == start`, and no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Of the deployment, only the two fields that `parse` fills are compared, the key as text.
bool operator==(const TestServers& a, const TestServers& b) {
  return a.deployment.verification_key == b.deployment.verification_key &&
         a.deployment.floor == b.deployment.floor && a.stun == b.stun && a.lan == b.lan &&
         a.test_camera == b.test_camera;
}

Result<TestServers> parse(std::span<const uint8_t> text) {
  if (text.size() > kMaxFileBytes)
    return std::unexpected(Error{Failure::TooLarge, "the test servers file is too large"});
  TestServers out;
  // Kept apart from the values because `lan` is true by default, which does not tell whether a
  // line set it.
  bool key = false, lan = false, camera = false;
  nq::util::ByteReader r(text);
  std::span<const uint8_t> raw;
  size_t number = 0;
  while (r.until('\n', raw)) {
    ++number;
    // Measured before the '\r' is taken off, so that byte counts too.
    if (raw.size() > kMaxLineBytes) return malformed(number, "the line is too long");
    std::string_view line(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Runs before comments are skipped, so a NUL in a comment is refused as well. As unsigned, a
    // UTF-8 byte such as 0xC3 is 195 and passes; as a negative char it would be refused.
    for (unsigned char c : line)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return malformed(number, "a control character");
    const auto f = fields(line);
    if (f.empty() || f[0].starts_with('#')) continue;
    const std::string_view what = f[0];
    if (what == "fleet_key") {
      if (key) return malformed(number, "a second fleet_key");
      if (f.size() != 2 || !base64(f[1])) return malformed(number, "fleet_key takes one base64 key");
      out.deployment.verification_key = std::string(f[1]);
      key = true;
    } else if (what == "server") {
      if (f.size() < 2 || f.size() > 3 || !url(f[1]))
        return malformed(number, "server takes an https URL and an optional pin");
      if (f.size() == 3 && !pin(f[2])) return malformed(number, "a pin is 64 lower-case hex digits");
      // Tested before adding: the eighth server is taken, the ninth refused.
      if (out.deployment.floor.size() == kMaxServers) return malformed(number, "too many servers");
      quindrel::fleet::Endpoint e{std::string(f[1])};
      if (f.size() == 3) e.pin = std::string(f[2]);
      out.deployment.floor.push_back(std::move(e));
    } else if (what == "stun") {
      if (f.size() != 2 || !stun_uri(f[1])) return malformed(number, "stun takes one stun: URI");
      if (out.stun.size() == kMaxStun) return malformed(number, "too many STUN servers");
      out.stun.emplace_back(f[1]);
    } else if (what == "lan") {
      if (lan) return malformed(number, "a second lan");
      if (f.size() != 2 || (f[1] != "on" && f[1] != "off")) return malformed(number, "lan is on or off");
      out.lan = f[1] == "on";
      lan = true;
    } else if (what == "camera") {
      if (camera) return malformed(number, "a second camera");
      if (f.size() != 2 || f[1] != "test-pattern") return malformed(number, "camera is test-pattern");
      out.test_camera = camera = true;
    } else {
      return malformed(number, "an unknown entry");
    }
  }
  if (!key) return malformed(number, "no fleet_key");
  if (out.deployment.floor.empty()) return malformed(number, "no server");
  // Without one the data paths would ask the built-in STUN servers.
  if (out.stun.empty()) return malformed(number, "no stun server");
  return out;
}

// Leaves out `lan on` and a missing camera, since `parse` starts from those defaults. Nothing is
// checked here.
std::string write(const TestServers& s) {
  std::string out = "fleet_key " + s.deployment.verification_key + "\n";
  for (const auto& e : s.deployment.floor) {
    out += "server " + e.url;
    if (e.pin) out += " " + *e.pin;
    out += "\n";
  }
  for (const auto& u : s.stun) out += "stun " + u + "\n";
  if (!s.lan) out += "lan off\n";
  if (s.test_camera) out += "camera test-pattern\n";
  return out;
}

Result<TestServers> read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(Error{Failure::Unreadable, "the test servers file cannot be read"});
  std::string text;
  // One byte over the bound: a larger file fills all 16385 bytes, and `parse` answers TooLarge
  // without the rest being read.
  text.resize(kMaxFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Only `bad()` counts, because a file shorter than the buffer ends with the eof and fail bits
  // set.
  if (in.bad()) return std::unexpected(Error{Failure::Unreadable, "the test servers file cannot be read"});
  text.resize(static_cast<size_t>(in.gcount()));
  return parse({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// No name gives an empty optional, but a named file that fails gives its error, so the two cannot
// be confused.
Result<std::optional<TestServers>> from_environment() {
  const char* name = std::getenv(kVariable);
  if (!name || !*name) return std::optional<TestServers>();
  auto s = read(name);
  if (!s) return std::unexpected(s.error());
  return std::optional<TestServers>(std::move(*s));
}

}  // namespace quindrel_desktop::test_servers
