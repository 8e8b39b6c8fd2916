// What the page sent, checked before a call is dispatched: the web process renders peers'
// texts and pictures, so its requests are outside input.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/args.h"

namespace quindrel_desktop::commands {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
// Bounds on what the page sends: the web process renders peers' texts and pictures.
inline constexpr uint64_t kJsonBodyLimit = 1 * kMiB;
inline constexpr size_t kJsonDepthLimit = 64;
inline constexpr size_t kHeaderValueLimit = 4096;
inline constexpr size_t kMaxHeaders = 64;

// A call as the framework delivers it.
struct Incoming {
  std::string name;
  std::string window;
  Body body;
  Headers headers;
  ChannelLookup channels;  // the calling page's channels
};

struct RawCall {
  std::string name;  // already percent-decoded from the request path
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
};

// The first header over its bound (count or value size), as the rejection.
std::optional<Json> check_headers(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& headers);

// Whether a body of this content type is the JSON argument object: "application/json", or
// "text/plain", which the page uses so that a call stays a simple request (no preflight).
bool is_json_type(std::string_view type);

// The call for the dispatcher, or the rejection naming the limit it broke. A body of a JSON
// type is JSON (bounded in size and nesting); an empty untyped body is null;
// anything else is bytes, bounded by `limit` (the command's, Dispatcher::body_limit).
std::expected<Incoming, Json> read_call(RawCall raw, uint64_t limit);

}  // namespace quindrel_desktop::commands
