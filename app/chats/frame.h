// What every chat command shares: reach the facade first, answer the first failure unchanged,
// and the facade's values as the page's JSON.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "app/chats/commands.h"

namespace quindrel_desktop::chats::frame {

namespace command = quindrel_desktop::commands;
using Json = command::Json;
using Handle = quindrel_desktop::handle::Handle;
using Req = std::shared_ptr<const command::Request>;
using Facade = std::shared_ptr<Conversations>;
template <class T>
using Result = quindrel::conversations::Result<T>;
using Answer = Result<Json>;

inline command::Outcome outcome(Answer a) {
  if (!a) return std::unexpected(a.error().value());
  return std::move(*a);
}

// The JSON of one of the chat's shapes, as the core writes it: passed to the page as text.
template <class T>
Json json_of(const T& value) {
  return command::written(quindrel::conversations::json(value));
}
template <class T>
std::string list_text(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    quindrel::conversations::write(out, values[i]);
  }
  out += ']';
  return out;
}
template <class T>
Json json_list(const std::vector<T>& values) {
  return command::written(list_text(values));
}
Json json_of(const quindrel::conversations::SendOutcome& sent);

// `body(facade, record, app)` answers after the engine was reached.
template <class Body>
command::Entry with_engine(Reach reach, Body body) {
  using Record = command::param_t<Body, 1>;
  return command::async(
      [reach = std::move(reach), body](const Record& a, Req,
                                       Handle& app) -> asio::awaitable<command::Outcome> {
        auto c = co_await reach(app);
        if (!c) co_return std::unexpected(c.error().value());
        co_return outcome(co_await body(*c, a, app));
      });
}

// The arguments more than one chat command takes.
NQ_ARGS(Key, (std::string, key));
NQ_ARGS(LineOf, (std::string, key), (std::string, id));
using command::NoArgs;

void add_reading(command::Rows& out, const Reach& reach);
void add_sending(command::Rows& out, const Reach& reach);
void add_uploads(command::Rows& out, const Reach& reach);
void add_editing(command::Rows& out, const Reach& reach);

}  // namespace quindrel_desktop::chats::frame
