// The writing side of ByteReader: wire bytes in big-endian (or little-endian) order, either
// appended to a growing buffer or into a fixed one that a write never passes (a write that
// does not fit fails whole, writes nothing, and leaves the writer failed). The store_*
// functions set a field in place, such as a length known only once the body is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace nq::util {

template <class T>
inline void store_be(uint8_t* p, T v, size_t width = sizeof(T)) {
  for (size_t i = 0; i < width; ++i)
    p[i] = static_cast<uint8_t>(uint64_t{v} >> (8 * (width - 1 - i)));
}
inline void store_u16be(uint8_t* p, uint16_t v) { store_be(p, v); }
inline void store_u32be(uint8_t* p, uint32_t v) { store_be(p, v); }
inline void store_u64be(uint8_t* p, uint64_t v) { store_be(p, v); }

class ByteWriter {
 public:
  // Appends to `out`, which grows as needed.
  explicit ByteWriter(std::vector<uint8_t>& out) : grow_(&out), start_(out.size()) {}
  // Writes into the `capacity` bytes at `data`.
  ByteWriter(uint8_t* data, size_t capacity) : p_(data), cap_(data ? capacity : 0) {}
  explicit ByteWriter(std::span<uint8_t> out) : ByteWriter(out.data(), out.size()) {}

  // Bytes written so far.
  size_t length() const { return grow_ ? grow_->size() - start_ : at_; }
  // False once a write did not fit.
  bool ok() const { return ok_; }

  bool u8(uint8_t v) { return bytes(&v, 1); }
  bool u16be(uint16_t v) { return be(v, 2); }
  bool u24be(uint32_t v) { return be(v, 3); }
  bool u32be(uint32_t v) { return be(v, 4); }
  bool u64be(uint64_t v) { return be(v, 8); }
  bool u16le(uint16_t v) { return le(v, 2); }
  bool u32le(uint32_t v) { return le(v, 4); }
  bool u64le(uint64_t v) { return le(v, 8); }
  // The low `width` bytes of `v` (1 to 8), most significant first.
  bool be(uint64_t v, size_t width) {
    uint8_t b[8];
    store_be(b, v, width);
    return bytes(b, width);
  }
  bool le(uint64_t v, size_t width) {
    uint8_t b[8];
    for (size_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return bytes(b, width);
  }

  bool bytes(const uint8_t* data, size_t n) {
    if (grow_) {
      if (n) grow_->insert(grow_->end(), data, data + n);
      return true;
    }
    if (!ok_ || n > cap_ - at_) return ok_ = false;
    if (n) std::memcpy(p_ + at_, data, n);
    at_ += n;
    return true;
  }
  bool bytes(std::span<const uint8_t> s) { return bytes(s.data(), s.size()); }
  bool text(std::string_view s) {
    return bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

 private:
  std::vector<uint8_t>* grow_ = nullptr;
  size_t start_ = 0;
  uint8_t* p_ = nullptr;
  size_t cap_ = 0;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace nq::util
