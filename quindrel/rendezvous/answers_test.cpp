#include "quindrel/rendezvous/answers.h"

#include <gtest/gtest.h>

#include "quindrel/rendezvous/labels.h"

namespace quindrel::rendezvous {
namespace {

nlohmann::json j(std::string_view body) {
  auto r = read_json(body);
  EXPECT_TRUE(r) << body;
  return r ? *r : nlohmann::json();
}

TEST(Answers, BodiesBlankBadOversizedAndNotUtf8) {
  EXPECT_TRUE(j("").is_object());
  EXPECT_TRUE(j(" \r\n\t").is_object());
  EXPECT_EQ(read_json("<html>").error().kind, Failure::Unreadable);
  const std::string big(kMaxAnswerBytes + 1, ' ');
  auto r = read_json(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Unreadable);
  EXPECT_EQ(read_json(std::string(100000, '[')).error().kind, Failure::Unreadable);
  EXPECT_EQ(j("{\"platform\":\"a\xff"
              "b\"}")["platform"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Answers, DirectoryMembers) {
  auto d = read_directory(j(R"({"identity_key":"K","platform":"desktop","reachable":true,
      "dh_key":"D","dh_signature":"S","pq_key":"P"})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->identity_key, "K");
  EXPECT_TRUE(d->reachable);
  EXPECT_EQ(d->dh, (Card{"D", "S"}));
  EXPECT_FALSE(d->pq);  // key without signature
  for (auto body :
       {R"({"identity_key":"K","reachable":1})", R"({"identity_key":"K","reachable":"true"})"})
    EXPECT_FALSE(read_directory(j(body))->reachable) << body;
  for (auto body : {"", "[]", R"({"identity_key":""})", R"({"identity_key":5})"}) {
    auto bad = read_directory(j(body));
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().display(), "rendezvous answer unreadable: no identity_key");
  }
}

TEST(Answers, EnvelopesSkipBadElementsAndReadAges) {
  for (auto body : {"", "{}", R"({"offers":5})", "[1]"})
    EXPECT_TRUE(read_envelopes(j(body), "s").empty());
  auto e = read_envelopes(j(R"({"offers":[{"payload":"a","from":"f","id":"1","age_seconds":7},
      {"id":"2"},{"payload":""},{"payload":"b","age_seconds":-3},{"payload":"c","age_seconds":7.5},
      {"payload":"d","age_seconds":"7"},{"payload":"e","age_seconds":18446744073709551615}, 3]})"),
                          "https://s");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].payload, "a");
  EXPECT_EQ(e[0].from, "f");
  EXPECT_EQ(e[0].id, "1");
  EXPECT_EQ(e[0].server, "https://s");
  const int64_t ages[] = {7000, 0, 0, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e[i].age_ms, ages[i]) << i;
  EXPECT_GT(e[4].age_ms, 0);  // capped, not wrapped
}

TEST(Answers, IceEntries) {
  auto ice = read_ice(j(R"({"ice_servers":[{"urls":["turn:a",""],"username":"u","credential":"c"},
      {"urls":["",3]},{"urls":"stun:x"},7],"servers":["s1",2,"s2"],"realm":"r"})"));
  ASSERT_EQ(ice.entries.size(), 1u);
  EXPECT_EQ(ice.entries[0].urls, std::vector<std::string>{"turn:a"});
  EXPECT_EQ(ice.entries[0].username, "u");
  EXPECT_EQ(ice.servers, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(ice.realm, "r");
  EXPECT_TRUE(ice.username.empty());
  EXPECT_TRUE(read_ice(j("")).entries.empty());
}

TEST(Answers, ErrorTexts) {
  EXPECT_EQ(status_error(301).error().display(), "rendezvous returned 301");
  EXPECT_EQ(fail(Failure::Unreachable, "timed out").error().display(),
            "rendezvous unreachable: timed out");
  EXPECT_EQ(fail(Failure::Sign).error().display(), "the identity could not sign");
}

}  // namespace
}  // namespace quindrel::rendezvous
