/*
 * Pins down how server URIs and server lines are read, written back, ordered and merged. A table
 * drives IceServer::from_uri through accepted and refused forms; the other tests build an
 * IceConfig from text or by single adds and compare entries by URI, by endpoint, by field or with
 * operator==. As operator== leaves the order value out, the tests that care about it look at the
 * field or at the position in the list.
 */
#include "native/ice/server_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace nq::ice {
namespace {

// Fields left out of a row take these defaults, so the short row for stun:host also checks for
// STUN, port 3478 and udp.
struct UriCase {
  const char* uri;
  bool ok;
  uint32_t kind = IceServer::kStun;
  const char* host = "host";
  uint16_t port = 3478;
  uint32_t transport = IceServer::kUdp;
};

TEST(IceServerTest, FromUriTable) {
  using S = IceServer;
  const UriCase cases[] = {
      {"stun:host", true},
      {"STUN:Host", true},
      {"stuns:host", true, S::kStun, "host", 5349, S::kTls},
      {"turns:host:443", true, S::kTurn, "host", 443, S::kTls},
      {"turns:host?transport=tcp", true, S::kTurn, "host", 5349, S::kTls},
      {"turns:host?transport=udp", false},
      {"turn:host?transport=tcp", true, S::kTurn, "host", 3478, S::kTcp},
      {"turn:host?transport=UDP", true, S::kTurn, "host", 3478, S::kUdp},
      {"turn:host?transport=tls", false},
      {"turn:host?transport", true, S::kTurn},
      {"turn:host?x=y", true, S::kTurn},
      {"turn:host?transport=tcp&transport=udp", true, S::kTurn, "host", 3478, S::kTcp},
      {"turn:[::1]:3478", true, S::kTurn, "::1"},
      {"turn:[::1]", true, S::kTurn, "::1"},
      {"turn:[::1]:", false},
      {"turn:[::1]x", false},
      {"turn:[::1", false},
      {"turn:[]", false},
      {"turn:::1", false},
      {"stun:host:", false},
      {"stun:host:0", false},
      {"stun:host:65536", false},
      {"stun:host:003478", false},
      {"stun:host:+80", false},
      {"stun:host:65535", true, S::kStun, "host", 65535},
      {"turn://host", false},
      {"turn:host/", false},
      {"turn:host#x", false},
      {"turn: host", false},
      {"turn:user@host", false},
      {"stun:[[]", false},
      {"stun:a]b", false},
      {"  turn:host \t", true, S::kTurn},
      {"stun:host?transport=tcp", true, S::kStun, "host", 3478, S::kTcp},
      {"http:host", false},
      {":host", false},
      {"host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    IceServer s;
    // The marker shows that a refused URI leaves the output alone; an accepted one must overwrite
    // it, as no row expects this host.
    s.host = "untouched";
    ASSERT_EQ(IceServer::from_uri(c.uri, s), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.host, "untouched");
      continue;
    }
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.transport, c.transport);
    EXPECT_TRUE(s.username.empty() && s.credential.empty());
  }
}

TEST(IceServerTest, ToUriWritesThePortAndTransportAndReadsBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"turn:h", "turn:h:3478?transport=udp"},
      {"stun:h", "stun:h:3478"},
      {"turns:h", "turns:h:5349?transport=tcp"},
      {"turn:h?transport=tcp", "turn:h:3478?transport=tcp"},
      {"turn:[2001:db8::1]:9", "turn:[2001:db8::1]:9?transport=udp"},
  };
  // The exact text guards the written form; reading it back guards against a loss between to_uri
  // and from_uri, such as the brackets of the IPv6 literal.
  for (const auto& [in, out] : cases) {
    IceServer s, back;
    ASSERT_TRUE(IceServer::from_uri(in, s)) << in;
    EXPECT_EQ(s.to_uri(), out);
    ASSERT_TRUE(IceServer::from_uri(s.to_uri(), back));
    EXPECT_EQ(back, s);
  }
}

