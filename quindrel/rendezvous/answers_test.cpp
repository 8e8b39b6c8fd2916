/*
 * Feeds literal JSON bodies to the answer readers and checks the values, defaults and error texts
 * that come out. Most bodies pass through j, and so through read_json, before a tree reader sees
 * them. The last test runs read_offers and read_envelopes over the same bodies and requires equal
 * results, then tries the streaming reader's own bounds.
 */
#include "quindrel/rendezvous/answers.h"

#include <gtest/gtest.h>

#include "quindrel/rendezvous/labels.h"

namespace quindrel::rendezvous {
namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result; a body that fails to
// parse is reported and read on as null.
nlohmann::json j(std::string_view body) {
  auto r = read_json(body);
  EXPECT_TRUE(r) << body;
  return r ? *r : nlohmann::json();
}

TEST(Answers, BodiesBlankBadOversizedAndNotUtf8) {
  EXPECT_TRUE(j("").is_object());
  EXPECT_TRUE(j(" \r\n\t").is_object());
  EXPECT_EQ(read_json("<html>").error().kind, Failure::Unreadable);
  // All spaces, one byte too long: if the blank check came before the size check, this would be
  // read as {}.
  const std::string big(kMaxAnswerBytes + 1, ' ');
  auto r = read_json(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Unreadable);
  EXPECT_EQ(read_json(std::string(100000, '[')).error().kind, Failure::Unreadable);
  // The literal is split because a hex escape takes in all hex digits that follow, and b is one:
  // "\xffb" would be a single escape.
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
  // Values that other languages treat as true must not count as reachable.
  for (auto body :
       {R"({"identity_key":"K","reachable":1})", R"({"identity_key":"K","reachable":"true"})"})
    EXPECT_FALSE(read_directory(j(body))->reachable) << body;
  // A blank body, a non-object, an empty key and a key of the wrong type all end in the same
  // error.
  for (auto body : {"", "[]", R"({"identity_key":""})", R"({"identity_key":5})"}) {
    auto bad = read_directory(j(body));
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().display(), "rendezvous answer unreadable: no identity_key");
  }
}

TEST(Answers, EnvelopesSkipBadElementsAndReadAges) {
  for (auto body : {"", "{}", R"({"offers":5})", "[1]"})
    EXPECT_TRUE(read_envelopes(j(body), "s").empty());
  // Of the eight elements five survive; the one without a payload, the one with an empty payload
  // and the bare 3 are dropped.
  auto e = read_envelopes(j(R"({"offers":[{"payload":"a","from":"f","id":"1","age_seconds":7},
      {"id":"2"},{"payload":""},{"payload":"b","age_seconds":-3},{"payload":"c","age_seconds":7.5},
      {"payload":"d","age_seconds":"7"},{"payload":"e","age_seconds":18446744073709551615}, 3]})"),
                          "https://s");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].payload, "a");
  EXPECT_EQ(e[0].from, "f");
  EXPECT_EQ(e[0].id, "1");
  EXPECT_EQ(e[0].server, "https://s");
  // 7 s becomes 7000 ms; the negative, fractional and string ages of b, c and d all give 0.
  const int64_t ages[] = {7000, 0, 0, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e[i].age_ms, ages[i]) << i;
  EXPECT_GT(e[4].age_ms, 0);  // capped, not wrapped
}

TEST(Answers, IceEntries) {
  auto ice = read_ice(j(R"({"ice_servers":[{"urls":["turn:a",""],"username":"u","credential":"c"},
      {"urls":["",3]},{"urls":"stun:x"},7],"servers":["s1",2,"s2"],"realm":"r"})"));
  ASSERT_EQ(ice.entries.size(), 1u);
  // The empty URL is dropped while its entry stays, and the other three elements leave no entry at
  // all.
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

