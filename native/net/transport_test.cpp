/*
 * Checks the UDP and TCP transports over real loopback sockets. Sender and RawPeer play the far
 * side with bare sockets, so a test can choose the exact bytes and source address, and recv_text
 * folds the result of recv into one string to compare. The UDP cases follow the table of sources
 * through filtering, eviction and settling. The TCP cases cover framing, bad lengths and
 * time-outs, and the last test compares the startup count before and after failed factories.
 */
#include "native/net/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "native/net/socket.h"
#include "tests/fixtures/net_servers.h"
#include "tests/support/eventually.h"

namespace nq::net {
namespace {

using nq::testing::loopback;

// The length is tested first because a datagram may be shorter than the five bytes compared.
bool hello_filter(const uint8_t* data, size_t length) noexcept {
  return length >= 5 && std::string(reinterpret_cast<const char*>(data), 5) == "HELLO";
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct Sender {
  UdpSocket sock;
  // EXPECT is used because the ASSERT macros of gtest return from the function, which a
  // constructor does not allow.
  Sender() {
    std::string err;
    EXPECT_TRUE(sock.open(0, err));
  }
  void to(uint16_t port, const std::string& text) {
    ASSERT_EQ(sock.send_to(loopback(port), reinterpret_cast<const uint8_t*>(text.data()),
                           text.size()),
              static_cast<long>(text.size()));
  }
  std::string recv(int timeout_ms = 1000) {
    uint8_t buf[64];
    Endpoint from;
    const long n = sock.recv_from(buf, sizeof(buf), from, timeout_ms);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), n) : "";
  }
};

// A result without a packet comes back as "#" and its number: "#0" for a time-out, "#-1" for a
// failure of -1.
std::string recv_text(Transport& t, int timeout_ms) {
  uint8_t buf[kMaxPacket];
  const int n = t.recv(buf, sizeof(buf), timeout_ms);
  if (n > 0) return std::string(reinterpret_cast<char*>(buf), n);
  std::string status = "#";
  status += std::to_string(n);
  return status;
}

// Every sender of an accepted first packet is heard, as its own source, until one is
// settled on: a forged first packet shuts nobody out.
TEST(UdpTransport, ListenHearsEveryAcceptedSenderUntilItSettles) {
  std::string err;
  const uint16_t port = nq::testing::free_loopback_port();
  auto t = make_udp_transport("", port, true, err, hello_filter);
  ASSERT_TRUE(t) << err;
  EXPECT_EQ(t->name(), "udp");
  EXPECT_FALSE(t->reliable());
  const uint8_t one[1] = {1};
  EXPECT_FALSE(t->send(one, 1));  // nobody heard yet

  Sender stranger, caller, other;
  other.to(port, "not a hello");
  // The filter refuses this text, so recv reads on until its 60 ms are over and gives 0.
  EXPECT_EQ(recv_text(*t, 60), "#0");
  stranger.to(port, "HELLO first");
  EXPECT_EQ(recv_text(*t, 1000), "HELLO first");
  const uint32_t from_stranger = t->source();
  caller.to(port, "HELLO there");
  EXPECT_EQ(recv_text(*t, 1000), "HELLO there");
  const uint32_t from_caller = t->source();
  EXPECT_NE(from_caller, from_stranger);
  caller.to(port, "second");  // a source once accepted passes without the filter
  EXPECT_EQ(recv_text(*t, 1000), "second");
  EXPECT_EQ(t->source(), from_caller);
  // The caller spoke last, so a plain send would go there; the id has to reach the stranger all
  // the same.
  ASSERT_TRUE(t->send_to(from_stranger, reinterpret_cast<const uint8_t*>("to you"), 6));
  EXPECT_EQ(stranger.recv(), "to you");
  EXPECT_FALSE(t->send_to(12345, one, 1));

  t->settle(from_caller);
  // Both of these would have been taken before settling. Now a single recv has to pass over them
  // to reach "third", and the "#0" after it shows that they were dropped, not put off.
  stranger.to(port, "HELLO again");
  other.to(port, "HELLO new");
  caller.to(port, "third");
  EXPECT_EQ(recv_text(*t, 1000), "third");
  EXPECT_EQ(recv_text(*t, 40), "#0");
  ASSERT_TRUE(t->send(reinterpret_cast<const uint8_t*>("back"), 4));
  EXPECT_EQ(caller.recv(), "back");
  // Once settled, the id no longer matters: the stranger's number still sends to the caller.
  ASSERT_TRUE(t->send_to(from_stranger, reinterpret_cast<const uint8_t*>("only"), 4));
  EXPECT_EQ(caller.recv(), "only");
}

// More senders than the transport keeps: the one heard from longest ago goes.
TEST(UdpTransport, ListenKeepsTheSourcesHeardMostRecently) {
  std::string err;
  const uint16_t port = nq::testing::free_loopback_port();
  auto t = make_udp_transport("", port, true, err, hello_filter);
  ASSERT_TRUE(t) << err;
  Sender caller;
  caller.to(port, "HELLO caller");
  ASSERT_EQ(recv_text(*t, 1000), "HELLO caller");
  const uint32_t from_caller = t->source();
  // The senders stay open to the end, so that no port is freed and taken by a later stranger, who
  // would then pass for a known source.
  std::vector<std::unique_ptr<Sender>> strangers;
  // 24 strangers compete for 8 slots. The caller speaks after strangers 0, 4, 8 and so on, so at
  // most four newcomers come between two of its packets and it is not the oldest entry. The first
  // eviction is at i = 7: the caller and strangers 0 to 6 fill the table, and stranger 0 goes.
  for (size_t i = 0; i < 3 * kMaxTentativeSources; ++i) {
    strangers.push_back(std::make_unique<Sender>());
    strangers.back()->to(port, "HELLO " + std::to_string(i));
    ASSERT_EQ(recv_text(*t, 1000), "HELLO " + std::to_string(i));
    if (i % 4 == 0) {  // the caller keeps talking
      caller.to(port, "still here");
      ASSERT_EQ(recv_text(*t, 1000), "still here");
      ASSERT_EQ(t->source(), from_caller);
    }
  }
  ASSERT_TRUE(t->send_to(from_caller, reinterpret_cast<const uint8_t*>("kept"), 4));
  EXPECT_EQ(caller.recv(), "kept");
  // The filter would refuse this text from a new sender, so receiving it shows that the caller is
  // still in the table.
  caller.to(port, "not a hello");
  EXPECT_EQ(recv_text(*t, 1000), "not a hello");
}

TEST(UdpTransport, ConnectModeHearsAnySource) {
  Sender server, other;
  std::string err;
  auto t = make_udp_transport("localhost", server.sock.local_port(), false, err);
  ASSERT_TRUE(t) << err;
  ASSERT_TRUE(t->send(reinterpret_cast<const uint8_t*>("ping"), 4));
  uint8_t buf[16];
  Endpoint from;
  // The ping shows the server which address the transport sends from, and the other socket then
  // writes to that address.
  ASSERT_EQ(server.sock.recv_from(buf, sizeof(buf), from, 1000), 4);
  ASSERT_EQ(other.sock.send_to(from, reinterpret_cast<const uint8_t*>("elsewhere"), 9), 9);
  EXPECT_EQ(recv_text(*t, 1000), "elsewhere");
}

TEST(Transports, PacketSizeLimits) {
  Sender server;
  std::string err;
  auto udp = make_udp_transport("127.0.0.1", server.sock.local_port(), false, err);
  ASSERT_TRUE(udp) << err;
  nq::testing::EchoServer echo;
  auto tcp = make_tcp_transport("127.0.0.1", echo.port(), false, err);
  ASSERT_TRUE(tcp) << err;
  std::vector<uint8_t> big(kMaxPacket + 1, 0xAB);
  for (Transport* t : {udp.get(), tcp.get()}) {
    SCOPED_TRACE(t->name());
    // The refused sizes must put nothing on the TCP stream, or the echo read below would not begin
    // with the 1400-byte frame.
    EXPECT_FALSE(t->send(big.data(), 0));
    EXPECT_FALSE(t->send(big.data(), kMaxPacket + 1));
    EXPECT_TRUE(t->send(big.data(), kMaxPacket));
  }
  uint8_t buf[kMaxPacket];
  EXPECT_EQ(tcp->recv(buf, sizeof(buf), 1000), static_cast<int>(kMaxPacket));
  EXPECT_EQ(buf[kMaxPacket - 1], 0xAB);
}

TEST(TcpTransport, FramesPacketsBothWays) {
  std::string err;
  const uint16_t port = nq::testing::free_loopback_port();
  std::unique_ptr<Transport> server;
  std::thread listen([&] {
    // The thread has its own error string because the client loop writes to err at the same time.
    // For the same reason server is not touched until the join.
    std::string e;
    server = make_tcp_transport("", port, true, e, {.accept_ms = 2000});
  });
  std::unique_ptr<Transport> client;
  // A connect made before the listener is bound fails, so the client tries up to 100 times, 10 ms
  // apart.
  for (int i = 0; i < 100 && !client; ++i) {
    client = make_tcp_transport("127.0.0.1", port, false, err);
    if (!client) sleep_ms(10);
  }
  listen.join();
  ASSERT_TRUE(client && server) << err;
  EXPECT_EQ(client->name(), "tcp");
  EXPECT_TRUE(client->reliable());
  // Both packets are sent before either is read, so they may lie back to back in the stream and
  // only the length prefixes keep them apart.
  ASSERT_TRUE(client->send(reinterpret_cast<const uint8_t*>("one"), 3));
  ASSERT_TRUE(client->send(reinterpret_cast<const uint8_t*>("two!"), 4));
  EXPECT_EQ(recv_text(*server, 1000), "one");
  EXPECT_EQ(recv_text(*server, 1000), "two!");
  ASSERT_TRUE(server->send(reinterpret_cast<const uint8_t*>("reply"), 5));
  EXPECT_EQ(recv_text(*client, 1000), "reply");
  EXPECT_EQ(recv_text(*client, 20), "#0");
}

// A raw peer that writes the given bytes (with an optional pause in between).
struct RawPeer {
  // Must stay above peer: members are initialized in the order of declaration, and peer's lambda
  // copies this pointer. Shared ownership keeps the flag alive for both the script and the test.
  std::shared_ptr<std::atomic<bool>> first_written = std::make_shared<std::atomic<bool>>(false);
  nq::testing::ScriptedPeer peer;
  explicit RawPeer(std::vector<uint8_t> first, int pause_ms = 0, std::vector<uint8_t> then = {})
      : peer([=, written = first_written](TcpSocket& c) {
          nq::testing::ScriptedPeer::write(c, first);
          *written = true;
          sleep_ms(pause_ms);
          if (!then.empty()) nq::testing::ScriptedPeer::write(c, then);
          uint8_t b;
          c.recv_exact(&b, 1, 1000);  // hold the connection until the client is done
        }) {}
};

TEST(TcpTransport, BadLengthPrefixesFail) {
  // In turn: length 0; 0x0579 = 1401, one over the packet limit although the buffer has room for
  // it; 16 for a buffer of 8; and 9, one byte too many for the same buffer.
  struct Case {
    std::vector<uint8_t> prefix;
    size_t capacity;
  } cases[] = {
      {{0x00, 0x00}, kMaxPacket}, {{0x05, 0x79}, 2000}, {{0x00, 0x10}, 8}, {{0x00, 0x09}, 8}};
  for (const auto& c : cases) {
    std::vector<uint8_t> wire = c.prefix;
    // Sixteen body bytes follow each prefix, so a recv that wrote past the capacity would have
    // 0x77 to leave in the guard byte.
    wire.resize(wire.size() + 16, 0x77);
    RawPeer raw(wire);
    std::string err;
    auto t = make_tcp_transport("127.0.0.1", raw.peer.port(), false, err);
    ASSERT_TRUE(t) << err;
    std::vector<uint8_t> buf(c.capacity + 1, 0);  // one guard byte past the caller's buffer
    EXPECT_EQ(t->recv(buf.data(), c.capacity, 5000), -1)
        << int(c.prefix[0]) << "," << int(c.prefix[1]);
    EXPECT_EQ(buf[c.capacity], 0) << int(c.prefix[0]) << "," << int(c.prefix[1]);
  }
}

TEST(TcpTransport, BodyGetsTimeAfterTheCallersTimeoutPassed) {
  RawPeer raw({0x00, 0x03}, 300, bytes("abc"));
  std::string err;
  auto t = make_tcp_transport("127.0.0.1", raw.peer.port(), false, err);
  ASSERT_TRUE(t) << err;
  // The length is waiting (a loopback write is there once it returns); the body comes about
  // 300 ms after the 20 ms time-out.
  ASSERT_TRUE(nq::testing::eventually([&] { return raw.first_written->load(); }));
  // What is left of the 20 ms is raised to kTcpBodyMinMs, 500 ms, which outlasts the pause of 300
  // ms.
  EXPECT_EQ(recv_text(*t, 20), "abc");
}

TEST(TcpTransport, ListenTimesOutWithItsSentence) {
  std::string err;
  const uint16_t port = nq::testing::free_loopback_port();
  auto t = make_tcp_transport("", port, true, err, {.accept_ms = 40});
  EXPECT_FALSE(t);
  EXPECT_EQ(err, "tcp: timed out waiting for a peer to connect on port " + std::to_string(port));
}

TEST(Transports, FailedFactoriesGiveTheirReferenceBack) {
  const int base = startup_count();
  UdpSocket busy;
  std::string err;
  ASSERT_TRUE(busy.open(0, err));
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; the busy port
    // reaches them as an argument.
    std::unique_ptr<Transport> (*make)(uint16_t busy_port, std::string& err);
    std::string expect;
  } cases[] = {
      {"udp resolve",
       [](uint16_t, std::string& e) {
         return make_udp_transport("no-such-host.invalid", 5, false, e);
       },
       "cannot resolve 'no-such-host.invalid:5'"},
      {"udp bind", [](uint16_t p, std::string& e) { return make_udp_transport("", p, true, e); },
       "bind failed (error 98)"},
      {"tcp refused",
       [](uint16_t p, std::string& e) { return make_tcp_transport("127.0.0.1", p, false, e); },
       "refused (error 111)"},
      {"tcp accept",
       [](uint16_t, std::string& e) {
         return make_tcp_transport("", 0, true, e, {.accept_ms = 0});
       },
       "tcp: timed out waiting for a peer to connect on port 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    err.clear();
    // The open UDP socket makes a second UDP bind to this port fail. It does not accept TCP
    // connections, as the two protocols have separate ports, so the TCP case is refused.
    EXPECT_FALSE(c.make(busy.local_port(), err));
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    // These failures all happen after startup, so an unchanged count shows that the half-built
    // transport gave its start back.
    EXPECT_EQ(startup_count(), base);
  }
  {
    // The inner scope ends the transport's life before the last count is taken.
    auto live = make_udp_transport("", 0, true, err);
    ASSERT_TRUE(live);
    EXPECT_EQ(startup_count(), base + 1);
  }
  EXPECT_EQ(startup_count(), base);
}

}  // namespace
}  // namespace nq::net
