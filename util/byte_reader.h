// A bounds-checked cursor over bytes from outside (peer, server, file). Every read either
// succeeds whole or fails and leaves the cursor where it was, so a parser is a chain of
// reads that returns on the first false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace nq::util {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : p_(data), n_(data ? size : 0) {}
  explicit ByteReader(std::span<const uint8_t> bytes) : ByteReader(bytes.data(), bytes.size()) {}

  size_t remaining() const { return n_ - at_; }
  size_t position() const { return at_; }
  bool empty() const { return at_ == n_; }
  const uint8_t* current() const { return p_ + at_; }

  bool u8(uint8_t& v) { return bytes(&v, 1); }
  bool u16be(uint16_t& v) { return big(v); }
  bool u24be(uint32_t& v) {
    uint8_t b[3];
    if (!bytes(b, 3)) return false;
    v = uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2];
    return true;
  }
  bool u32be(uint32_t& v) { return big(v); }
  bool u64be(uint64_t& v) { return big(v); }
  bool u16le(uint16_t& v) { return little(v); }
  bool u32le(uint32_t& v) { return little(v); }
  bool u64le(uint64_t& v) { return little(v); }

  // Copies exactly n bytes.
  bool bytes(uint8_t* out, size_t n) {
    if (n > remaining()) return false;
    if (n) std::memcpy(out, p_ + at_, n);
    at_ += n;
    return true;
  }
  // A view of the next n bytes, without copying.
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (n > remaining()) return false;
    out = {p_ + at_, n};
    at_ += n;
    return true;
  }
  bool sub(size_t n, ByteReader& out) {
    std::span<const uint8_t> s;
    if (!take(n, s)) return false;
    out = ByteReader(s);
    return true;
  }
  bool text(size_t n, std::string_view& out) {
    std::span<const uint8_t> s;
    if (!take(n, s)) return false;
    out = {reinterpret_cast<const char*>(s.data()), s.size()};
    return true;
  }
  bool skip(size_t n) {
    if (n > remaining()) return false;
    at_ += n;
    return true;
  }
  // Moves past the next occurrence of `byte`; false, cursor unmoved, when there is none.
  bool skip_past(uint8_t byte) {
    const void* hit = remaining() ? std::memchr(p_ + at_, byte, remaining()) : nullptr;
    if (hit == nullptr) return false;
    at_ = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p_) + 1;
    return true;
  }
  // A body behind a big-endian length; the length is not consumed when the body is short.
  bool u8_prefixed(ByteReader& out) { return prefixed<uint8_t>(out); }
  bool u16_prefixed(ByteReader& out) { return prefixed<uint16_t>(out); }
  bool u32_prefixed(ByteReader& out) { return prefixed<uint32_t>(out); }

  std::span<const uint8_t> rest() const { return {p_ + at_, remaining()}; }

  // The bytes up to the next `delimiter` (or the end), consuming the delimiter too; false
  // only when nothing remains. Splits lines and fields.
  bool until(uint8_t delimiter, std::span<const uint8_t>& out) {
    if (empty()) return false;
    const void* hit = std::memchr(p_ + at_, delimiter, remaining());
    const size_t n =
        hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - (p_ + at_)) : remaining();
    out = {p_ + at_, n};
    at_ += hit ? n + 1 : n;
    return true;
  }

 private:
  template <class T>
  bool big(T& v) {
    if (sizeof(T) > remaining()) return false;
    T x = 0;
    for (size_t i = 0; i < sizeof(T); ++i) x = static_cast<T>(x << 8 | p_[at_ + i]);
    v = x;
    at_ += sizeof(T);
    return true;
  }
  template <class T>
  bool little(T& v) {
    if (sizeof(T) > remaining()) return false;
    T x = 0;
    for (size_t i = sizeof(T); i-- > 0;) x = static_cast<T>(x << 8 | p_[at_ + i]);
    v = x;
    at_ += sizeof(T);
    return true;
  }
  template <class L>
  bool prefixed(ByteReader& out) {
    const size_t start = at_;
    L len;
    if (!big(len) || !sub(len, out)) {
      at_ = start;
      return false;
    }
    return true;
  }

  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t at_ = 0;
};

}  // namespace nq::util
