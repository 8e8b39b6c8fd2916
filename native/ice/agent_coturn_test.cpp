// The agent against a real coturn: a server-reflexive candidate from its Binding answer,
// two relay-only agents connecting through their allocations over UDP, TCP and TCP
// through both kinds of proxy, and a relay that refuses the credential. Also gathering
// against a name service that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "native/ice/agent.h"
#include "tests/fixtures/turn_servers.h"

namespace nq::ice {
namespace {

using nq::testing::Coturn;

class AgentCoturnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = nq::testing::start_coturn().release();
    // The UDP listener may come up after the TCP one; the retransmitting Binding
    // exchange waits for it, so the agent's single requests find it answering.
    std::string err;
    auto link = net::make_udp_transport("127.0.0.1", server_->port, false, err);
    ASSERT_TRUE(link) << err;
    net::AddressBytes mapped{};
    ASSERT_TRUE(stun_binding(*link, mapped, 5000, err)) << err;
    EXPECT_EQ(mapped.family, 4);
    EXPECT_EQ(mapped.bytes[0], 127);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string port() { return std::to_string(server_->port); }

  IceAgent::Config relay_config(const std::string& servers, bool controlling) const {
    IceAgent::Config c;
    c.servers = IceConfig::parse(servers);
    c.turn_username = server_->user;
    c.turn_credential = server_->password;
    c.relay_only = true;
    c.controlling = controlling;
    return c;
  }

  static void introduce(IceAgent& a, IceAgent& b) {
    for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      x->set_remote_credentials(y->local_ufrag(), y->local_password());
      for (const auto& c : y->local_candidates()) {
        Candidate r;
        ASSERT_TRUE(Candidate::parse(c.to_string(), r));
        ASSERT_TRUE(x->add_remote_candidate(r));
      }
    }
  }

  static bool connect(IceAgent& a, IceAgent& b) {
    for (int i = 0; i < 200; ++i) {
      const bool sa = a.check(10), sb = b.check(10);
      if (sa && sb) return true;
    }
    return false;
  }

  // Packets both ways over the selected path, letting late checks go by.
  static void exchange(IceAgent& a, IceAgent& b) {
    uint8_t buf[1500];
    for (int i = 0; i < 5; ++i) {
      const std::vector<uint8_t> out(200 + i, static_cast<uint8_t>(0x30 + i));
      ASSERT_TRUE(a.send(out.data(), out.size()));
      ASSERT_EQ(b.recv(buf, sizeof buf, 2000), static_cast<int>(out.size()));
      EXPECT_EQ(buf[0], out[0]);
      ASSERT_TRUE(b.send(out.data(), out.size()));
      ASSERT_EQ(a.recv(buf, sizeof buf, 2000), static_cast<int>(out.size()));
    }
  }

  static Coturn* server_;
};

Coturn* AgentCoturnTest::server_ = nullptr;

TEST_F(AgentCoturnTest, ReflexiveCandidatesFromTheServerConnectTwoAgents) {
  IceAgent a, b;
  IceAgent::Config c;
  c.servers = IceConfig::parse("stun:127.0.0.1:" + port());
  c.controlling = true;
  std::string err;
  ASSERT_TRUE(a.gather(c, err)) << err;
  c.controlling = false;
  ASSERT_TRUE(b.gather(c, err)) << err;
  ASSERT_EQ(a.local_candidates().size(), 1u);
  EXPECT_EQ(a.local_candidates()[0].type, CandidateType::ServerReflexive);
  EXPECT_EQ(a.local_candidates()[0].address.bytes[0], 127);
  introduce(a, b);
  ASSERT_TRUE(connect(a, b));
  EXPECT_EQ(a.selected_description().rfind("srflx 127.0.0.1:", 0), 0u);
  exchange(a, b);
}

