/*
 * Turns a raw call from the page into an Incoming, or into a Json rejection naming the broken
 * rule. read_call checks the headers first, then the caller's body limit, and only then uses the
 * content type to choose between parsed JSON, null and plain bytes. Nothing is kept between calls.
 */
#include "app/commands/incoming.h"

#include <cctype>

#include "util/json_depth.h"

namespace quindrel_desktop::commands {

std::optional<Json> check_headers(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& headers) {
  if (headers.size() > kMaxHeaders)
    return rejected(name, "more than " + std::to_string(kMaxHeaders) + " headers");
  // Only values are measured. A name is quoted up to 64 bytes, and that cut can split a character,
  // hence utf8_lossy.
  for (const auto& [n, v] : headers)
    if (v.size() > kHeaderValueLimit)
      return rejected(name, "the header \"" + utf8_lossy(n.substr(0, 64)) +
                                         "\" is over " + std::to_string(kHeaderValueLimit) +
                                         " bytes");
  return std::nullopt;
}

bool is_json_type(std::string_view type) {
  // A prefix match, so "text/plain;charset=UTF-8" passes. Only `type` is lowered: `p` must be
  // lower case already.
  auto starts = [&](std::string_view p) {
    if (type.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(type[i])) != p[i]) return false;
    return true;
  };
  return starts("application/json") || starts("text/plain");
}

std::expected<Incoming, Json> read_call(RawCall raw, uint64_t limit) {
  if (auto bad = check_headers(raw.name, raw.headers)) return std::unexpected(std::move(*bad));
  Incoming call;
  for (auto& [n, v] : raw.headers) call.headers.add(std::move(n), std::move(v));
  if (raw.body.size() > limit)
    return std::unexpected(rejected(
        raw.name, "the body is over its limit of " + std::to_string(limit) + " bytes"));
  const std::string* type = call.headers.find("content-type");
  const bool json = type && is_json_type(*type);
  if (json) {
    const std::string_view text(reinterpret_cast<const char*>(raw.body.data()), raw.body.size());
    // Holds even where `limit` is larger: 2 MiB of text/plain is refused for a command that takes
    // 128 MiB of bytes.
    if (raw.body.size() > kJsonBodyLimit)
      return std::unexpected(rejected(
          raw.name, "the body is over its limit of " + std::to_string(kJsonBodyLimit) + " bytes"));
    if (!nq::util::json_depth_within(text, kJsonDepthLimit))
      return std::unexpected(rejected(
          raw.name, "the JSON body nests deeper than " + std::to_string(kJsonDepthLimit)));
    // With exceptions off, malformed text comes back as a discarded value.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded())
      return std::unexpected(rejected(raw.name, "the JSON body is not JSON"));
    call.body = std::move(j);
  } else if (raw.body.empty() && !type) {
    call.body = Json();
  } else {
    call.body = std::move(raw.body);
  }
  // Moved last, because the rejections above still quote raw.name.
  call.name = std::move(raw.name);
  return call;
}

}  // namespace quindrel_desktop::commands
