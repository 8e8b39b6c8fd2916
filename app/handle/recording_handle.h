// A handle for tests that keeps every call in order and runs posted work on demand.
#pragma once

#include <deque>
#include <vector>

#include "app/handle/handle.h"

namespace quindrel_desktop::handle {

// Thread model: any thread; `mu_` guards the records.
class RecordingHandle : public Handle {
 public:
  // Only a reference to the runtime is kept, so the runtime must outlive the handle.
  explicit RecordingHandle(quindrel::runtime::Runtime& rt, std::filesystem::path dir = {})
      : rt_(rt), dir_(std::move(dir)) {}

  std::filesystem::path data_dir() const override { return dir_; }
  // The payload is logged as compact JSON with its keys in insertion order, so a test can compare
  // whole lines. The result is true each time; a loop that has ended is not imitated.
  bool emit(std::string_view event, Json payload) override {
    record("emit " + std::string(event) + " " + payload.dump());
    return true;
  }
  void post(std::function<void()> f) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(f));
  }
  void exit(int code) override { record("exit " + std::to_string(code)); }
  // Unlike a real restart that succeeds, this returns to the caller.
  void restart() override { record("restart"); }
  quindrel::runtime::Runtime& runtime() override { return rt_; }
  SettingsState& settings() override { return settings_; }
  void crash_note(std::string_view line) override { record("crash_note " + std::string(line)); }
  bool open_external(std::string_view target) override {
    record("open_external " + std::string(target));
    return true;
  }
  void announce(const Json& change) override { record("announce " + change.dump()); }
  void missed(std::string_view peer, const Json& line) override {
    record("missed " + std::string(peer) + " " + line.dump());
  }
  void ringing() override { record("ringing"); }
  void watch_unread() override { record("watch_unread"); }
  Result<void> set_content_protected(std::string_view window, bool on) override {
    record("set_content_protected " + std::string(window) + (on ? " on" : " off"));
    // Only switching protection on fails, and the call is recorded first, so refused requests show
    // up in the log too.
    if (on) return nq::util::fail(Failure::CannotProtect, std::string(kCannotProtect));
    return {};
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Runs what was posted so far, in order, on the calling thread; returns how many ran.
  size_t run_posted() {
    size_t n = 0;
    for (;;) {
      // The job is moved out under the lock but runs after it is released: it may call emit or
      // post, which take the same non-recursive mutex and would deadlock.
      std::function<void()> f;
      {
        std::lock_guard lock(mu_);
        // The queue is looked at afresh after each job, so work that a job posts is run and
        // counted in the same call: one job that posts another gives 2.
        if (posted_.empty()) return n;
        f = std::move(posted_.front());
        posted_.pop_front();
      }
      f();
      ++n;
    }
  }

 private:
  // Takes `mu_` itself, so it must not be called with the lock held.
  void record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  quindrel::runtime::Runtime& rt_;
  std::filesystem::path dir_;
  // Built without a store, so updates stay in memory and write no file.
  SettingsState settings_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace quindrel_desktop::handle