TEST(IceConfigTest, ParseSkipsCommentsBlanksAndBadLinesAndSorts) {
  // The carriage return is trimmed as a blank, the line without a colon has no scheme and is
  // dropped, and the host A becomes lower case. STUN comes first because both entries are udp with
  // order 0.
  const auto c =
      IceConfig::parse("stun:a\r\n# comment\n\nno scheme here\nTURN:A:3478?transport=udp");
  ASSERT_EQ(c.servers.size(), 2u);
  EXPECT_EQ(c.servers[0].to_uri(), "stun:a:3478");
  EXPECT_EQ(c.servers[1].to_uri(), "turn:a:3478?transport=udp");
}

TEST(IceConfigTest, ParseExReadsCredentialsAndMergesRepeats) {
  // The second line has an empty user field, so u1 from the first line stays, while p2 replaces
  // p1.
  auto c = IceConfig::parse_ex("turn:h\tu1\tp1\nturn:h\t\tp2");
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].username, "u1");
  EXPECT_EQ(c.servers[0].credential, "p2");

  // The # cuts the first credential down to pa. The last line has a third tab, which stays inside
  // the credential.
  c = IceConfig::parse_ex("turn:h\tuser\tpa#ss\nturn:k\tonly-user\nturn:m\tu\tp\textra");
  ASSERT_EQ(c.servers.size(), 3u);
  EXPECT_EQ(c.servers[0].credential, "pa");
  EXPECT_EQ(c.servers[1].username, "only-user");
  EXPECT_EQ(c.servers[1].credential, "");
  EXPECT_EQ(c.servers[2].credential, "p\textra");
}

TEST(IceConfigTest, OrderPutsTransportBeforeKindThenHostAndPort) {
  // The entries share order 0, so transport decides first: STUN over tcp comes after TURN over
  // udp. Host is compared before port, which puts ab with port 3478 ahead of b with port 8.
  const auto c = IceConfig::parse(
      "turns:a\nstun:b?transport=tcp\nturn:b\nstun:b:9\nstun:b:8\nstun:ab\nturn:a?transport=tcp");
  std::vector<std::string> got;
  for (const auto& s : c.servers) got.push_back(s.to_uri());
  const std::vector<std::string> want = {"stun:ab:3478",
                                         "stun:b:8",
                                         "stun:b:9",
                                         "turn:b:3478?transport=udp",
                                         "stun:b:3478?transport=tcp",
                                         "turn:a:3478?transport=tcp",
                                         "turns:a:5349?transport=tcp"};
  EXPECT_EQ(got, want);

  IceConfig ordered;
  IceServer early;
  ASSERT_TRUE(IceServer::from_uri("turns:z", early));
  // Parsing leaves the order at 0, so the test sets it by hand. With -1 the TLS entry, last by
  // transport, moves ahead of the udp one.
  early.order = -1;
  ordered.add(IceConfig::parse("stun:a").servers[0]);
  ordered.add(early);
  EXPECT_EQ(ordered.servers[0].host, "z");
}

TEST(IceConfigTest, AddMergesAnEndpointKeepingNonEmptyCredentialsAndTheSmallerOrder) {
  IceConfig c;
  IceServer s;
  ASSERT_TRUE(IceServer::from_uri("turn:h", s));
  s.username = "u";
  s.credential = "p";
  s.order = 5;
  c.add(s);
  IceServer again = s;
  // The endpoint is unchanged, so add has to merge: the empty name leaves u in place, q replaces
  // p, and order 2 wins over 5.
  again.username = "";
  again.credential = "q";
  again.order = 2;
  c.add(again);
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].username, "u");
  EXPECT_EQ(c.servers[0].credential, "q");
  EXPECT_EQ(c.servers[0].order, 2);
}

