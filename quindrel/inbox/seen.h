// Ids of recently fetched items, so an offer served again (by the long poll and the sweep,
// or by a server that keeps it) is opened once. An id is known together with a digest of
// its payload: a server that restarted with its memory gone may hand out its ids again,
// and a new item under an old id is another item, not a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace quindrel::inbox {

// A plain value: the caller serialises access.
class Seen {
 public:
  // Ids kept before a new one is added.
  static constexpr size_t kCapacity = 512;
  // Ids first seen longer ago than this are forgotten.
  static constexpr uint64_t kAgeMs = 600'000;

  // True when the id with this payload was not seen recently, and records it; an empty id
  // is never recorded. `now_ms` only moves forward in practice; an entry stamped later
  // counts as age 0.
  bool first_sighting(std::string_view id, std::string_view payload, uint64_t now_ms);
  size_t size() const { return queue_.size(); }

 private:
  // In first-seen order; the set holds the same ids, each once.
  std::deque<std::pair<std::string, uint64_t>> queue_;
  std::unordered_set<std::string> set_;
};

}  // namespace quindrel::inbox
