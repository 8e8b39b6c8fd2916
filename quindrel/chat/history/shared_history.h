// The history behind its one mutex, as the messenger keeps it.
#pragma once

#include <mutex>
#include <utility>

#include "quindrel/chat/history/history.h"

namespace quindrel::chat::history {

// Thread model: any thread; `mu_` guards the history for one operation at a time. A holder
// that threw has released the mutex on the way out, and the next holder takes the history
// as that one left it: one failed operation never locks the user out.
class SharedHistory {
 public:
  explicit SharedHistory(History history) : history_(std::move(history)) {}

  class Guard {
   public:
    History& operator*() const { return *history_; }
    History* operator->() const { return history_; }

   private:
    friend class SharedHistory;
    Guard(std::mutex& mu, History& h) : lock_(mu), history_(&h) {}
    std::unique_lock<std::mutex> lock_;
    History* history_;
  };

  // Never held across network input or output.
  Guard lock() { return Guard(mu_, history_); }

  template <class F>
  decltype(auto) with(F&& f) {
    Guard g = lock();
    return std::forward<F>(f)(*g);
  }

 private:
  std::mutex mu_;
  History history_;
};

}  // namespace quindrel::chat::history
