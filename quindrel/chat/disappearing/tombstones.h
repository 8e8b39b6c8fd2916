// Ids of lines that already disappeared, so a late copy is not stored again. Memory only,
// bounded, evicted oldest-added first.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quindrel::chat::disappearing {

// Thread model: not safe for concurrent use; the history touches it under its owner's mutex.
class Tombstones {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  Tombstones() : Tombstones(kDefaultCapacity) {}
  explicit Tombstones(size_t capacity) : capacity_(capacity) {}
  static Tombstones with_capacity(size_t capacity) { return Tombstones(capacity); }

  // An id added again moves to the newest end.
  void add(const std::string& id);
  bool contains(std::string_view id) const;

  size_t size() const { return order_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  std::deque<std::string> order_;
  std::unordered_set<std::string> set_;
  size_t capacity_;
};

}  // namespace quindrel::chat::disappearing
