// A command as its feature declares it (one row: name, arguments, body bound, handler) and a
// call as handlers see it: the arguments read before the handler runs, the raw request.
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

enum class Mode { Sync, Async };

// One command, declared once beside its handler in the feature's folder; the dispatcher
// collects the rows.
struct Row {
  std::string name;
  // The JSON arguments, read in order before the handler runs.
  std::vector<ArgSpec> args;
  // Above zero: the command takes a raw body of at most this many bytes, chosen above what
  // its handler accepts so that the handler's own refusal is what the user sees.
  uint64_t body_limit = 0;
  // Taken while the app is locked: the lock screen's own commands, what a call above it
  // needs, and the reads the page's start makes before it knows the lock.
  bool while_locked = false;
  // Sync entries run on the main thread, async ones as runtime tasks.
  Entry entry;

  Mode mode() const { return std::holds_alternative<SyncEntry>(entry) ? Mode::Sync : Mode::Async; }
};
using Rows = std::vector<Row>;

// The managed state a handler asks for, or the framework's rejection naming it.
template <class T>
std::expected<std::shared_ptr<T>, Json> state(const Request& r, handle::Handle& app,
                                              std::string_view state_name) {
  auto s = app.state<T>();
  if (!s) return std::unexpected(state_missing(r.name, state_name));
  return s;
}

}  // namespace quindrel_desktop::commands
