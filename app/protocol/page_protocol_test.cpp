/*
 * Runs the page-serving functions over one shared asset set and compares the asset chosen, its
 * type, its decoded bytes and its policy with fixed expectations. Paths go through resolve_asset
 * alone or through serve_page, which answers with type, body and policy together. The policy test
 * hashes script bodies that serve_page itself returned, so its expected hashes follow the fixture.
 * The last test needs no assets: it is a truth table for capture_allowed.
 */
#include "app/protocol/page_protocol.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "app/protocol/permissions.h"

namespace quindrel_desktop::protocol {
// Declared before the unnamed namespace opens: inside it the name would get internal linkage and
// mean another function.
const AssetSet& test_page_assets();
namespace {

std::string served_text(std::string_view path) {
  auto r = serve_page(test_page_assets(), path);
  return r ? std::string(r->body.begin(), r->body.end()) : "<none>";
}

// Builds a hash source as a browser matches it: SHA-256 over the bytes exactly as served, then
// Base64 of the raw digest, not of its hex form.
std::string policy_hash(const std::vector<uint8_t>& bytes) {
  GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(c, bytes.data(), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  // Read as the room in the buffer and overwritten with the digest's length, so it has to be set
  // before the call.
  gsize n = sizeof digest;
  g_checksum_get_digest(c, digest, &n);
  g_checksum_free(c);
  gchar* b64 = g_base64_encode(digest, n);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

TEST(PageProtocol, ResolvesPathsWithTheirFallbacksAndTypes) {
  const std::string index = served_text("/index.html");
  ASSERT_NE(index.find("fixture page"), std::string::npos);
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  };
  // "%20" is decoded before the lookup, so that row finds a key with a real space. "/settings" and
  // "/assets/%ff" name no asset and end at the index.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // ".html" added
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/assets/two%20words.css", "/assets/two words.css", "text/css"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/native/client.js", "/native/client.js", "text/javascript"},
      {"/assets/icon-fixture.png", "/assets/icon-fixture.png", "image/png"},
      {"/assets/face-latin-wght-normal-fixture.woff2",
       "/assets/face-latin-wght-normal-fixture.woff2", "font/woff2"},
      {"/assets/%ff", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Asset* a = resolve_asset(test_page_assets(), c.path);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->key, c.key);
    auto r = serve_page(test_page_assets(), c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mime, c.mime);
    // Compares two booleans: the policy is empty exactly when the type is not HTML.
    EXPECT_EQ(r->policy.empty(), std::string_view(c.mime) != "text/html");
  }
  const auto font = serve_page(test_page_assets(), "/assets/face-latin-wght-normal-fixture.woff2");
  // A WOFF2 file begins with these four bytes, so the body is the decoded font and not its Brotli
  // form.
  EXPECT_EQ(std::string(font->body.begin(), font->body.begin() + 4), "wOF2");
  // With the slash the path is 4097 bytes, one over the limit, and gets null where a shorter
  // unknown path would get the index.
  EXPECT_EQ(resolve_asset(test_page_assets(), "/" + std::string(kMaxPagePath, 'a')), nullptr);
}

TEST(PageProtocol, TypesBySignatureThenExtension) {
  const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  const uint8_t text[] = {'h', 'i'};
  // The bytes win over the extension here; in the next line ".svg" wins over the same bytes.
  EXPECT_EQ(content_type("/x.js", png), "image/png");
  EXPECT_EQ(content_type("/x.svg", png), "image/svg+xml");
  EXPECT_EQ(content_type("/x.json", text), "application/json");
  EXPECT_EQ(content_type("/x.ico", text), "image/vnd.microsoft.icon");
  EXPECT_EQ(content_type("/x.unknown", text), "text/html");
  // The dot belongs to the folder, so the name has no extension and takes the same fallback as an
  // unknown one.
  EXPECT_EQ(content_type("/dir.d/x", text), "text/html");
}

TEST(PageProtocol, ThePolicyHoldsSelfAndTheHashesOfTheScriptsServed) {
  const auto index = serve_page(test_page_assets(), "/");
  ASSERT_TRUE(index);
  const auto app = serve_page(test_page_assets(), "/assets/app.js");
  const auto client = serve_page(test_page_assets(), "/native/client.js");
  const auto limits = serve_page(test_page_assets(), "/native/limits.js");
  // The whole text is compared, so order counts too: script-src last, 'self' first in it, then the
  // hashes of app.js, client.js and limits.js.
  EXPECT_EQ(index->policy,
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc:; media-src 'self' blob:; script-src 'self' " +
                policy_hash(app->body) + " " + policy_hash(client->body) + " " +
                policy_hash(limits->body));
}

TEST(PageProtocol, AnAssetNeverDecodesPastItsRecordedSize) {
  const Asset* a = resolve_asset(test_page_assets(), "/assets/style.css");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(decode_asset(*a));
  // The same data with a size one too small, then one too large, then half the data with the right
  // size: neither cutting, padding nor a partial result is accepted.
  EXPECT_FALSE(decode_asset(Asset{a->key, a->brotli, a->size - 1}));
  EXPECT_FALSE(decode_asset(Asset{a->key, a->brotli, a->size + 1}));
  EXPECT_FALSE(decode_asset(Asset{a->key, a->brotli.subspan(0, a->brotli.size() / 2), a->size}));
}

TEST(Permissions, CaptureIsTheCameraAloneForTheOwnPageInMain) {
  struct Case {
    bool video, audio;
    const char* window;
    bool own;
    bool want;
  };
  // Only the first row is granted. The others add the microphone, ask for it alone, come from
  // another page or another window, or ask for nothing.
  const Case cases[] = {
      {true, false, "main", true, true},   {true, true, "main", true, false},
      {false, true, "main", true, false},  {true, false, "main", false, false},
      {true, false, "probe", true, false}, {false, false, "main", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture_allowed(c.video, c.audio, c.window, c.own), c.want)
        << c.video << c.audio << c.window << c.own;
}

}  // namespace
}  // namespace quindrel_desktop::protocol