TEST_F(AgentCoturnTest, RelayOnlyAgentsConnectThroughTheRelayOverEveryLink) {
  auto http = nq::testing::start_tinyproxy();
  auto socks = nq::testing::start_microsocks("u", "p");
  struct Case {
    const char* name;
    std::string servers;
    net::ProxyConfig proxy;
  };
  net::ProxyConfig via_http, via_socks;
  via_http.kind = net::ProxyKind::Http;
  via_http.host = "127.0.0.1";
  via_http.port = http->port();
  via_socks.kind = net::ProxyKind::Socks5;
  via_socks.host = "127.0.0.1";
  via_socks.port = socks->port();
  via_socks.user = "u";
  via_socks.password = "p";
  const Case cases[] = {
      {"udp", "turn:127.0.0.1:" + port(), {}},
      {"tcp", "turn:127.0.0.1:" + port() + "?transport=tcp", {}},
      {"tcp via http", "turn:127.0.0.1:" + port() + "?transport=tcp", via_http},
      {"tcp via socks5", "turn:127.0.0.1:" + port() + "?transport=tcp", via_socks},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IceAgent a, b;
    auto ca = relay_config(k.servers, true), cb = relay_config(k.servers, false);
    ca.proxy = k.proxy;
    std::string err;
    ASSERT_TRUE(a.gather(ca, err)) << err;
    ASSERT_TRUE(b.gather(cb, err)) << err;
    ASSERT_EQ(a.local_candidates().size(), 1u);
    EXPECT_EQ(a.local_candidates()[0].type, CandidateType::Relay);
    EXPECT_EQ(a.local_candidates()[0].foundation, "relay-1");
    introduce(a, b);
    ASSERT_TRUE(connect(a, b));
    EXPECT_EQ(a.selected_description().rfind("relay 127.0.0.1:", 0), 0u);
    EXPECT_NE(a.selected_description().find("  ->  relay 127.0.0.1:"), std::string::npos);
    EXPECT_GE(a.selected_relay_round_trip_ms(), 0);
    // The selected relay pair is on a channel from here on.
    EXPECT_EQ(a.transports()[1]->relay->channels().size(), 1u);
    exchange(a, b);
  }
}

TEST_F(AgentCoturnTest, AnAllocationsMappedAddressMakesNoCandidateOfTheSocket) {
  IceAgent a;
  auto c = relay_config("turn:127.0.0.1:" + port() + "?transport=tcp", true);
  c.relay_only = false;
  std::string err;
  ASSERT_TRUE(a.gather(c, err)) << err;
  EXPECT_TRUE(a.transports()[1]->relay->mapped().family == 4);
  for (const auto& cand : a.local_candidates())
    EXPECT_NE(cand.type, CandidateType::ServerReflexive) << cand.to_string();
}

TEST_F(AgentCoturnTest, RefusedCredentialsAndSkippedLinksLeaveNoRelay) {
  IceAgent a;
  auto c = relay_config("turn:127.0.0.1:" + port(), true);
  c.turn_credential = "wrong";
  std::string err;
  EXPECT_FALSE(a.gather(c, err));
  EXPECT_EQ(err, "no relay could be reached, and this call hides your address");
  EXPECT_EQ(a.transports().size(), 1u);

  // TURN over UDP does not go around a configured proxy; TLS needs a connector.
  c = relay_config(
      "turn:127.0.0.1:" + port() + "\nturns:localhost:" + std::to_string(server_->tls_port), true);
  c.proxy.kind = net::ProxyKind::Http;
  c.proxy.host = "127.0.0.1";
  c.proxy.port = 9;
  set_tls_connector({});
  EXPECT_FALSE(a.gather(c, err));
  EXPECT_EQ(a.transports().size(), 1u);
}

}  // namespace
}  // namespace nq::ice

namespace nq::ice {
namespace {

// A name service that never answers, reached over a route: in a child with its own network
// and mount namespaces, /etc/resolv.conf names 127.0.0.53, where a socket takes the queries
// and answers none. Gathering from named STUN and TURN servers must keep its 1.5 s budget
// (the resolver alone would wait 2 x 5 s per name). The child's exit code is the failure.
int gather_with_silent_dns() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 10;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (std::system("ip link set lo up") != 0) return 12;
  char conf[] = "/tmp/silent-dns-XXXXXX";
  const int fd = ::mkstemp(conf);
  const std::string text = "nameserver 127.0.0.53\n";
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return 13;
  ::close(fd);
  const bool mounted = ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(conf);
  if (!mounted) return 14;
  const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(0x7F000035);
  if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) return 15;

  IceAgent::Config c;
  c.servers = IceConfig::parse(
      "stun:stun.silent.test:3478\nturn:turn.silent.test:3478?transport=udp\n"
      "turn:turn.silent.test:3478?transport=tcp\n");
  c.turn_username = "user";
  c.turn_credential = "secret";
  c.gather_timeout_ms = 1500;
  IceAgent agent;
  std::string err;
  const auto t0 = std::chrono::steady_clock::now();
  agent.gather(c, err);
  const auto spent = std::chrono::steady_clock::now() - t0;
  return spent < std::chrono::milliseconds(2200) ? 0 : 20;
}

TEST(AgentGatherBudget, ASilentNameServiceDoesNotStretchTheBudget) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(gather_with_silent_dns());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: gathering overran its budget; below 20: setup";
}

}  // namespace
}  // namespace nq::ice
