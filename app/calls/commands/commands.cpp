/*
 * Binds the page's call command names to the code that answers them. rows() pairs a name with an
 * entry; when it runs, the entry hands the parsed record to a body and turns the body's result
 * into the page's outcome. Bodies that need the call service go through with_calls, which waits
 * for the engine first and reports its start failure as Unavailable, while a refusal by the
 * service itself comes back as Refused. call_nearby also looks up the peer's host before it dials.
 * Mute and quality work on state outside the engine, so they answer even when the engine did not
 * start.
 */
#include "app/calls/commands/commands.h"

#include "app/calls/audio/device_audio.h"

namespace quindrel_desktop::calls {

namespace command = quindrel_desktop::commands;
using quindrel::calls::service::CallView;

Json CallCommandFailure::value() const {
  // Read only the field that belongs to the kind: from() fills text and of() fills refused, so the
  // other one holds a mere default here.
  if (kind == Kind::Unavailable) return command::failure("Unavailable", Json(text));
  return command::failure("Refused", Json(std::string(quindrel::calls::service::name(refused))));
}

namespace {

// An engine started without the LAN link has no nearby presence (null): nobody is near.
class NearbyAdapter final : public NearbyPeers {
 public:
  explicit NearbyAdapter(std::shared_ptr<quindrel::nearby::Nearby> n) : n_(std::move(n)) {}
  std::vector<quindrel::nearby::NearbyView> list() const override {
    return n_ ? n_->list() : std::vector<quindrel::nearby::NearbyView>{};
  }
  std::optional<std::string> host_of(const std::string& key) const override {
    // Without nearby presence the lookup finds nothing, which call_nearby turns into a
    // NoSuchPerson refusal, the same answer as for an unlisted key.
    return n_ ? n_->host_of(key) : std::nullopt;
  }

