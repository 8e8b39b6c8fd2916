// The flat ICE functions: defaults, states and argument checks, gathering with only the
// built-in servers, and two handles in two namespaces joined by a veth pair connecting
// over host candidates of different networks (and failing when nothing routes back), and
// two networks that meet only at a coturn host, where only the relay carries the path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "native/api/ice_handle.h"
#include "native/api/nq.h"
#include "tests/fixtures/net_namespaces.h"
#include "tests/fixtures/turn_servers.h"

namespace {

using nq::testing::Inside;
using nq::testing::TwoNetworks;

// Owns one handle for the length of a test. It must not be copied, since each copy would free h,
// and a test that frees h itself has to set it to null. The constructor uses EXPECT because fatal
// assertions cannot be used in constructors, so tests check h where it matters.
struct IceHandle {
  nq_ice* h = nullptr;
  IceHandle() { EXPECT_EQ(nq_ice_new(&h), 0); }
  ~IceHandle() { nq_ice_free(h); }
};

// Serves the getters that share this signature. An error comes back as an empty string, so a
// caller cannot tell it from empty text.
std::string ice_text_of(nq_ice* h, int32_t (*fn)(const nq_ice*, char*, int32_t)) {
  char buf[512];
  const int32_t n = fn(h, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string candidate(nq_ice* h, int32_t i) {
  char buf[512];
  const int32_t n = nq_ice_candidate_at(h, i, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Plays the part of the signalling channel: each side receives the other's credentials and then
// its candidates. Both must have gathered before, since the candidates are read from the lists as
// they stand now. A failed ASSERT leaves only this function, not the calling test.
void introduce(nq_ice* a, nq_ice* b) {
  for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
    ASSERT_EQ(nq_ice_set_remote_credentials(x, ice_text_of(y, nq_ice_local_ufrag).c_str(),
                                            ice_text_of(y, nq_ice_local_password).c_str()),
              0);
    for (int32_t i = 0; i < nq_ice_candidate_count(y); ++i)
      ASSERT_EQ(nq_ice_add_remote_candidate(x, candidate(y, i).c_str()), 0);
  }
}

TEST(IceApiTest, NewHandleDefaultsAndArgumentChecks) {
  IceHandle ice;
  nq_ice* h = ice.h;
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->config.servers.servers, nq::ice::IceConfig::bootstrap().servers);
  EXPECT_EQ(h->config.gather_timeout_ms, 4000);
  EXPECT_EQ(h->config.proxy.kind, nq::net::ProxyKind::None);
  EXPECT_FALSE(h->config.controlling);
  EXPECT_EQ(nq_ice_candidate_count(h), 0);
  EXPECT_EQ(nq_ice_connected(h), 0);
  char buf[32];
  // 13 is the length of "not connected" without its terminator.
  EXPECT_EQ(nq_ice_selected(h, buf, sizeof buf), 13);
  EXPECT_STREQ(buf, "not connected");
  EXPECT_EQ(nq_ice_relay_rtt_ms(h), -1);
  // Checking before gathering is an error of state, not a plain 0 for "no path yet".
  EXPECT_EQ(nq_ice_check(h, 0), NQ_ERR_STATE);

  EXPECT_EQ(nq_ice_new(nullptr), NQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nq_ice_check(nullptr, 0), NQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nq_ice_gather(nullptr, 0), NQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nq_ice_candidate_count(nullptr), -1);
  EXPECT_EQ(nq_ice_connected(nullptr), 0);
  EXPECT_EQ(nq_ice_relay_rtt_ms(nullptr), -1);
  EXPECT_EQ(nq_ice_selected(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(nq_ice_set_turn_credentials(h, "u", nullptr), NQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nq_ice_set_remote_credentials(h, nullptr, "p"), NQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nq_ice_add_remote_candidate(h, nullptr), NQ_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nq_ice_candidate_at(h, -1, buf, sizeof buf), NQ_ERR_INVALID_ARGUMENT);
  nq_ice_free(nullptr);

  // Proxy settings.
  struct ProxyCase {
    int32_t kind;
    const char* host;
    int32_t port;
    int32_t rc;
  };
  // 65536 has low 16 bits of 0 and is refused, while 65536 + 1080 keeps 1080 and passes. Kind 0
  // succeeds although its host is null and its port negative. The last case must stay last,
  // because the checks after the loop read the config it leaves behind.
  for (const auto& c :
       {ProxyCase{1, "proxy.test", 65536, -1}, ProxyCase{1, "", 8080, -1},
        ProxyCase{2, nullptr, 1080, -1}, ProxyCase{3, "proxy.test", 80, -1},
        ProxyCase{0, nullptr, -5, 0}, ProxyCase{2, "proxy.test", 65536 + 1080, 0}}) {
    EXPECT_EQ(nq_ice_set_proxy(h, c.kind, c.host, c.port, nullptr, nullptr), c.rc) << c.kind;
  }
  EXPECT_EQ(h->config.proxy.port, 1080);
  EXPECT_EQ(h->config.proxy.user, "");

  // Server lines: empty keeps the list, text is merged into the built-in one.
  EXPECT_EQ(nq_ice_set_servers(h, ""), 0);
  EXPECT_EQ(nq_ice_set_servers(h, nullptr), 0);
  EXPECT_EQ(h->config.servers.servers.size(), 3u);
  // The first line adds one server to the three built-in ones, and the second is dropped without
  // failing the call.
  EXPECT_EQ(nq_ice_set_servers(h, "turn:relay.test\nnot a server"), 0);
  EXPECT_EQ(h->config.servers.servers.size(), 4u);
  EXPECT_EQ(nq_ice_set_servers_ex(h, "turn:relay.test\tu\tp"), 0);
  // Still four, because this call merged into the built-in list again and not into the result of
  // the previous call. Index 3 is the entry after the built-in ones.
  ASSERT_EQ(h->config.servers.servers.size(), 4u);
  EXPECT_EQ(h->config.servers.servers[3].credential, "p");

  // Remote candidates before gathering: a host name is refused, a repeat adds nothing.
  EXPECT_EQ(nq_ice_add_remote_candidate(h, "1 1 UDP 5 relay.test 9 typ host"), -1);
  EXPECT_EQ(nq_ice_add_remote_candidate(h, "1 1 UDP 5 192.0.2.1 9 typ host"), 0);
  EXPECT_EQ(nq_ice_add_remote_candidate(h, "1 1 UDP 5 192.0.2.1 9 typ host"), 0);
  EXPECT_EQ(h->agent->remote_candidates().size(), 1u);
}

TEST(IceApiTest, GatherWithTheBuiltInServersEndsInItsBudgetWithTheHostCandidateAlone) {
  TwoNetworks nets(false);
  // Stays in force until the test ends, so gathering happens in network a.
  Inside in(nets.a);
  IceHandle ice;
  nq_ice* h = ice.h;
  std::vector<std::string> lines;
  // A lambda without captures converts to the plain C callback type, so the vector has to travel
  // through the user pointer. push_back makes a string of its own from the line, whose text is
  // valid only during the call.
  ASSERT_EQ(nq_ice_set_candidate_callback(
                h,
                [](void* user, const char* line) {
                  static_cast<std::vector<std::string>*>(user)->push_back(line);
                },
                &lines),
            0);
  const auto start = std::chrono::steady_clock::now();
  // 0 keeps the default budget of 4000 ms, the same figure the elapsed time is compared with.
  ASSERT_EQ(nq_ice_gather(h, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  ASSERT_EQ(nq_ice_candidate_count(h), 1);
  // The callback must have seen exactly what the list holds: one candidate, with the same text.
  EXPECT_EQ(lines, std::vector<std::string>{candidate(h, 0)});
  EXPECT_NE(candidate(h, 0).find(" 192.0.2.10 "), std::string::npos);
  EXPECT_NE(candidate(h, 0).find(" typ host"), std::string::npos);
  // The index is refused before the buffer is used, so a null buffer does no harm here.
  EXPECT_EQ(nq_ice_candidate_at(h, 1, nullptr, 0), -1);
  // There is room for the terminator alone. The call still returns the full length, from which a
  // caller can size a larger buffer, and leaves an empty, terminated string.
  char one[1] = {'x'};
  EXPECT_EQ(nq_ice_candidate_at(h, 0, one, 1), static_cast<int32_t>(candidate(h, 0).size()));
  EXPECT_EQ(one[0], '\0');
  // 4 and 22 characters are the shortest user fragment and password the ICE standard allows.
  EXPECT_GE(ice_text_of(h, nq_ice_local_ufrag).size(), 4u);
  EXPECT_GE(ice_text_of(h, nq_ice_local_password).size(), 22u);

  // Gathered: configuration is closed, a null callback may still be set.
  EXPECT_EQ(nq_ice_gather(h, 0), NQ_ERR_STATE);
  EXPECT_EQ(nq_ice_set_servers(h, "stun:x"), NQ_ERR_STATE);
  EXPECT_EQ(nq_ice_set_servers_ex(h, "stun:x"), NQ_ERR_STATE);
  EXPECT_EQ(nq_ice_set_turn_credentials(h, "u", "p"), NQ_ERR_STATE);
  EXPECT_EQ(nq_ice_set_proxy(h, 0, nullptr, 0, nullptr, nullptr), NQ_ERR_STATE);
  EXPECT_EQ(nq_ice_set_relay_only(h, 1), NQ_ERR_STATE);
  EXPECT_EQ(nq_ice_set_controlling(h, 1), NQ_ERR_STATE);
  EXPECT_EQ(nq_ice_set_candidate_callback(
                h, [](void*, const char*) {}, nullptr),
            NQ_ERR_STATE);
  EXPECT_EQ(nq_ice_set_candidate_callback(h, nullptr, nullptr), 0);
  // Gathering is done, so the check is permitted. With no remote candidate to try it reports 0.
  EXPECT_EQ(nq_ice_check(h, 0), 0);
}

// Runs the checks of both handles on two threads for up to the limit.
std::pair<int32_t, int32_t> check_both(nq_ice* a, nq_ice* b, int32_t limit_ms) {
  std::atomic<int32_t> ra{0}, rb{0};
  // The loop ends at the first result other than 0, so an error is kept and returned just like a
  // success. Short slices of 50 ms let it notice the limit in time.
  auto loop = [limit_ms](nq_ice* h, std::atomic<int32_t>& r) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end && r.load() == 0) r = nq_ice_check(h, 50);
    // Keep answering the peer's last checks for a moment.
    nq_ice_check(h, 100);
  };
  // The two sides must run at once, as each needs the other's answers, yet every handle is still
  // used by a single thread. std::ref is needed because std::thread copies its arguments. The
  // results are read only after both joins.
  std::thread ta(loop, a, std::ref(ra)), tb(loop, b, std::ref(rb));
  ta.join();
  tb.join();
  return {ra.load(), rb.load()};
}

TEST(IceApiTest, HostCandidatesOfTwoNetworksConnectWhenRoutedAndCarryPackets) {
  TwoNetworks nets(true);
  IceHandle a, b;
  // Exactly one side is made controlling, and this must come before gathering closes the
  // configuration. b keeps the default of false.
  ASSERT_EQ(nq_ice_set_controlling(a.h, 1), 0);
  {
    // The block limits the stay in network a to the gathering. On Linux a socket keeps the
    // namespace it was created in, so the checks can later run from outside.
    Inside in(nets.a);
    ASSERT_EQ(nq_ice_gather(a.h, 0), 0);
  }
  {
    Inside in(nets.b);
    ASSERT_EQ(nq_ice_gather(b.h, 0), 0);
  }
  introduce(a.h, b.h);
  const auto [ra, rb] = check_both(a.h, b.h, 5000);
  ASSERT_EQ(ra, 1);
  ASSERT_EQ(rb, 1);
  // Position 0 means that the local candidate opens the description. The remote one follows the
  // arrow.
  EXPECT_EQ(ice_text_of(a.h, nq_ice_selected).find("host 192.0.2.10:"), 0u);
  EXPECT_NE(ice_text_of(a.h, nq_ice_selected).find("  ->  host 198.51.100.20:"), std::string::npos);
  // The selected path joins two host candidates, so there is no relay to time.
  EXPECT_EQ(nq_ice_relay_rtt_ms(a.h), -1);

  // Both transports are made before a's handle is freed, because the agent is reached through the
  // handle.
  auto ta = nq::ice::make_ice_transport(a.h->agent);
  auto tb = nq::ice::make_ice_transport(b.h->agent);
  ASSERT_TRUE(ta && tb);
  nq_ice_free(a.h);  // the transport keeps the agent
  // Keeps the destructor of IceHandle from freeing the handle a second time.
  a.h = nullptr;
  const std::string ping = "ping from a", pong = "pong from b";
  uint8_t buf[1500];
  ASSERT_TRUE(ta->send(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
  ASSERT_EQ(tb->recv(buf, sizeof buf, 2000), static_cast<int>(ping.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), ping.size()), ping);
  ASSERT_TRUE(tb->send(reinterpret_cast<const uint8_t*>(pong.data()), pong.size()));
  ASSERT_EQ(ta->recv(buf, sizeof buf, 2000), static_cast<int>(pong.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), pong.size()), pong);
}

TEST(IceApiTest, HostCandidatesThatCannotReachEachOtherNeverSelect) {
  TwoNetworks nets(false);
  IceHandle a, b;
  ASSERT_EQ(nq_ice_set_controlling(a.h, 1), 0);
  {
    Inside in(nets.a);
    ASSERT_EQ(nq_ice_gather(a.h, 0), 0);
  }
  {
    Inside in(nets.b);
    ASSERT_EQ(nq_ice_gather(b.h, 0), 0);
  }
  introduce(a.h, b.h);
  // Two zeros mean that both sides ran out of time. An error would have ended a loop early with a
  // negative number.
  const auto [ra, rb] = check_both(a.h, b.h, 1200);
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(ice_text_of(a.h, nq_ice_selected), "not connected");
}

TEST(IceApiTest, HostCandidatesOfSeparateNetworksMeetOnlyThroughTheRelay) {
  nq::testing::NetworksThroughARelay nets;
  // Declared outside the block so that the server outlives the stay in r and runs until the test
  // ends.
  std::unique_ptr<nq::testing::Coturn> server;
  {
    Inside in(nets.r);
    server = nq::testing::start_coturn({"127.0.0.1", nets.kRelayA, nets.kRelayB}, nets.kRelayA);
  }
  const std::string port = std::to_string(server->port);
  IceHandle a, b;
  ASSERT_EQ(nq_ice_set_controlling(a.h, 1), 0);
  ASSERT_EQ(nq_ice_set_servers(a.h, ("turn:" + std::string(nets.kRelayA) + ":" + port).c_str()), 0);
  // b asks for TCP to the server while a's plain turn: entry means UDP, so one test covers both
  // ways of reaching the relay. Each side uses the server address that lies in its own network.
  ASSERT_EQ(nq_ice_set_servers(
                b.h, ("turn:" + std::string(nets.kRelayB) + ":" + port + "?transport=tcp").c_str()),
            0);
  for (nq_ice* h : {a.h, b.h})
    ASSERT_EQ(nq_ice_set_turn_credentials(h, server->user.c_str(), server->password.c_str()), 0);
  {
    Inside in(nets.a);
    ASSERT_EQ(nq_ice_gather(a.h, 3000), 0);
  }
  {
    Inside in(nets.b);
    ASSERT_EQ(nq_ice_gather(b.h, 3000), 0);
  }
  ASSERT_EQ(nq_ice_candidate_count(a.h), 2);
  ASSERT_EQ(nq_ice_candidate_count(b.h), 2);
  EXPECT_NE(candidate(a.h, 0).find(" 192.0.2.10 "), std::string::npos);
  EXPECT_NE(candidate(b.h, 0).find(" 198.51.100.20 "), std::string::npos);
  EXPECT_NE(candidate(b.h, 1).find(" 192.0.2.1 "), std::string::npos);
  introduce(a.h, b.h);
  const auto [ra, rb] = check_both(a.h, b.h, 8000);
  ASSERT_EQ(ra, 1);
  ASSERT_EQ(rb, 1);
  // The host pair has the higher priority but nothing routes it; the path goes via r.
  EXPECT_NE(ice_text_of(a.h, nq_ice_selected).find("relay 192.0.2.1:"), std::string::npos)
      << ice_text_of(a.h, nq_ice_selected);

  auto ta = nq::ice::make_ice_transport(a.h->agent);
  auto tb = nq::ice::make_ice_transport(b.h->agent);
  ASSERT_TRUE(ta && tb);
  uint8_t buf[1500];
  // Lengths run from 300 to 304, so a packet left over from an earlier round would show up by its
  // wrong size.
  for (int i = 0; i < 5; ++i) {
    const std::vector<uint8_t> out(300 + i, static_cast<uint8_t>(i));
    ASSERT_TRUE(ta->send(out.data(), out.size()));
    ASSERT_EQ(tb->recv(buf, sizeof buf, 2000), static_cast<int>(out.size()));
    ASSERT_TRUE(tb->send(out.data(), out.size()));
    ASSERT_EQ(ta->recv(buf, sizeof buf, 2000), static_cast<int>(out.size()));
  }
}

}  // namespace
