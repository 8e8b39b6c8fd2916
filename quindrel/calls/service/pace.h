// One thing per sender per period: the lines of calls that never connected, and the busy
// replies. Whoever may call us (every stranger may) could otherwise fill a conversation with
// records and make us post a reply for each of their offers.
// Thread model: any thread; `mu_` guards the senders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "quindrel/runtime/runtime.h"

namespace quindrel::calls::service {

class SenderPace {
 public:
  // Senders remembered at a time; past it the one seen longest ago is forgotten.
  static constexpr size_t kSenders = 256;

  explicit SenderPace(runtime::Duration period) : period_(period) {}

  // True when nothing was let through for `key` within the period before `now` (and lets
  // this through); else counts it as folded into the last one let through.
  bool take(std::string_view key, runtime::TimePoint now);
  // What was folded so far, over every sender.
  uint64_t folded() const;

 private:
  const runtime::Duration period_;
  mutable std::mutex mu_;
  std::map<std::string, runtime::TimePoint, std::less<>> last_;
  uint64_t folded_ = 0;
};

}  // namespace quindrel::calls::service
