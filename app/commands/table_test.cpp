/*
 * Pins the command table to fixed numbers, to the limits the page keeps in its own script, and to
 * the split between what is open and closed while locked; further cases cover how a call's body
 * and headers are read. The comparison with the page opens a file under NQ_SOURCE_DIR, so the
 * source tree must be present when the tests run.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/commands/incoming.h"

namespace quindrel_desktop::commands {
namespace {


TEST(Table, ListsEightySixDistinctNamesWithBoundsAboveTheirHandlers) {
  // The set drops repeats, so a duplicated name shows as fewer than 86 here while the table's own
  // size stays the same. Adding or removing a command means changing both counts.
  std::set<std::string_view> names;
  for (const CommandSpec& c : commands()) names.insert(c.name);
  EXPECT_EQ(commands().size(), 86u);
  EXPECT_EQ(names.size(), 86u);
  EXPECT_EQ(find_command("Me"), nullptr);
  ASSERT_NE(find_command("me"), nullptr);
  EXPECT_EQ(body_limit("chat_send_file"), 32 * kMiB);
  EXPECT_EQ(body_limit("ringtone_set"), 48 * kMiB);
  EXPECT_EQ(body_limit("chat_send_photo"), 128 * kMiB);
  EXPECT_EQ(body_limit("read_qr_image"), 128 * kMiB);
  // This bound equals kJsonBodyLimit, so the line would hold even with 0 in the row; the map
  // comparison in the next test tells the two apart.
  EXPECT_EQ(body_limit("identity_import"), 1 * kMiB);
  EXPECT_EQ(body_limit("backup_kind"), 1024 * kMiB);
  EXPECT_EQ(body_limit("backup_import"), 1024 * kMiB);
  EXPECT_EQ(body_limit("chat_send"), kJsonBodyLimit);
  EXPECT_EQ(body_limit("no_such_command"), kJsonBodyLimit);
}

// The page reads a picked file only within these limits before sending it: its list is
// the table's.
TEST(Table, ThePagesBodyLimitsAreTheTables) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/ui/src/native/limits.js");
  ASSERT_TRUE(in) << "the page's limits are missing";
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  std::map<std::string, uint64_t> page, table;
  // Matches one entry per line with exactly two spaces of indent and a trailing comma: "
  // chat_send_file: 32 * MiB," yields the name and 32, stored as 33554432. An entry laid out
  // differently is not collected, and the comparison below then fails.
  const std::regex entry(R"(\n  (\w+): (\d+) \* MiB,)");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), entry); it != std::sregex_iterator(); ++it)
    page[(*it)[1]] = std::stoull((*it)[2]) * kMiB;
  for (const CommandSpec& c : commands())
    if (c.raw_limit > 0) table[std::string(c.name)] = c.raw_limit;
  // Equality works both ways: a command missing from the page's list, an extra one there or a
  // differing number all fail.
  EXPECT_EQ(page, table);
  const std::regex json(R"(JSON_BODY_LIMIT = (\d+) \* MiB;)");
  std::smatch m;
  // Stops the test here on no match, because the next line reads the captured number.
  ASSERT_TRUE(std::regex_search(s, m, json));
  EXPECT_EQ(std::stoull(m[1]) * kMiB, kJsonBodyLimit);
}

TEST(Table, WhileLockedOnlyTheLockAndACallAreTaken) {
  for (std::string_view name : {"app_unlock", "app_lock", "call_answer", "call_hangup",
                                "video_attach", "settings_get"}) {
    EXPECT_TRUE(allowed_while_locked(name)) << name;
    // Checked separately because allowed_while_locked searches its own list, so a misspelt or
    // removed command could still be allowed there.
    EXPECT_NE(find_command(name), nullptr) << name;
  }
  // Samples from both sides of the line: call_dial starts a call and is refused, while answering
  // or hanging up is allowed; settings_set is refused although settings_get is open.
  for (std::string_view name : {"chat_heads", "chat_open", "chat_send", "contacts", "me",
                                "identity_export", "backup_export", "backup_code", "settings_set",
                                "chat_file_open", "chat_media", "call_dial", "call_log",
                                "take_opened_link", "diagnostics_report", "copy_secret"})
    EXPECT_FALSE(allowed_while_locked(name)) << name;
  for (const CommandSpec& c : commands())
    if (allowed_while_locked(c.name)) {
      // Zero means that no command open while locked has a raw body bound of its own.
      EXPECT_EQ(c.raw_limit, 0u) << c.name;
    }
}

struct Sent {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::expected<Incoming, Json> read(const Sent& s) {
  return read_call(RawCall{s.name, s.headers, std::vector<uint8_t>(s.body.begin(), s.body.end())});
}

TEST(Incoming, TellsJsonFromBytesByTheContentType) {
  auto j = read({"chat_send", {{"Content-Type", "text/plain;charset=UTF-8"}}, R"({"key":"k"})"});
  ASSERT_TRUE(j);
  EXPECT_EQ(std::get<Json>(j->body), Json({{"key", "k"}}));
  auto j2 = read({"chat_send", {{"content-type", "application/json"}}, "[1]"});
  ASSERT_TRUE(j2);
  EXPECT_TRUE(std::get<Json>(j2->body).is_array());
  auto none = read({"chat_heads", {}, ""});
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<Json>(none->body).is_null());
  auto bytes = read({"backup_kind", {{"content-type", "application/octet-stream"}}, "{}"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<Bytes>(bytes->body).size(), 2u);
  // Empty, but with a content type, which sets it apart from the untyped empty body of chat_heads
  // above.
  auto empty_bytes = read({"backup_kind", {{"content-type", "application/octet-stream"}}, ""});
  ASSERT_TRUE(empty_bytes);
  EXPECT_TRUE(std::holds_alternative<Bytes>(empty_bytes->body));
  EXPECT_EQ(read({"chat_send", {{"content-type", "text/plain"}}, "{"}).error(),
            Json(R"(command "chat_send": the JSON body is not JSON)"));
}

TEST(Incoming, RefusesWhatBreaksABound) {
  // The brackets are balanced, so both texts are valid JSON and differ only in depth: 65 is one
  // past the bound, 64 is on it.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string ok_deep = std::string(64, '[') + std::string(64, ']');
  const std::vector<std::pair<std::string, std::string>> json{{"content-type", "text/plain"}};
  EXPECT_EQ(read({"chat_send", json, deep}).error(),
            Json(R"(command "chat_send": the JSON body nests deeper than 64)"));
  EXPECT_TRUE(read({"chat_send", json, ok_deep}));
  EXPECT_EQ(read({"identity_import", {}, std::string(kMiB + 1, 'x')}).error(),
            Json(R"(command "identity_import": the body is over its limit of 1048576 bytes)"));
  EXPECT_TRUE(read({"identity_import", {}, std::string(kMiB, 'x')}));
  EXPECT_TRUE(read({"chat_send_photo", {}, std::string(2 * kMiB, 'x')}));
  EXPECT_EQ(read({"x", {{"X-Key", std::string(4097, 'k')}}, ""}).error(),
            Json(R"(command "x": the header "X-Key" is over 4096 bytes)"));
  EXPECT_TRUE(read({"x", {{"X-Key", std::string(4096, 'k')}}, ""}));
  // One pair over the bound, 65 in all; their values are a single byte, so only the count can be
  // at fault.
  std::vector<std::pair<std::string, std::string>> many(kMaxHeaders + 1, {"a", "b"});
  EXPECT_EQ(read({"x", many, ""}).error(), Json(R"(command "x": more than 64 headers)"));
}

}  // namespace
}  // namespace quindrel_desktop::commands
