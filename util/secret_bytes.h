// Bytes that are wiped when they are released: keys, seeds, passwords.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace nq::util {

// Wipes in a way the optimiser may neither remove nor merge.
inline void wipe(void* p, size_t n) noexcept {
  if (!p || !n) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  SecretBytes(const uint8_t* p, size_t n) : b_(p, p + n) {}
  explicit SecretBytes(std::span<const uint8_t> s) : b_(s.begin(), s.end()) {}
  // Takes the buffer over without copying it, so no unwiped copy is left behind.
  explicit SecretBytes(std::vector<uint8_t>&& v) noexcept : b_(std::move(v)) { v.clear(); }
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      clear();
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      clear();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  void clear() noexcept {
    wipe(b_.data(), b_.size());
    b_.clear();
  }
  // Growing would copy the secret into a new buffer and leave the old one unwiped.
  void resize(size_t n) {
    if (n <= b_.capacity()) {
      if (n < b_.size()) wipe(b_.data() + n, b_.size() - n);
      b_.resize(n);
      return;
    }
    std::vector<uint8_t> grown(n);
    if (!b_.empty()) std::memcpy(grown.data(), b_.data(), b_.size());
    clear();
    b_ = std::move(grown);
  }

  // Room for n bytes; a move to a larger buffer wipes the one left behind.
  void reserve(size_t n) {
    if (n <= b_.capacity()) return;
    std::vector<uint8_t> grown;
    grown.reserve(n);
    grown.assign(b_.begin(), b_.end());
    clear();
    b_ = std::move(grown);
  }
  // Grows geometrically, so reading a file in chunks stays linear.
  void append(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (b_.size() + n > b_.capacity()) reserve(std::max(b_.size() + n, 2 * b_.capacity()));
    b_.insert(b_.end(), p, p + n);
  }
  void append(std::string_view s) { append(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  void push_back(uint8_t b) { append(&b, 1); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  uint8_t& operator[](size_t i) { return b_[i]; }
  const uint8_t& operator[](size_t i) const { return b_[i]; }
  std::span<const uint8_t> view() const { return b_; }
  std::span<uint8_t> span() { return b_; }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace nq::util
