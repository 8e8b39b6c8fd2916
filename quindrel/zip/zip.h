// A minimal ZIP container: archives of stored entries are written; single entries (stored
// or deflated) and the list of names are read back from any archive that needs no ZIP64
// records. Reading is bounded: nothing is allocated or inflated past the caller's limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quindrel::zip {

using Bytes = std::vector<uint8_t>;

// One entry to write: the name (its UTF-8 bytes) and the data. Views: the caller keeps the
// buffers alive for the call.
struct Entry {
  std::string_view name;
  std::span<const uint8_t> data;
};

// The archive of the entries, in their order, all stored. Throws std::length_error for
// input the format cannot represent (over 65,535 entries, a name over 65,535 bytes, sizes
// or offsets beyond 4 GiB).
Bytes write(std::span<const Entry> entries);

// The uncompressed data of the first entry named exactly `name`, or none on any fault
// (truncation, bad signature, unknown method, size over `limit`, size or CRC mismatch).
std::optional<Bytes> read(std::span<const uint8_t> archive, std::string_view name, uint64_t limit);

// Every entry name in central directory order (invalid UTF-8 replaced by U+FFFD); empty
// when the central directory cannot be walked whole.
std::vector<std::string> names(std::span<const uint8_t> archive);

// A whole archive read through one walk of its central directory, for callers that read
// many entries: every local record and data range is located up front and two entries that
// share bytes refuse the archive (one deflated stream listed many times is a bomb that a
// per-entry limit does not catch), and what the entries inflate to is charged to one
// budget for the archive.
// Thread model: one thread (the budget is mutable state).
class Archive {
 public:
  // None when the central directory cannot be walked whole, lists more than `max_entries`
  // entries, or two entries' local records or data overlap. `budget` bounds the sum of the
  // sizes `read` hands out.
  static std::optional<Archive> open(std::span<const uint8_t> archive, size_t max_entries,
                                     uint64_t budget);

  // Every entry name in central directory order (invalid UTF-8 replaced by U+FFFD).
  const std::vector<std::string>& names() const { return names_; }

  // As `zip::read`, the first entry named exactly `name`; also none when its stated size is
  // over what is left of the budget. The stated size is charged before anything is inflated.
  std::optional<Bytes> read(std::string_view name, uint64_t limit);

  uint64_t budget_left() const { return budget_; }

 private:
  struct Located {
    uint16_t method;
    uint32_t crc;
    uint32_t uncompressed;
    std::span<const uint8_t> packed;  // empty data for a record that cannot be located
    bool located;
  };
  Archive(std::unordered_map<std::string, Located> entries, std::vector<std::string> names,
          uint64_t budget)
      : entries_(std::move(entries)), names_(std::move(names)), budget_(budget) {}
  std::unordered_map<std::string, Located> entries_;  // by exact name bytes, the first of each
  std::vector<std::string> names_;
  uint64_t budget_;
};

// CRC-32 as ZIP and gzip use it.
uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace quindrel::zip
