/*
 * Runs read_call on small literal calls and checks either the alternative held by the body or the
 * exact rejection text. Each case goes through read, which takes the body limit from limit_of, so
 * the tests need no dispatcher.
 */
#include "app/commands/incoming.h"

#include <gtest/gtest.h>

namespace quindrel_desktop::commands {
namespace {

// The body is a string here so that cases can be written as literals; read copies it into the byte
// vector RawCall wants.
struct Sent {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The bounds of the rows the program gives these names.
uint64_t limit_of(std::string_view name) {
  if (name == "identity_import") return 1 * kMiB;
  if (name == "chat_send_photo") return 128 * kMiB;
  if (name == "backup_kind") return 1024 * kMiB;
  // Names without a row, such as "chat_send" and "x", get the JSON bound.
  return kJsonBodyLimit;
}

std::expected<Incoming, Json> read(const Sent& s) {
  return read_call(RawCall{s.name, s.headers, std::vector<uint8_t>(s.body.begin(), s.body.end())},
                   limit_of(s.name));
}

TEST(Incoming, TellsJsonFromBytesByTheContentType) {
  auto j = read({"chat_send", {{"Content-Type", "text/plain;charset=UTF-8"}}, R"({"key":"k"})"});
  ASSERT_TRUE(j);
  EXPECT_EQ(std::get<Json>(j->body), Json({{"key", "k"}}));
  auto j2 = read({"chat_send", {{"content-type", "application/json"}}, "[1]"});
  ASSERT_TRUE(j2);
  EXPECT_TRUE(std::get<Json>(j2->body).is_array());
  // No type and no bytes: null, not an empty byte vector.
  auto none = read({"chat_heads", {}, ""});
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<Json>(none->body).is_null());
  auto bytes = read({"backup_kind", {{"content-type", "application/octet-stream"}}, "{}"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<Bytes>(bytes->body).size(), 2u);
  // The same empty body with a content type stays bytes, since the null case needs the header to
  // be absent.
  auto empty_bytes = read({"backup_kind", {{"content-type", "application/octet-stream"}}, ""});
  ASSERT_TRUE(empty_bytes);
  EXPECT_TRUE(std::holds_alternative<Bytes>(empty_bytes->body));
  EXPECT_EQ(read({"chat_send", {{"content-type", "text/plain"}}, "{"}).error(),
            Json(R"(command "chat_send": the JSON body is not JSON)"));
}

TEST(Incoming, RefusesWhatBreaksABound) {
  // 65 nested arrays are one over kJsonDepthLimit; the 64 of ok_deep sit exactly on it and pass.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string ok_deep = std::string(64, '[') + std::string(64, ']');
  const std::vector<std::pair<std::string, std::string>> json{{"content-type", "text/plain"}};
  EXPECT_EQ(read({"chat_send", json, deep}).error(),
            Json(R"(command "chat_send": the JSON body nests deeper than 64)"));
  EXPECT_TRUE(read({"chat_send", json, ok_deep}));
  EXPECT_EQ(read({"identity_import", {}, std::string(kMiB + 1, 'x')}).error(),
            Json(R"(command "identity_import": the body is over its limit of 1048576 bytes)"));
  EXPECT_TRUE(read({"identity_import", {}, std::string(kMiB, 'x')}));
  // Twice the JSON bound, yet accepted: without a content type only the command's own 128 MiB
  // counts.
  EXPECT_TRUE(read({"chat_send_photo", {}, std::string(2 * kMiB, 'x')}));
  EXPECT_EQ(read({"x", {{"X-Key", std::string(4097, 'k')}}, ""}).error(),
            Json(R"(command "x": the header "X-Key" is over 4096 bytes)"));
  EXPECT_TRUE(read({"x", {{"X-Key", std::string(4096, 'k')}}, ""}));
  // 65 copies of one header: the bound counts pairs, not distinct names.
  std::vector<std::pair<std::string, std::string>> many(kMaxHeaders + 1, {"a", "b"});
  EXPECT_EQ(read({"x", many, ""}).error(), Json(R"(command "x": more than 64 headers)"));
}

}  // namespace
}  // namespace quindrel_desktop::commands