// A fetched list is outside input: one text gives at most 1,000 server lines (blank and
// comment lines not counted), read at once, the same list as adding them one by one.
TEST(IceConfigTest, ALongTextIsCutAtTheLineBoundAndMergesAsSingleAdds) {
  std::string text, first;
  for (int i = 0; i < 8000; ++i) {
    // Every seventh line repeats an earlier host with a credential of its own.
    const int host = i % 7 == 6 ? i / 2 : i;
    std::string line = (i % 3 ? "turn:h" : "stun:h") + std::to_string(host) + "\tu\tp" +
                       std::to_string(i) + "\n";
    text += "# comment\n\n" + line;
    // The comment and blank lines in text do not count, so these 1,000 lines are the part of it
    // that parse_ex reads.
    if (i < 1000) first += line;
  }
  const IceConfig read = IceConfig::parse_ex(text);
  IceConfig one_by_one;
  for (const auto& s : IceConfig::parse_ex(first).servers) one_by_one.add(s);
  IceConfig expected;
  size_t start = 0;
  // Here each line is parsed on its own and added on its own, so no merging happens inside a parse
  // call. That makes this list the yardstick for the other two.
  while (start < first.size()) {
    const size_t end = first.find('\n', start);
    for (const auto& s : IceConfig::parse_ex(first.substr(start, end - start)).servers)
      expected.add(s);
    start = end + 1;
  }
  EXPECT_EQ(read.servers, expected.servers);
  EXPECT_EQ(one_by_one.servers, expected.servers);
  // Of the 1,000 lines, 142 name an earlier host number, so at least 858 entries remain; the upper
  // bound shows that some lines did merge.
  EXPECT_LT(read.servers.size(), 1000u);
  EXPECT_GT(read.servers.size(), 800u);
  EXPECT_TRUE(std::is_sorted(read.servers.begin(), read.servers.end(), server_before));
}

TEST(IceConfigTest, BootstrapIsThreeStunServersAndMergingKeepsThem) {
  const auto boot = IceConfig::bootstrap();
  ASSERT_EQ(boot.servers.size(), 3u);
  for (const auto& s : boot.servers) {
    EXPECT_EQ(s.kind, IceServer::kStun);
    EXPECT_EQ(s.transport, IceServer::kUdp);
  }
  EXPECT_EQ(IceConfig::merge_fetched("").servers, boot.servers);
  // A fetched copy of a built-in server merges into it.
  EXPECT_EQ(IceConfig::merge_fetched(boot.servers[1].to_uri()).servers, boot.servers);

  const auto merged = IceConfig::merge_fetched_ex("turn:relay.test\tu\tp");
  ASSERT_EQ(merged.servers.size(), 4u);
  // The four entries share order 0 and udp, so kind decides and the TURN entry sorts behind the
  // three STUN ones.
  EXPECT_EQ(merged.servers[3].username, "u");
  EXPECT_EQ(merged.coverage(), (std::array<bool, 4>{true, true, false, false}));
}

TEST(IceConfigTest, TurnCredentialsSerializeAndCoverage) {
  auto c = IceConfig::parse("stun:s\nturn:t\nturn:t?transport=tcp\nturns:t");
  c.set_turn_credentials("u", "p");
  for (const auto& s : c.servers) {
    EXPECT_EQ(s.username, s.kind == IceServer::kTurn ? "u" : "");
    EXPECT_EQ(s.credential, s.kind == IceServer::kTurn ? "p" : "");
  }
  EXPECT_EQ(c.coverage(), (std::array<bool, 4>{true, true, true, true}));
  const auto back = IceConfig::parse(c.serialize());
  ASSERT_EQ(back.servers.size(), c.servers.size());
  // The serialized text carries no credentials, so entries are compared by endpoint; operator==
  // would fail on the TURN ones.
  for (size_t i = 0; i < back.servers.size(); ++i)
    EXPECT_TRUE(back.servers[i].same_endpoint(c.servers[i]));
  EXPECT_EQ(IceConfig{}.serialize(), "");
}

}  // namespace
}  // namespace nq::ice
