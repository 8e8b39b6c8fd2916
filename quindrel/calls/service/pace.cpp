/*
 * Lets one event per key through in each period and counts the others, keeping each key's last
 * pass in a map of bounded size.
 */
#include "quindrel/calls/service/pace.h"

#include <algorithm>

namespace quindrel::calls::service {

bool SenderPace::take(std::string_view key, runtime::TimePoint now) {
  std::lock_guard lock(mu_);
  if (auto it = last_.find(key); it != last_.end()) {
    if (now - it->second < period_) {
      // A refusal leaves the stamp alone, so a steady stream still gets one through per period.
      ++folded_;
      return false;
    }
    it->second = now;
    return true;
  }
  if (last_.size() >= kSenders) {
    auto oldest = std::min_element(last_.begin(), last_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    last_.erase(oldest);
  }
  last_.emplace(std::string(key), now);
  return true;
}

uint64_t SenderPace::folded() const {
  std::lock_guard lock(mu_);
  return folded_;
}

}  // namespace quindrel::calls::service
