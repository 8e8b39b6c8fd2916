// The page's files as the build embeds them: each Brotli-compressed under its key, with the
// size it decodes to, the script hashes for the policy and the per-page hash table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quindrel_desktop::protocol {

struct Asset {
  std::string_view key;  // an absolute URL path: "/index.html"
  std::span<const uint8_t> brotli;
  size_t size;  // uncompressed; decoding never writes past it
};

struct PageHashes {
  std::string_view page;  // an HTML key
  std::span<const std::string_view> hashes;
};

struct AssetSet {
  std::span<const Asset> entries;
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" of each script
  std::span<const PageHashes> pages;
};

}  // namespace quindrel_desktop::protocol
