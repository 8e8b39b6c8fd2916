/*
 * Exercises the address layer through its public calls: the start-up reference count, conversion
 * between text, Endpoint and AddressBytes, name resolution and the route probe. Many checks begin
 * with literal(), which turns numeric text into an Endpoint, and push the result through
 * to_address, from_address or same_as. The start-up count belongs to the whole process, so those
 * tests measure from the value they find instead of assuming zero. The route test opens a real UDP
 * socket, and the resolver tests put localhost to the system's own resolver.
 */
#include "native/net/address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "native/api/nq.h"
#include "native/net/socket.h"

namespace nq::net {
namespace {

// A refused literal is recorded as a non-fatal failure naming the host, and the test goes on with
// whatever from_literal left in e.
Endpoint literal(const char* host, uint16_t port) {
  Endpoint e;
  EXPECT_TRUE(Endpoint::from_literal(host, port, e)) << host;
  return e;
}

TEST(Startup, CountsReferencesAndPairsThem) {
  const int base = startup_count();
  std::string err;
  ASSERT_TRUE(startup(err));
  ASSERT_TRUE(startup(err));
  EXPECT_EQ(startup_count(), base + 2);
  shutdown();
  EXPECT_EQ(startup_count(), base + 1);
  shutdown();
  EXPECT_EQ(startup_count(), base);
  // Only tried when nobody held a reference at the start; otherwise the extra shutdown() would
  // take away a reference that belongs to someone else in the process.
  if (base == 0) {
    shutdown();  // with nothing held this must not go negative
    EXPECT_EQ(startup_count(), 0);
  }
}

TEST(Startup, EnsureNetworkPinsOneReferenceOnce) {
  const int base = startup_count();
  ASSERT_TRUE(ensure_network());
  const int pinned = startup_count();
  // The first call in the process raises the count by 1 and a later one by 0, so both results are
  // accepted, whichever test ran earlier.
  EXPECT_LE(pinned, base + 1);
  EXPECT_TRUE(ensure_network());
  EXPECT_EQ(startup_count(), pinned);
}

TEST(Endpoint, LiteralsPrintAndConvert) {
  struct Case {
    const char* host;
    const char* text;
    uint8_t family;
    const char* rebuilt;  // text of the Endpoint built back from the AddressBytes
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:4242", 4, "127.0.0.1:4242"},
      {"::1", "[::1]:4242", 6, "[::1]:4242"},
      {"2001:db8::5", "[2001:db8::5]:4242", 6, "[2001:db8::5]:4242"},
      // IPv4-mapped IPv6 comes out of to_address as family 4
      {"::ffff:192.0.2.7", "[::ffff:192.0.2.7]:4242", 4, "192.0.2.7:4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Endpoint e = literal(c.host, 4242);
    EXPECT_EQ(e.to_string(), c.text);
    AddressBytes a;
    ASSERT_TRUE(e.to_address(a));
    EXPECT_EQ(a.family, c.family);
    EXPECT_EQ(a.port, 4242);
    Endpoint back;
    ASSERT_TRUE(Endpoint::from_address(a, back));
    EXPECT_EQ(back.to_string(), c.rebuilt);
    EXPECT_EQ(back.len, c.family == 4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(a.to_string(), c.rebuilt);
  }
  // In the mapped form the IPv4 bytes are the last four of sixteen; to_address has to move them to
  // the front, where a family 4 value keeps them.
  AddressBytes mapped;
  ASSERT_TRUE(literal("::ffff:192.0.2.7", 9).to_address(mapped));
  const uint8_t v4[4] = {192, 0, 2, 7};
  EXPECT_EQ(std::memcmp(mapped.bytes.data(), v4, 4), 0);
  EXPECT_EQ(mapped.to_string(), "192.0.2.7:9");
}

TEST(Endpoint, FromLiteralRefusesNamesAndEmptyText) {
  for (const char* host : {"", "localhost", "no-such-host.invalid", "127.0.0.1:80", "[::1]"}) {
    Endpoint e;
    // Makes e look set beforehand, so the check below shows that a refusal clears the output
    // instead of leaving it untouched.
    e.len = 16;
    EXPECT_FALSE(Endpoint::from_literal(host, 80, e)) << host;
    EXPECT_FALSE(e.is_set()) << host;
  }
}

TEST(Endpoint, SameAsComparesFamilyPortAndBytesWithoutMapping) {
  const Endpoint v4 = literal("192.0.2.7", 9);
  EXPECT_TRUE(v4.same_as(literal("192.0.2.7", 9)));
  EXPECT_FALSE(v4.same_as(literal("192.0.2.7", 10)));
  EXPECT_FALSE(v4.same_as(literal("192.0.2.8", 9)));
  EXPECT_FALSE(v4.same_as(literal("::ffff:192.0.2.7", 9)));
  EXPECT_FALSE(literal("::1", 9).same_as(literal("::2", 9)));
  // Unlike two unset AddressBytes, which compare equal, two unset endpoints are not the same.
  EXPECT_FALSE(Endpoint{}.same_as(Endpoint{}));
  Endpoint short_v4 = v4;
  short_v4.len = 8;  // set, but too short for its family
  EXPECT_FALSE(short_v4.same_as(v4));
}

TEST(Endpoint, OutOfRangeLengthCountsAsUnset) {
  // 0 lies just below the accepted range and 129 just above the 128 bytes of sockaddr_storage.
  for (uint32_t len : {0u, 129u, 100000u}) {
    Endpoint e = literal("127.0.0.1", 80);
    e.len = len;
    EXPECT_EQ(e.to_string(), "<unset>");
    AddressBytes a;
    // Preset so that the 0 seen afterwards can only come from to_address resetting its output on
    // failure.
    a.family = 4;
    EXPECT_FALSE(e.to_address(a));
    EXPECT_EQ(a.family, 0);
    Endpoint out;
    EXPECT_FALSE(local_address_toward(e, out));
  }
}

TEST(AddressBytes, EqualityAndText) {
  EXPECT_TRUE(AddressBytes{} == AddressBytes{});
  EXPECT_EQ(AddressBytes{}.to_string(), "<unset>");
  AddressBytes a{4, 80, {10, 0, 0, 1}};
  AddressBytes b = a;
  b.bytes[15] = 1;  // beyond the four bytes an IPv4 value uses
  EXPECT_TRUE(a == b);
  b.port = 81;
  EXPECT_FALSE(a == b);
  // Family 6 compares all sixteen bytes, so the change at index 15 that family 4 ignored makes
  // these two differ.
  AddressBytes c{6, 80, {0x20, 0x01}};
  AddressBytes d = c;
  d.bytes[15] = 1;
  EXPECT_FALSE(c == d);
  EXPECT_EQ(a.to_string(), "10.0.0.1:80");
  EXPECT_EQ((AddressBytes{5, 80, {}}).to_string(), "<unset>");
  Endpoint e;
  EXPECT_FALSE(Endpoint::from_address(AddressBytes{5, 80, {}}, e));
}

TEST(Resolve, LoopbackNamesAndNumericForms) {
  struct Case {
    const char* host;
    const char* text;
  } cases[] = {{"localhost", "127.0.0.1:53"}, {"127.0.0.1", "127.0.0.1:53"}, {"::1", "[::1]:53"}};
  for (const auto& c : cases) {
    Endpoint e;
    std::string err;
    ASSERT_TRUE(Endpoint::resolve(c.host, 53, e, err)) << c.host << ": " << err;
    EXPECT_EQ(e.to_string(), c.text);
    std::vector<Endpoint> all;
    ASSERT_TRUE(Endpoint::resolve_all(c.host, 53, all, err)) << err;
    ASSERT_EQ(all.size(), 1u) << c.host;
    EXPECT_TRUE(all[0].same_as(e));
  }
}

TEST(Resolve, UnknownNameFailsWithItsSentence) {
  // The endpoint here and the vector below start out filled, so the checks after each failure show
  // that it empties them.
  Endpoint e = literal("127.0.0.1", 1);
  std::string err;
  EXPECT_FALSE(Endpoint::resolve("no-such-host.invalid", 3478, e, err));
  EXPECT_EQ(err, "cannot resolve 'no-such-host.invalid:3478'");
  EXPECT_FALSE(e.is_set());
  std::vector<Endpoint> all(2);
  err.clear();
  EXPECT_FALSE(Endpoint::resolve_all("no-such-host.invalid", 3478, all, err));
  EXPECT_EQ(err, "cannot resolve 'no-such-host.invalid:3478'");
  EXPECT_TRUE(all.empty());
}

TEST(LocalAddressToward, FindsTheRouteWithoutSendingAnything) {
  UdpSocket target;
  std::string err;
  ASSERT_TRUE(target.open(0, err)) << err;
  for (const char* host : {"127.0.0.1", "::1"}) {
    Endpoint out;
    ASSERT_TRUE(local_address_toward(literal(host, target.local_port()), out)) << host;
    AddressBytes a;
    ASSERT_TRUE(out.to_address(a));
    // rfind with position 0 can match only at the start, which makes this a prefix test; the port
    // is merely required to be non-zero.
    EXPECT_EQ(a.to_string().rfind(host[0] == ':' ? "[::1]:" : "127.0.0.1:", 0), 0u);
    EXPECT_NE(a.port, 0);
  }
  uint8_t buf[16];
  Endpoint from;
  // Both probes pointed at this socket's port, so a datagram sent by either would be waiting here;
  // 0 means that 50 ms passed without one.
  EXPECT_EQ(target.recv_from(buf, sizeof(buf), from, 50), 0);
  Endpoint out;
  EXPECT_FALSE(local_address_toward(Endpoint{}, out));
}

TEST(FlatNetwork, OnlyTheNullNetworkIsAccepted) {
  // Its address serves as an arbitrary non-null handle; refusing it must also leave g_lan_network
  // at 0.
  int dummy = 0;
  EXPECT_EQ(nq_lan_set_network(nullptr), NQ_OK);
  EXPECT_EQ(nq_lan_set_network(&dummy), NQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(g_lan_network.load(), 0u);
}

}  // namespace
}  // namespace nq::net
