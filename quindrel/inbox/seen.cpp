#include "quindrel/inbox/seen.h"

#include <functional>

namespace quindrel::inbox {

bool Seen::first_sighting(std::string_view id, std::string_view payload, uint64_t now_ms) {
  if (id.empty()) return true;
  // Not a defence against the server, which can serve anything: only a tell between a copy
  // and a reused id.
  std::string key(id);
  key += '\n';
  key += std::to_string(std::hash<std::string_view>{}(payload));
  while (!queue_.empty()) {
    const auto& [old, at] = queue_.front();
    const uint64_t age = now_ms > at ? now_ms - at : 0;
    if (queue_.size() <= kCapacity && age <= kAgeMs) break;
    set_.erase(old);
    queue_.pop_front();
  }
  if (!set_.emplace(key).second) return false;
  queue_.emplace_back(std::move(key), now_ms);
  return true;
}

}  // namespace quindrel::inbox