namespace quindrel::rendezvous {
namespace {

// The offers reader gives what the tree reader gives, without the tree and over larger bodies.
TEST(Answers, OffersReadStraightFromTheBodyAsFromTheTree) {
  // The later bodies aim at the streaming reader's state: "offers" below another key, an array and
  // an object nested where an offer or field could be, and repeated keys whose last value has
  // another type. In the body with "payload":"a","payload":5 neither reader may return an offer.
  const char* bodies[] = {
      "", " ", "{}", "[1]", "5", R"({"offers":5})", R"({"offers":{"payload":"a"}})",
      R"({"offers":[{"payload":"a","from":"f","id":"1","age_seconds":7},
      {"id":"2"},{"payload":""},{"payload":"b","age_seconds":-3},{"payload":"c","age_seconds":7.5},
      {"payload":"d","age_seconds":"7"},{"payload":"e","age_seconds":18446744073709551615}, 3]})",
      R"({"x":{"offers":[{"payload":"no"}]},"offers":[[{"payload":"no"}],{"payload":"p",
      "n":{"payload":"no","id":"no"},"id":"i"}]})",
      R"({"offers":[{"payload":"a","payload":5,"id":"1","id":"2","age_seconds":3,"age_seconds":1.5}]})",
      R"({"offers":[{"payload":"a"}],"offers":[{"payload":"b"}]})",
      R"({"offers":[{"payload":"a"}],"offers":null})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto direct = read_offers(body, "https://s");
    ASSERT_TRUE(direct);
    const auto tree = read_envelopes(j(body), "https://s");
    // The loop below indexes both lists, so a difference in size has to stop the test here.
    ASSERT_EQ(direct->size(), tree.size());
    for (size_t i = 0; i < tree.size(); ++i) {
      EXPECT_EQ((*direct)[i].payload, tree[i].payload);
      EXPECT_EQ((*direct)[i].from, tree[i].from);
      EXPECT_EQ((*direct)[i].id, tree[i].id);
      EXPECT_EQ((*direct)[i].age_ms, tree[i].age_ms);
      EXPECT_EQ((*direct)[i].server, "https://s");
    }
  }
  // Unfinished JSON reaches the parser and fails there, while the brackets on the next line are
  // too deep to get that far.
  EXPECT_EQ(read_offers("[1,2", "s").error().kind, Failure::Unreadable);
  EXPECT_EQ(read_offers(std::string(100000, '['), "s").error().kind, Failure::Unreadable);

  // Over the tree's bound: a backlog of 1.5 MiB reads whole; one offer over its own bound is
  // skipped, the count stops at its bound, and the whole body has a bound of its own.
  auto offers_of = [](size_t n, size_t payload) {
    // Builds n offers with ids counting from 0, each with a payload of the given length.
    std::string body = R"({"offers":[)";
    for (size_t i = 0; i < n; ++i)
      body += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"(","payload":")" +
              std::string(payload, 'p') + "\"}";
    return body + "]}";
  };
  // 400 payloads of 4000 bytes make 1600000 bytes, a little over 1.5 MiB with their ids.
  EXPECT_EQ(read_offers(offers_of(400, 4000), "s")->size(), 400u);
  auto one_big = offers_of(1, kMaxOfferBytes + 1);
  // The body ends in "]}", so two from the end is just behind the big offer and still inside the
  // array. The small offer shows that skipping one does not stop the reading.
  one_big.insert(one_big.size() - 2, R"(,{"payload":"small"})");
  auto skipped = read_offers(one_big, "s");
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ((*skipped)[0].payload, "small");
  // Five offers too many are left out without making the answer an error.
  EXPECT_EQ(read_offers(offers_of(kMaxOffers + 5, 1), "s")->size(), kMaxOffers);
  // Blank again, so only a size check made before the blank check gives an error instead of an
  // empty list.
  EXPECT_EQ(read_offers(std::string(kMaxOffersAnswerBytes + 1, ' '), "s").error().kind,
            Failure::Unreadable);
}

}  // namespace
}  // namespace quindrel::rendezvous
