/*
 * Answers a page request from the embedded assets. serve_page resolves the path to an asset,
 * decodes it, finds its type from the decoded bytes and the key, and builds a script policy for
 * HTML. Type and policy follow the asset's key, not the requested path, so a request that falls
 * back to "/index.html" gets that page's hashes. Nothing is cached: each request decodes its asset
 * anew.
 */
#include "app/protocol/page_protocol.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "app/commands/args.h"

namespace quindrel_desktop::protocol {

namespace {

const Asset* find_key(const AssetSet& set, std::string_view key) {
  for (const Asset& a : set.entries)
    if (a.key == key) return &a;
  return nullptr;
}

bool starts(std::span<const uint8_t> b, std::string_view sig, size_t at = 0) {
  // The size is tested first, so memcmp never reads past a short body.
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

std::string_view sniff(std::span<const uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return "image/gif";
  // RIFF is a container for several formats; the name at byte 8, after the four-byte size, tells
  // WebP from the others.
  if (starts(b, "RIFF"sv) && starts(b, "WEBP"sv, 8)) return "image/webp";
  if (starts(b, "wOF2"sv)) return "font/woff2";
  if (starts(b, "wOFF"sv)) return "font/woff";
  if (starts(b, "%PDF-"sv)) return "application/pdf";
  return {};
}

std::string_view by_extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/v1.2/page" has no extension and counts
  // as HTML.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "text/html";
  const std::string_view ext = path.substr(dot + 1);
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row kRows[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const Row& r : kRows)
    if (r.ext == ext) return r.mime;
  return "text/html";
}

}  // namespace

const Asset* resolve_asset(const AssetSet& set, std::string_view request_path) {
  if (request_path.size() > kMaxPagePath) return nullptr;
  std::string_view raw = request_path;
  // One trailing slash goes, so "/docs/" tries "/docs", "/docs.html" and then "/docs/index.html",
  // while "/" becomes empty and leads to "index.html". This happens before decoding, so a final
  // "%2F" stays part of the path.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = commands::percent_decode(raw);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  const std::string key = "/" + path;
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"})
    if (const Asset* a = find_key(set, candidate)) return a;
  // An unknown path gets the start page; null comes back here only when the set has no such key.
  return find_key(set, "/index.html");
}

std::string content_type(std::string_view path, std::span<const uint8_t> bytes) {
  // An ".svg" key is typed by its name alone, whatever its bytes begin with.
  const bool svg = path.size() >= 4 && path.substr(path.size() - 4) == ".svg";
  if (!svg) {
    const std::string_view s = sniff(bytes);
    if (!s.empty()) return std::string(s);
  }
  return std::string(by_extension(path));
}

std::string page_policy(const AssetSet& set, std::string_view html_key) {
  std::vector<std::string_view> hashes(set.script_hashes.begin(), set.script_hashes.end());
  for (const PageHashes& p : set.pages)
    if (p.page == html_key) hashes.insert(hashes.end(), p.hashes.begin(), p.hashes.end());

  std::vector<std::vector<std::string>> directives;
  for (std::string_view d : kPolicyDirectives) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < d.size()) {
      size_t j = d.find(' ', i);
      if (j == std::string_view::npos) j = d.size();
      if (j > i) words.emplace_back(d.substr(i, j - i));
      i = j + 1;
    }
    directives.push_back(std::move(words));
  }
  // front() needs a word in each list, so no entry of kPolicyDirectives may be empty or blank.
  auto it = std::find_if(directives.begin(), directives.end(),
                         [](const auto& d) { return d.front() == "script-src"; });
  if (it == directives.end()) {
    directives.push_back({"script-src"});
    // Taken anew, since push_back may move the storage and leave the old iterator invalid.
    it = directives.end() - 1;
  }
  // The search skips the directive's name. The hashes follow the words already there, as in
  // "script-src 'self' 'sha256-x'".
  if (std::find(it->begin() + 1, it->end(), "'self'") == it->end()) it->push_back("'self'");
  for (std::string_view h : hashes) it->emplace_back(h);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    for (size_t k = 0; k < d.size(); ++k) {
      if (k) out += ' ';
      out += d[k];
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> decode_asset(const Asset& a) {
  std::vector<uint8_t> out(a.size);
  // Goes in as the room in out and comes back as the bytes written. A size that is too small makes
  // decoding fail, and one that is too large leaves n short of it; both give nothing.
  size_t n = out.size();
  if (BrotliDecoderDecompress(a.brotli.size(), a.brotli.data(), &n, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      n != a.size)
    return std::nullopt;
  return out;
}

std::optional<PageResponse> serve_page(const AssetSet& set, std::string_view request_path) {
  const Asset* a = resolve_asset(set, request_path);
  if (!a) return std::nullopt;
  auto body = decode_asset(*a);
  if (!body) return std::nullopt;
  PageResponse r;
  r.mime = content_type(a->key, *body);
  if (r.mime == "text/html") r.policy = page_policy(set, a->key);
  // Moved only after content_type has read the bytes.
  r.body = std::move(*body);
  return r;
}

}  // namespace quindrel_desktop::protocol
