/*
 * Writes stored-only ZIP archives and reads entries back by way of the central directory. A lookup
 * runs find_end for the directory's position, central_at from record to record, locate for the
 * entry's data and unpack for its bytes; a step that would leave the input returns none. The free
 * functions walk the directory anew on each call, while Archive::open walks it once and charges
 * later reads to one budget. Its entries are spans into the caller's buffer, which must outlive
 * the Archive. Method, sizes and CRC come from the central record, not the local one.
 */
#include "quindrel/zip/zip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>

#include "util/byte_reader.h"
#include "util/byte_writer.h"
#include "util/utf8.h"

namespace quindrel::zip {

namespace {

using nq::util::ByteReader;

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 65'535;
constexpr uint16_t kVersion = 20;
constexpr uint16_t kUtf8Name = 0x0800;
constexpr uint16_t kDosDate = 0x0021;  // 1 January 1980
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

// Zip fields are little-endian.
void put16(Bytes& out, uint16_t v) { nq::util::ByteWriter(out).u16le(v); }
void put32(Bytes& out, uint32_t v) { nq::util::ByteWriter(out).u32le(v); }
void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Guards the 32-bit size and offset fields: a larger value throws instead of being cut to its low
// bits.
uint32_t to32(size_t v) {
  if (v > std::numeric_limits<uint32_t>::max())
    throw std::length_error("zip: beyond 4 GiB needs ZIP64");
  return static_cast<uint32_t>(v);
}

// A reader positioned at `at`, or an empty one when `at` lies outside the input.
ByteReader at(std::span<const uint8_t> a, uint64_t pos) {
  ByteReader r(a);
  // The comparison is made in 64 bits before the cast, so a large position cannot shrink into
  // range. Reads from the empty reader fail, which lets callers test only their first read.
  if (pos > a.size() || !r.skip(static_cast<size_t>(pos))) return ByteReader();
  return r;
}

struct End {
  uint16_t count;
  uint32_t directory;
};

// The highest end record in the window a trailing comment allows.
std::optional<End> find_end(std::span<const uint8_t> a) {
  if (a.size() < kEndSize) return std::nullopt;
  // The record can start at most 22 + 65,535 = 65,557 bytes before the end. In an input of 100,000
  // bytes the search stops at 34,443; in a shorter one than the window it stops at 0.
  const size_t lowest = a.size() > kEndSize + kMaxComment ? a.size() - kEndSize - kMaxComment : 0;
  for (size_t pos = a.size() - kEndSize;; --pos) {
    ByteReader r = at(a, pos);
    uint32_t sig;
    End end;
    // After the 4-byte signature, 6 bytes are skipped to reach the total count at offset 10, then
    // the 4-byte directory size to reach the directory offset at 16.
    if (r.u32le(sig) && sig == kEndSignature && r.skip(6) && r.u16le(end.count) && r.skip(4) &&
        r.u32le(end.directory))
      return end;
    // Tested before the decrement, since pos is unsigned and would wrap below 0.
    if (pos == lowest) return std::nullopt;
  }
}

struct Central {
  uint16_t method;
  uint32_t crc;
  uint32_t compressed;
  uint32_t uncompressed;
  uint32_t local;
  std::span<const uint8_t> name;
  uint64_t next;  // where the following record starts
};

// The record at `pos`: its fixed part and its name must lie inside the input.
std::optional<Central> central_at(std::span<const uint8_t> a, uint64_t pos) {
  ByteReader r = at(a, pos);
  uint32_t sig;
  Central c;
  uint16_t name_len, extra_len, comment_len;
  if (!r.u32le(sig) || sig != kCentralSignature) return std::nullopt;
  // The reads follow the record's field order, so the skips matter: they put method at offset 10,
  // the CRC at 16, the three lengths at 28 and the local offset at 42.
  if (!r.skip(6) || !r.u16le(c.method) || !r.skip(4) || !r.u32le(c.crc) || !r.u32le(c.compressed) ||
      !r.u32le(c.uncompressed) || !r.u16le(name_len) || !r.u16le(extra_len) ||
      !r.u16le(comment_len) || !r.skip(8) || !r.u32le(c.local) || !r.take(name_len, c.name))
    return std::nullopt;
  // The sum is 64-bit and cannot wrap. It may point past the input, which only matters if another
  // record is read there; central_at then returns none.
  c.next = pos + kCentralSize + name_len + extra_len + comment_len;
  return c;
}

// Raw DEFLATE into at most `expected` + 1 bytes: one byte more than stated shows the lie
// without inflating a bomb.
std::optional<Bytes> inflate_bounded(std::span<const uint8_t> in, uint32_t expected) {
  z_stream z{};
  // Negative window bits select raw DEFLATE, as ZIP entries carry no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  Bytes out(static_cast<size_t>(expected) + 1);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t fed = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && fed < in.size()) {
      // avail_in is a uInt, so longer input is fed in pieces of at most 1 GiB.
      const size_t n = std::min<size_t>(in.size() - fed, 1u << 30);
      z.next_in = const_cast<Bytef*>(in.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    rc = inflate(&z, Z_NO_FLUSH);
    // A buffer error with input still unfed only means the next piece is due. Otherwise it ends
    // the loop: either the input ran out early or the output is full.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed < in.size()) rc = Z_OK;
  }
  const size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;  // corrupt, truncated or over the stated size
  // May keep expected + 1 bytes when the stream ends exactly there; unpack then refuses the size.
  out.resize(produced);
  return out;
}

std::string decode_utf8_lossy(std::span<const uint8_t> s) {
  return nq::util::utf8::lossy({reinterpret_cast<const char*>(s.data()), s.size()});
}

bool same_name(std::span<const uint8_t> a, std::string_view b) {
  // The cast matters where char is signed: a name byte 0xC3 would otherwise compare as 195 against
  // -61.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](uint8_t x, char y) { return x == uint8_t(y); });
}

struct Where {
  uint64_t start, end;  // the local record through its data
  std::span<const uint8_t> data;
};

// The local record an entry points at and its data, both inside the input.
std::optional<Where> locate(std::span<const uint8_t> archive, const Central& c) {
  ByteReader local = at(archive, c.local);
  uint32_t sig;
  uint16_t name_len, extra_len;
  // The skip of 22 lands on the name length at offset 26. The local name is not compared with the
  // central one.
  if (!local.u32le(sig) || sig != kLocalSignature || !local.skip(22) || !local.u16le(name_len) ||
      !local.u16le(extra_len))
    return std::nullopt;
  // The local record's own lengths are used because its extra field may differ in size from the
  // central one. With a record at 0, a 1-byte name and no extra field, data starts at 31.
  const uint64_t start = uint64_t{c.local} + kLocalSize + name_len + extra_len;
  ByteReader data = at(archive, start);
  std::span<const uint8_t> packed;
  // The compressed size is the central one, since an archive written as a stream may leave the
  // local field at zero.
  if (!data.take(c.compressed, packed)) return std::nullopt;
  return Where{c.local, start + c.compressed, packed};
}

std::optional<Bytes> unpack(uint16_t method, uint32_t crc, uint32_t uncompressed,
                            std::span<const uint8_t> packed) {
  std::optional<Bytes> out;
  if (method == kStored) {
    // Stored data is its own uncompressed form: a size mismatch is known before copying.
    if (packed.size() != uncompressed) return std::nullopt;
    out.emplace(packed.begin(), packed.end());
  } else if (method == kDeflated) {
    out = inflate_bounded(packed, uncompressed);
  } else {
    return std::nullopt;
  }
  // The last gate for both methods: the length must equal the stated size and the CRC is taken
  // over the uncompressed bytes.
  if (!out || out->size() != uncompressed || crc32(*out) != crc) return std::nullopt;
  return out;
}

}  // namespace

uint32_t crc32(std::span<const uint8_t> bytes) {
  // crc32_z takes a size_t length, so large buffers need no splitting.
  return static_cast<uint32_t>(::crc32_z(0L, bytes.data(), bytes.size()));
}

Bytes write(std::span<const Entry> entries) {
  if (entries.size() > 0xFFFF) throw std::length_error("zip: over 65,535 entries needs ZIP64");
  Bytes out, directory;
  for (const Entry& e : entries) {
    if (e.name.size() > 0xFFFF) throw std::length_error("zip: entry name too long");
    // Taken before the local header is appended, so it is the offset the central record must point
    // back to.
    const uint32_t offset = to32(out.size());
    const uint32_t size = to32(e.data.size());
    const uint32_t crc = crc32(e.data);
    const auto name_len = static_cast<uint16_t>(e.name.size());

    put32(out, kLocalSignature);
    put16(out, kVersion);
    put16(out, kUtf8Name);
    put16(out, kStored);
    put16(out, 0);
    put16(out, kDosDate);
    put32(out, crc);
    // Compressed and uncompressed size are the same number because the data is stored.
    put32(out, size);
    put32(out, size);
    put16(out, name_len);
    put16(out, 0);
    put(out, e.name);
    out.insert(out.end(), e.data.begin(), e.data.end());

    // The directory grows in a buffer of its own and is appended once the local records are
    // complete, as its offset is not known before.
    put32(directory, kCentralSignature);
    put16(directory, kVersion);
    put16(directory, kVersion);
    put16(directory, kUtf8Name);
    put16(directory, kStored);
    put16(directory, 0);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, name_len);
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    put(directory, e.name);
  }
  const uint32_t directory_offset = to32(out.size());
  const uint32_t directory_size = to32(directory.size());
  // Called for its throw alone: two parts that each fit in 32 bits can still exceed 4 GiB
  // together.
  to32(out.size() + directory.size());
  out.insert(out.end(), directory.begin(), directory.end());
  const auto count = static_cast<uint16_t>(entries.size());
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

std::optional<Bytes> read(std::span<const uint8_t> archive, std::string_view name, uint64_t limit) {
  const auto end = find_end(archive);
  if (!end || end->count == 0) return std::nullopt;
  uint64_t pos = end->directory;
  std::optional<Central> found;
  // Stops at the first match, so a damaged record after it does no harm, while one before it fails
  // the lookup.
  for (unsigned i = 0; i < end->count && !found; ++i) {
    auto c = central_at(archive, pos);
    if (!c) return std::nullopt;
    if (same_name(c->name, name)) found = c;
    pos = c->next;
  }
  if (!found) return std::nullopt;
  const Central& c = *found;
  // Compared before unpack, so the inflate buffer is at most limit + 1 bytes.
  if (c.uncompressed > limit) return std::nullopt;
  const auto packed = locate(archive, c);
  if (!packed) return std::nullopt;
  return unpack(c.method, c.crc, c.uncompressed, packed->data);
}

std::optional<Archive> Archive::open(std::span<const uint8_t> archive, size_t max_entries,
                                     uint64_t budget) {
  const auto end = find_end(archive);
  if (!end || end->count > max_entries) return std::nullopt;
  std::unordered_map<std::string, Located> entries;
  std::vector<std::string> names;
  names.reserve(end->count);
  std::map<uint64_t, uint64_t> taken;  // start -> end of every located record and its data
  uint64_t pos = end->directory;
  for (unsigned i = 0; i < end->count; ++i) {
    auto c = central_at(archive, pos);
    if (!c) return std::nullopt;
    pos = c->next;
    Located e{c->method, c->crc, c->uncompressed, {}, false};
    if (const auto where = locate(archive, *c)) {
      // The ranges in taken never overlap, so only the two neighbours of the new one need a look.
      // With [0, 50) and [50, 90) taken, [40, 60) is refused because 50 < 60, while [90, 120)
      // passes: the range before it ends at 90, and ends are exclusive.
      auto next = taken.lower_bound(where->start);
      if (next != taken.end() && next->first < where->end) return std::nullopt;
      if (next != taken.begin() && std::prev(next)->second > where->start) return std::nullopt;
      taken.emplace(where->start, where->end);
      e.packed = where->data;
      e.located = true;
    }
    // emplace keeps the first entry of a repeated name, whereas names lists each occurrence. An
    // entry that was not located is kept too, so it hides a later one of the same name.
    entries.emplace(std::string(c->name.begin(), c->name.end()), e);
    names.push_back(decode_utf8_lossy(c->name));
  }
  return Archive(std::move(entries), std::move(names), budget);
}

std::optional<Bytes> Archive::read(std::string_view name, uint64_t limit) {
  const auto found = entries_.find(std::string(name));
  if (found == entries_.end()) return std::nullopt;
  const Located& e = found->second;
  if (!e.located || e.uncompressed > limit || e.uncompressed > budget_) return std::nullopt;
  // Charged before unpacking and not given back on failure, so repeated attempts on a corrupt
  // entry use up the budget as well.
  budget_ -= e.uncompressed;
  return unpack(e.method, e.crc, e.uncompressed, e.packed);
}

std::vector<std::string> names(std::span<const uint8_t> archive) {
  const auto end = find_end(archive);
  if (!end) return {};
  std::vector<std::string> out;
  uint64_t pos = end->directory;
  for (unsigned i = 0; i < end->count; ++i) {
    auto c = central_at(archive, pos);
    // One bad record drops the names gathered so far: a partial list is not returned.
    if (!c) return {};
    out.push_back(decode_utf8_lossy(c->name));
    pos = c->next;
  }
  return out;
}

}  // namespace quindrel::zip
