#include "quindrel/inbox/seen.h"

namespace quindrel::inbox {

bool Seen::first_sighting(std::string_view id, uint64_t now_ms) {
  if (id.empty()) return true;
  while (!queue_.empty()) {
    const auto& [old, at] = queue_.front();
    const uint64_t age = now_ms > at ? now_ms - at : 0;
    if (queue_.size() <= kCapacity && age <= kAgeMs) break;
    set_.erase(old);
    queue_.pop_front();
  }
  if (!set_.emplace(id).second) return false;
  queue_.emplace_back(std::string(id), now_ms);
  return true;
}

}  // namespace quindrel::inbox
