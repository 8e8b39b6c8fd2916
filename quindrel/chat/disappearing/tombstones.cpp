/*
 * Keeps the ids twice, in order for eviction and in a set for lookup; both must change together.
 */
#include "quindrel/chat/disappearing/tombstones.h"

#include <algorithm>

namespace quindrel::chat::disappearing {

void Tombstones::add(const std::string& id) {
  if (set_.contains(id)) {
    order_.erase(std::find(order_.begin(), order_.end(), id));
  } else {
    set_.insert(id);
  }
  order_.push_back(id);
  // With capacity 0 this drops the id just added.
  while (order_.size() > capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

bool Tombstones::contains(std::string_view id) const { return set_.contains(std::string(id)); }

}  // namespace quindrel::chat::disappearing