 private:
  std::shared_ptr<quindrel::nearby::Nearby> n_;
};

// No quality to tell is JSON null, not an error.
Json quality_json(const std::optional<Quality>& q) { return q ? q->value() : Json(nullptr); }

// The core writes the list as JSON text: it goes to the page as it stands.
Json view_json(const std::vector<quindrel::nearby::NearbyView>& views) {
  return command::written(quindrel::nearby::to_json(views));
}

template <class F>
asio::awaitable<Answer> with_calls(Engine& engine, F f) {
  // The local result owns a share of the service while f runs. f is synchronous, so it must not
  // return anything that refers to the service. A successful answer must hold a non-null pointer,
  // since it is dereferenced unchecked.
  auto calls = co_await engine.calls();
  if (!calls) co_return std::unexpected(CallCommandFailure::from(calls.error()));
  co_return f(**calls);
}

// Accepted becomes null. That says the request was taken, not that a call is up; the page learns
// the progress from call_view.
Answer refused_or_null(const std::expected<void, DialRefused>& r) {
  if (!r) return std::unexpected(CallCommandFailure::of(r.error()));
  return Json(nullptr);
}

}  // namespace

std::shared_ptr<NearbyPeers> peers_of(std::shared_ptr<quindrel::nearby::Nearby> nearby) {
  return std::make_shared<NearbyAdapter>(std::move(nearby));
}

asio::awaitable<Answer> call_wait(Engine& engine) {
  // This is no coroutine itself: it returns the one made by with_calls, whose frame keeps its own
  // copy of the lambda. The engine is held by reference and must outlive the wait.
  return with_calls(engine, [](auto& c) { return refused_or_null(c.wait_for_call()); });
}

asio::awaitable<Answer> call_nearby(Engine& engine, const std::string& key) {
  auto nearby = co_await engine.nearby();
  if (!nearby) co_return std::unexpected(CallCommandFailure::from(nearby.error()));
  const auto host = (*nearby)->host_of(key);
  if (!host) co_return std::unexpected(CallCommandFailure::of(DialRefused::NoSuchPerson));
  // The nearby list gives the host alone; the call goes to the fixed call port.
  const std::string address = *host + ":" + std::to_string(quindrel::nearby::kCallPort);
  // The lambda refers to the local address, so this must be awaited here. Returning the inner
  // awaitable, as call_wait does, would leave it pointing at a dead local.
  co_return co_await with_calls(
      engine, [&](auto& c) { return refused_or_null(c.dial_nearby(key, address)); });
}

asio::awaitable<Answer> nearby_list(Engine& engine) {
  auto nearby = co_await engine.nearby();
  if (!nearby) co_return std::unexpected(CallCommandFailure::from(nearby.error()));
  co_return view_json((*nearby)->list());
}

Json call_mute(bool muted) {
  // The flag is global and belongs to no particular call, so it can be set while idle and keeps
  // its value until the next store. The answer is the value just asked for, not a fresh read.
  MUTED.store(muted);
  return Json(muted);
}

asio::awaitable<Answer> call_hangup(Engine& engine) {
  return with_calls(engine, [](auto& c) {
    // hangup reports nothing back, so the answer is null even when there is no call to end.
    c.hangup();
    return Answer(Json(nullptr));
  });
}

asio::awaitable<Answer> call_decline(Engine& engine) {
  return with_calls(engine, [](auto& c) {
    c.decline();
    return Answer(Json(nullptr));
  });
}

asio::awaitable<Answer> call_answer(Engine& engine) {
  return with_calls(engine, [](auto& c) {
    c.answer();
    return Answer(Json(nullptr));
  });
}

asio::awaitable<Answer> call_dial(Engine& engine, const std::string& key) {
  // The key is used by reference after a possible wait for the engine, so the caller must keep the
  // string alive until the answer.
  co_return co_await with_calls(engine, [&](auto& c) { return refused_or_null(c.dial(key)); });
}

asio::awaitable<Answer> call_view(Engine& engine) {
  return with_calls(engine, [](auto& c) { return Answer(Json(c.view().value())); });
}

Json call_quality() { return quality_json(quality_now()); }

// Answers the quality after the change, in the same form as call_quality, or null when no call is
// running.
Json call_set_quality(bool hd) { return quality_json(set_call_quality(hd)); }

namespace {

// The success value is moved out; a failure becomes its kind and detail object.
command::Outcome outcome(Answer a) {
  if (!a) return std::unexpected(a.error().value());
  return std::move(*a);
}

using Req = std::shared_ptr<const command::Request>;

// `body(engine, record)` answers through the engine.
template <class Body>
command::Entry entry(std::shared_ptr<Engine> engine, Body body) {
  using Record = command::param_t<Body, 1>;
  // The record type is read from the body's second parameter, so the body's signature decides
  // which arguments are parsed. The captures live in the lambda object, not in the coroutine
  // frame, so that object must outlive the run.
  return command::async(
      [engine = std::move(engine), body](const Record& a, Req, quindrel_desktop::handle::Handle&)
          -> asio::awaitable<command::Outcome> { co_return outcome(co_await body(*engine, a)); });
}

// `body(record)` answers without the engine.
template <class Body>
command::Entry plain(Body body) {
  using Record = command::param_t<Body, 0>;
  // Here the record is the body's first parameter. The body returns plain JSON and so has no way
  // to fail.
  return command::async(
      [body](const Record& a, Req,
             quindrel_desktop::handle::Handle&) -> asio::awaitable<command::Outcome> {
        co_return command::Outcome(body(a));
      });
}

using command::NoArgs;
// The field names are the argument names the page sends, such as {"key": ...}; renaming one
// changes what the page must send.
NQ_ARGS(Peer, (std::string, key));
NQ_ARGS(Mute, (bool, muted));
NQ_ARGS(Hd, (bool, hd));

}  // namespace

command::Rows rows(std::shared_ptr<Engine> engine) {
  using E = Engine&;
  using N = const NoArgs&;
  // Each engine entry gets its own copy of the shared pointer, so the engine lives at least as
  // long as any of these rows.
  command::Rows out;
  out.push_back({.name = "call_wait", .entry = entry(engine, [](E e, N) { return call_wait(e); })});
  out.push_back({.name = "call_nearby",
                 .entry = entry(engine, [](E e, const Peer& a) { return call_nearby(e, a.key); })});
  out.push_back(
      {.name = "nearby_list", .entry = entry(engine, [](E e, N) { return nearby_list(e); })});
  // Seven rows carry while_locked: mute, hang-up, decline, answer, view and the two for quality.
  // The four without it wait for a call, place one or list peers.
  out.push_back({.name = "call_mute", .while_locked = true, .entry = plain([](const Mute& a) {
                                                              return call_mute(a.muted);
                                                            })});
  out.push_back({.name = "call_hangup", .while_locked = true, .entry = entry(engine, [](E e, N) {
                                                                return call_hangup(e);
                                                              })});
  out.push_back({.name = "call_decline", .while_locked = true, .entry = entry(engine, [](E e, N) {
                                                                 return call_decline(e);
                                                               })});
  out.push_back({.name = "call_answer", .while_locked = true, .entry = entry(engine, [](E e, N) {
                                                                return call_answer(e);
                                                              })});
  out.push_back({.name = "call_dial",
                 .entry = entry(engine, [](E e, const Peer& a) { return call_dial(e, a.key); })});
  out.push_back({.name = "call_view", .while_locked = true, .entry = entry(engine, [](E e, N) {
                                                              return call_view(e);
                                                            })});
  out.push_back({.name = "call_quality", .while_locked = true, .entry = plain([](N) {
                                                                 return call_quality();
                                                               })});
  out.push_back({.name = "call_set_quality", .while_locked = true, .entry = plain([](const Hd& a) {
                                                                     return call_set_quality(a.hd);
                                                                   })});
  return out;
}

void register_commands(quindrel_desktop::commands::Dispatcher& d, std::shared_ptr<Engine> engine) {
  d.add(rows(std::move(engine)));
}

}  // namespace quindrel_desktop::calls
