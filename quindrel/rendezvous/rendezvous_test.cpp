// The pieces of the wire format that need no server: statements, hours, form encoding,
// body order, the gap between waits.
#include "quindrel/rendezvous/rendezvous.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "quindrel/rendezvous/labels.h"
#include "tests/support/fake_clock.h"

namespace quindrel::rendezvous {
namespace {

TEST(RendezvousWire, StatementsUseTheLowerCaseLinkAndTheHour) {
  EXPECT_EQ(hour_of(0), 0);
  EXPECT_EQ(hour_of(-1), 0);  // before the epoch
  EXPECT_EQ(hour_of(3'599'999), 0);
  EXPECT_EQ(hour_of(3'600'000), 1);
  EXPECT_EQ(hour_of(1'700'000'000'000), 472'222);
  EXPECT_EQ(register_statement("nq://ABC7", 472'222),
            std::string(kRegisterLabel) + "nq://abc7::472222");
  EXPECT_EQ(collect_statement("nq://ABC7", 5), std::string(kCollectLabel) + "nq://abc7:5");
}

TEST(RendezvousWire, QueryValuesAreFormEncoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"aZ09-._*", "aZ09-._*"}, {"a+b/c=", "a%2Bb%2Fc%3D"}, {"nq://X", "nq%3A%2F%2FX"},
      {"a b", "a+b"},           {"\xC3\xA9~", "%C3%A9%7E"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_encode(in), out) << in;
}

TEST(RendezvousWire, BodiesAreCompactAndSortedWhateverTheInsertionOrder) {
  nlohmann::json j = nlohmann::json::object();
  j["to"] = "b";
  j["quiet"] = false;
  j["from"] = "a";
  j["Z"] = "upper sorts first";
  j["payload"] = "bad \xFF byte";
  EXPECT_EQ(compact(j), R"({"Z":"upper sorts first","from":"a","payload":"bad )"
                        "\xEF\xBF\xBD"
                        R"( byte","quiet":false,"to":"b"})");
}

TEST(RendezvousWire, OfferBodiesAreTheCompactFormOfTheirMembers) {
  struct Case {
    std::string payload;
    bool quiet;
    std::optional<std::string> push;
  };
  const Case cases[] = {
      {"AAEC+/9z==", true, std::nullopt},
      {"AAEC+/9z==", false, "tok en"},
      {"", false, std::nullopt},
      {"say \"hi\" \\ now", true, std::nullopt},  // escapes
      {"tab\there\nnl\x01\x7F", false, std::nullopt},
      {"\xC3\xA9t\xC3\xA9", true, "\xE2\x82\xAC"},  // UTF-8 beyond ASCII
      {"bad \xFF byte", true, std::nullopt},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Each byte that needs an escape, or is not ASCII, at every place of a text longer than
  // the eight bytes the plain test takes at a time, and the bytes around the printable range.
  for (const char odd : {'\x00', '\x1F', '"', '\\', '\x7F', '\x80', '\xFF', ' ', '~'})
    for (size_t at = 0; at < 19; ++at) {
      std::string payload = "QUJDREVGR0hJSktMTU5P";
      payload[at] = odd;
      all.push_back({payload, true, std::nullopt});
    }
  for (const Case& c : all) {
    nlohmann::json j = nlohmann::json::object();
    j["from"] = "nq://ABC";
    j["kind"] = "chat";
    j["payload"] = c.payload;
    if (c.push) j["push"] = *c.push;
    j["quiet"] = c.quiet;
    j["to"] = "nq://xyz";
    EXPECT_EQ(offer_body("nq://xyz", "nq://ABC", c.payload, c.quiet, "chat", c.push), compact(j))
        << c.payload;
  }
}

TEST(RendezvousWire, WaitsStartAtLeastTheGapApartOnTheInjectedClock) {
  nq::testing::FakeClock clock;
  WaitGap gap(clock);
  EXPECT_EQ(gap.pause(), Milliseconds(0));  // the first wait starts at once
  gap.started();
  EXPECT_EQ(gap.pause(), Milliseconds(250));
  clock.advance(Milliseconds(100));
  EXPECT_EQ(gap.pause(), Milliseconds(150));
  clock.advance(std::chrono::microseconds(149'500));
  EXPECT_EQ(gap.pause(), Milliseconds(1));  // rounded up: never early
  clock.advance(Milliseconds(1));
  EXPECT_EQ(gap.pause(), Milliseconds(0));
  // A wait that took long leaves no pause at all.
  gap.started();
  clock.advance(std::chrono::seconds(35));
  EXPECT_EQ(gap.pause(), Milliseconds(0));
}

TEST(RendezvousWire, UrlsLoseTrailingSlashesAndBadProxiesRefuseTheBuild) {
  auto rv = Rendezvous::make("https://rv.test//");
  ASSERT_TRUE(rv);
  EXPECT_EQ((*rv)->base(), "https://rv.test");
  EXPECT_EQ((*rv)->url("lookup"), "https://rv.test/rtc/lookup");

  ProxySettings no_host;
  no_host.port = 1080;
  auto refused = Rendezvous::make("https://rv.test", std::nullopt, no_host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::Unreachable);
  EXPECT_TRUE(refused.error().display().starts_with("rendezvous unreachable: "));
}

}  // namespace
}  // namespace quindrel::rendezvous
