// The one door of every program command: the features' rows are collected here, a call
// enters by name, its arguments are read by its row before its entry runs, and it is
// answered exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "app/commands/command.h"
#include "app/commands/incoming.h"
#include "app/handle/handle.h"

namespace quindrel_desktop::commands {

// The one-time answer path of a call. Thread model: one owner at a time, any thread. A
// responder dropped without an answer answers a rejection, so no call is left pending;
// forsake() is for the one command that never answers.
class Responder {
 public:
  using Send = std::function<void(Outcome)>;
  Responder(std::string name, Send send) : name_(std::move(name)), send_(std::move(send)) {}
  Responder(Responder&& o) noexcept
      : name_(std::move(o.name_)), send_(std::exchange(o.send_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void answer(Outcome out);
  void forsake() { send_ = nullptr; }
  bool answered() const { return !send_; }

 private:
  std::string name_;
  Send send_;
};

// The app lock as the program keeps it, whatever the page shows: while it is closed only the
// commands whose rows say while_locked are taken, every other is answered with the lock's
// failure. "app_lock" closes it; an "app_unlock" answered true opens it, and so does an
// "app_lock_available" answered false (a lock that cannot be opened locks nothing).
// Thread model: any thread.
class LockGate {
 public:
  void close() { closed_.store(true); }
  void open() { closed_.store(false); }
  bool closed() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
};

// The answer to a data command while locked: {"kind": "Locked", "detail"}.
Json locked_failure();

// The request of a call to `row`, its arguments read into the row's record; the framework's
// rejection when they cannot be. The dispatcher's own step before an entry runs.
std::expected<std::shared_ptr<Request>, Json> prepare(const Row& row, Incoming call);

// Thread model: rows are added before the loop runs; dispatch and the look-ups are called on
// the main thread; async entries run as runtime tasks.
class Dispatcher {
 public:
  explicit Dispatcher(handle::Handle& app) : app_(app) {}

  LockGate& lock_gate() { return lock_; }

  // Collects a feature's row; a second row of one name, or a row without a handler, is a
  // bug and throws.
  void add(Row row);
  void add(Rows rows) {
    for (Row& r : rows) add(std::move(r));
  }

  // Takes the call when a row has its name and answers it through `r`; a declined call
  // leaves `r` with the caller, who answers unknown_command.
  bool dispatch(Incoming call, Responder&& r);

  // The row of `name`, compared exactly; null for a name that is not a command.
  const Row* find(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // How many body bytes a call of `name` may carry (names that are not commands: the JSON bound).
  uint64_t body_limit(std::string_view name) const {
    const Row* r = find(name);
    return r && r->body_limit > 0 ? r->body_limit : kJsonBodyLimit;
  }
  const std::map<std::string, Row, std::less<>>& rows() const { return rows_; }

 private:
  handle::Handle& app_;
  std::map<std::string, Row, std::less<>> rows_;
  LockGate lock_;
};

}  // namespace quindrel_desktop::commands
