/*
 * Takes a call from its name to its answer. dispatch finds the row, asks the lock gate, has
 * prepare read the arguments into a Request, and then runs a sync entry in place or spawns
 * run_async on the runtime. Exceptions from either kind of entry become rejections through thrown.
 * The outcome goes out through a Responder, which passes on the first answer and ignores later
 * ones.
 */
#include "app/commands/dispatcher.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace quindrel_desktop::commands {

Responder::~Responder() {
  if (send_) answer(std::unexpected(rejected(name_, "the call ended unanswered")));
}

void Responder::answer(Outcome out) {
  if (!send_) return;
  // Emptied before the call, so a second answer, even one made from inside s, does nothing. A
  // moved-from std::function may still hold something, hence the explicit null.
  Send s = std::move(send_);
  send_ = nullptr;
  s(std::move(out));
}

void Dispatcher::add(Row row) {
  const bool empty = std::visit([](const auto& e) { return !e; }, row.entry.run);
  if (row.name.empty() || empty) throw std::logic_error("a row without a handler: " + row.name);
  std::string name = row.name;
  // try_emplace leaves its arguments alone when the key is taken, so row.name is still there for
  // the message.
  if (!rows_.try_emplace(std::move(name), std::move(row)).second)
    throw std::logic_error("second row: " + row.name);
}

std::expected<std::shared_ptr<Request>, Json> prepare(const Row& row, Incoming call) {
  auto args = row.entry.read(row.name, call.body, call.channels);
  if (!args) return std::unexpected(std::move(args.error()));
  auto req = std::make_shared<Request>();
  req->name = std::move(call.name);
  req->window = std::move(call.window);
  req->args = std::move(*args);
  req->body = std::move(call.body);
  req->headers = std::move(call.headers);
  return req;
}

namespace {

Outcome thrown(std::string_view name, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& s) {
    // A cancelled wait ends in this code. asio::system_error is also a std::exception, so this
    // clause has to come before the general one.
    if (s.code() == asio::error::operation_aborted)
      return std::unexpected(rejected(name, "cancelled: the program is closing"));
    return std::unexpected(rejected(name, std::string("the handler failed: ") + s.what()));
  } catch (const std::exception& x) {
    return std::unexpected(rejected(name, std::string("the handler failed: ") + x.what()));
  } catch (...) {
    return std::unexpected(rejected(name, "the handler failed"));
  }
}

asio::awaitable<void> run_async(const Row* spec, const AsyncEntry* entry, Incoming call,
                                std::shared_ptr<Responder> r, handle::Handle* app) {
  Outcome out;
  std::exception_ptr failed;
  try {
    auto req = prepare(*spec, std::move(call));
    if (!req) {
      r->answer(std::unexpected(std::move(req.error())));
      co_return;
    }
    // This frame keeps the request, and with it the argument record the handler refers to, alive
    // until the co_await is over.
    std::shared_ptr<const Request> shared = std::move(*req);
    auto work = (*entry)(shared, *app);
    out = co_await std::move(work);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) out = thrown(spec->name, failed);
  r->answer(std::move(out));
}

}  // namespace

Json locked_failure() {
  return failure("Locked", Json("the app is locked: unlock it first"));
}

bool Dispatcher::dispatch(Incoming call, Responder&& given) {
  const Row* spec = find(call.name);
  if (!spec) return false;
  if (lock_.closed() && !spec->while_locked) {
    given.answer(std::unexpected(locked_failure()));
    return true;
  }
  // Closed before the handler runs, so calls dispatched after this one already find the lock.
  if (spec->name == "app_lock") lock_.close();
  // The lock's own answers move the gate as they go out.
  const bool unlock = spec->name == "app_unlock", availability = spec->name == "app_lock_available";
  Responder r = !unlock && !availability
                    ? std::move(given)
                    : Responder(std::string(spec->name),
                                [gate = &lock_, unlock, inner = std::make_shared<Responder>(
                                                            std::move(given))](Outcome out) {
                                  // A rejection or a non-boolean leaves the gate as it was. The
                                  // gate moves before the answer goes out, so a command sent on
                                  // receiving that answer finds it open.
                                  if (out && out->is_boolean()) {
                                    if (unlock && out->get<bool>()) gate->open();
                                    if (!unlock && !out->get<bool>()) gate->open();
                                  }
                                  inner->answer(std::move(out));
                                });
  if (auto* sync = std::get_if<SyncEntry>(&spec->entry.run)) {
    auto req = prepare(*spec, std::move(call));
    if (!req) {
      r.answer(std::unexpected(std::move(req.error())));
      return true;
    }
    Outcome out;
    try {
      out = (*sync)(**req, app_);
    } catch (...) {
      out = thrown(spec->name, std::current_exception());
    }
    // A restart under way is never answered (the process is replaced); one that could not
    // be made is, with its failure, so the page is not left waiting.
    if (spec->name == "app_restart" && out) {
      // Without this, the destructor of r would answer a rejection.
      r.forsake();
      return true;
    }
    r.answer(std::move(out));
    return true;
  }
  // If the task is destroyed unanswered, the last pointer goes with it and the destructor answers.
  auto responder = std::make_shared<Responder>(std::move(r));
  app_.runtime()
      .spawn(run_async(spec, &std::get<AsyncEntry>(spec->entry.run), std::move(call), responder,
                       &app_))
      .detach();
  return true;
}

}  // namespace quindrel_desktop::commands
