// Serving the page's own scheme from the embedded asset set: path resolution with its
// fallbacks, Brotli decoding on every request, the content type, and for HTML the policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/protocol/assets.h"

namespace quindrel_desktop::protocol {

// The page scheme's origin and the command scheme's.
inline constexpr std::string_view kPageScheme = "quindrel";
inline constexpr std::string_view kPageOrigin = "quindrel://localhost";
inline constexpr std::string_view kCommandScheme = "ipc";
inline constexpr size_t kMaxPagePath = 4096;

// Whether an address is a document of our own page (the origin and a path after it).
inline bool on_page_origin(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.substr(kPageOrigin.size()).starts_with('/');
}

// The policy's directives before the page's hashes are added. Voice notes play from blob:
// addresses, so media admits them beside the images.
inline constexpr std::string_view kPolicyDirectives[] = {
    "default-src 'self'", "img-src 'self' data: blob:", "style-src 'self' 'unsafe-inline'",
    "connect-src ipc:",   "media-src 'self' blob:",
};

// The asset a request path names, after the fallbacks; null when even "/index.html" is absent
// or the path is over kMaxPagePath.
const Asset* resolve_asset(const AssetSet& set, std::string_view request_path);

// The MIME type: from a known file signature (unless it says plain text), else from the
// extension; ".svg" by its extension alone.
std::string content_type(std::string_view path, std::span<const uint8_t> bytes);

// The policy text of an HTML key: the directives above, with script-src made to hold 'self'
// and the global and per-page script hashes.
std::string page_policy(const AssetSet& set, std::string_view html_key);

// The decoded bytes of an asset; nothing when the data is damaged or decodes to any other
// size than recorded.
std::optional<std::vector<uint8_t>> decode_asset(const Asset& a);

struct PageResponse {
  std::string mime;
  std::vector<uint8_t> body;
  std::string policy;  // for HTML: the Content-Security-Policy header; else empty
};
std::optional<PageResponse> serve_page(const AssetSet& set, std::string_view request_path);

}  // namespace quindrel_desktop::protocol
