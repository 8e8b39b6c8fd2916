// A command as its feature declares it (one row: name, arguments, body bound, handler) and a
// call as handlers see it: the arguments read before the handler runs, the raw request.
#pragma once

#include <any>
#include <asio/awaitable.hpp>
#include <span>
#include <tuple>
#include <type_traits>

#include "app/commands/args.h"
#include "app/handle/handle.h"

namespace quindrel_desktop::commands {

// The raw request: the body's bytes (none when the page sent JSON) and the headers.
struct RawRequest {
  const Bytes* bytes = nullptr;
  const Headers* headers = nullptr;
};

struct Request {
  std::string name;
  std::string window;  // label of the calling window
  // The row's argument record, read before the handler runs; the handler receives it typed.
  std::any args;
  Body body;
  Headers headers;

  RawRequest raw() const { return {std::get_if<Bytes>(&body), &headers}; }
};

// What the dispatcher runs. Sync entries run on the main thread; async ones run as a runtime
// task and keep the request alive through the shared pointer.
using SyncEntry = std::function<Outcome(const Request&, handle::Handle&)>;
using AsyncEntry =
    std::function<asio::awaitable<Outcome>(std::shared_ptr<const Request>, handle::Handle&)>;

enum class Mode { Sync, Async };

// A handler and the record of arguments it takes. A bare SyncEntry or AsyncEntry takes none;
// sync() and async() make one from a handler whose first parameter is its record.
struct Entry {
  Entry() = default;
  template <class F>
  requires std::is_constructible_v<std::variant<SyncEntry, AsyncEntry>, F> Entry(F f)
      : run(std::move(f)) {}

  std::span<const ArgSpec> args = kMembers<NoArgs>;
  ReadArgs read = &read_any<NoArgs>;
  std::variant<SyncEntry, AsyncEntry> run;
};

// The parameter types of a function, or of a lambda that is not generic.
template <class F>
struct Params : Params<decltype(&F::operator())> {};
template <class R, class... A>
struct Params<R (*)(A...)> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct Params<R (C::*)(A...) const> : Params<R (*)(A...)> {};
template <class C, class R, class... A>
struct Params<R (C::*)(A...)> : Params<R (*)(A...)> {};
template <class F, size_t I>
using param_t = std::tuple_element_t<I, typename Params<F>::type>;

// f(const Record&, const Request&, Handle&) -> Outcome, on the main thread.
template <class F>
Entry sync(F f) {
  using Record = param_t<F, 0>;
  Entry e(SyncEntry([f = std::move(f)](const Request& r, handle::Handle& app) -> Outcome {
    return f(std::any_cast<const Record&>(r.args), r, app);
  }));
  e.args = kMembers<Record>;
  e.read = &read_any<Record>;
  return e;
}

// f(const Record&, std::shared_ptr<const Request>, Handle&) -> awaitable<Outcome>, as a task.
// The record lives in the request, which the handler's frame holds.
template <class F>
Entry async(F f) {
  using Record = param_t<F, 0>;
  Entry e(AsyncEntry([f = std::move(f)](std::shared_ptr<const Request> r, handle::Handle& app) {
    const Record& a = std::any_cast<const Record&>(r->args);
    return f(a, std::move(r), app);
  }));
  e.args = kMembers<Record>;
  e.read = &read_any<Record>;
  return e;
}

// One command, declared once beside its handler in the feature's folder; the dispatcher
// collects the rows.
struct Row {
  std::string name;
  // Above zero: the command takes a raw body of at most this many bytes, chosen above what
  // its handler accepts so that the handler's own refusal is what the user sees.
  uint64_t body_limit = 0;
  // Taken while the app is locked: the lock screen's own commands, what a call above it
  // needs, and the reads the page's start makes before it knows the lock.
  bool while_locked = false;
  Entry entry;

  // The JSON arguments, read in order before the handler runs.
  std::span<const ArgSpec> args() const { return entry.args; }
  Mode mode() const {
    return std::holds_alternative<SyncEntry>(entry.run) ? Mode::Sync : Mode::Async;
  }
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
