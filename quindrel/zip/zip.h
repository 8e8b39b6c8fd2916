// A minimal ZIP container: archives of stored entries are written; single entries (stored
// or deflated) and the list of names are read back from any archive that needs no ZIP64
// records. Reading is bounded: nothing is allocated or inflated past the caller's limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// CRC-32 as ZIP and gzip use it.
uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace quindrel::zip
