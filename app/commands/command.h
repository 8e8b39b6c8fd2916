// A command call as handlers see it: the arguments read before the handler runs, the raw
// request (body bytes and headers), and the entries that owners register for their names.
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/args.h"
#include "app/handle/handle.h"

namespace quindrel_desktop::commands {

// ---- the request handlers get ----

// The raw request: the body's bytes (none when the page sent JSON) and the headers.
struct RawRequest {
  const Bytes* bytes = nullptr;
  const Headers* headers = nullptr;
};

struct Request {
  std::string name;
  std::string window;  // label of the calling window
  Args args;
  Body body;
  Headers headers;

  RawRequest raw() const { return {std::get_if<Bytes>(&body), &headers}; }
};

// Registered by a command's owner. Sync entries run on the main thread; async ones run as a
// runtime task and keep the request alive through the shared pointer.
using SyncEntry = std::function<Outcome(const Request&, handle::Handle&)>;
using AsyncEntry =
    std::function<asio::awaitable<Outcome>(std::shared_ptr<const Request>, handle::Handle&)>;
using Entry = std::variant<SyncEntry, AsyncEntry>;

// The managed state a handler asks for, or the framework's rejection naming it.
template <class T>
std::expected<std::shared_ptr<T>, Json> state(const Request& r, handle::Handle& app,
                                              std::string_view state_name) {
  auto s = app.state<T>();
  if (!s) return std::unexpected(state_missing(r.name, state_name));
  return s;
}

}  // namespace quindrel_desktop::commands
