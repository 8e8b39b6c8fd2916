/*
 * Checks the socket wrappers against the real network stack over loopback. Sockets are mostly
 * bound to port 0 and then asked which port they got, so runs do not collide on a fixed number.
 * Timing tests compare now_ms before and after a call, with wide upper bounds and lower bounds
 * near the time-out. Descriptor numbers are noted and probed with fd_open to see whether a wrapper
 * closed them. The expected error numbers and the mapped peer address assume Linux with IPv6
 * available.
 */
#include "native/net/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tests/fixtures/net_servers.h"

namespace nq::net {
namespace {

using nq::testing::loopback;

Endpoint literal(const char* host, uint16_t port) {
  Endpoint e;
  EXPECT_TRUE(Endpoint::from_literal(host, port, e));
  return e;
}

// Tells only that the number is in use, not by whom, so a number the system has handed out again
// also counts as open.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A connected pair over loopback: client side and accepted side.
struct TcpPair {
  TcpListener listener;
  TcpSocket client;
  TcpSocket server;
  TcpPair() {
    std::string err;
    EXPECT_TRUE(listener.listen(0, err)) << err;
    // The kernel completes the handshake from the listen queue, so connect succeeds before accept
    // is called and one thread is enough.
    EXPECT_TRUE(client.connect(loopback(listener.local_port()), 1000, err)) << err;
    Endpoint peer;
    EXPECT_EQ(listener.accept(server, peer, 1000), 1);
    // rfind with position 0 is a prefix test, as the client's port varies. The address shows in
    // mapped form because the listener is a dual-stack socket.
    EXPECT_EQ(peer.to_string().rfind("[::ffff:127.0.0.1]:", 0), 0u) << peer.to_string();
  }
};

TEST(UdpSocket, RecvTimesOutAfterOnePollForZeroOrNegative) {
  UdpSocket s;
  std::string err;
  ASSERT_TRUE(s.open(0, err)) << err;
  EXPECT_NE(s.local_port(), 0);
  uint8_t buf[8];
  Endpoint from;
  for (int t : {0, -1, -100000}) {
    const uint64_t start = now_ms();
    EXPECT_EQ(s.recv_from(buf, sizeof(buf), from, t), 0) << t;
    EXPECT_LT(now_ms() - start, 100u);
  }
  s.close();
  EXPECT_EQ(s.local_port(), 0);
  EXPECT_EQ(s.recv_from(buf, sizeof(buf), from, 0), -1);
  EXPECT_EQ(s.send_to(literal("127.0.0.1", 9), buf, 1), -1);
}

TEST(UdpSocket, DualStackReachesBothFamiliesAndReportsTheSender) {
  UdpSocket a, b;
  std::string err;
  ASSERT_TRUE(a.open(0, err) && b.open(0, err)) << err;
  const uint8_t msg[3] = {1, 2, 3};
  // On a dual-stack socket the first host is mapped by send_to, while the other two go out as they
  // are.
  for (const char* host : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(a.send_to(literal(host, b.local_port()), msg, 3), 3);
    uint8_t buf[8];
    Endpoint from;
    ASSERT_EQ(b.recv_from(buf, sizeof(buf), from, 1000), 3);
    AddressBytes who;
    ASSERT_TRUE(from.to_address(who));
    EXPECT_EQ(who.port, a.local_port());
  }
  EXPECT_EQ(a.send_to(Endpoint{}, msg, 3), -1);
}

TEST(UdpSocket, Ipv4OnlySocketTakesMappedButNotPlainIpv6) {
  // Made by hand because open prefers a dual-stack socket; the zeroed address and port mean the
  // wildcard and a port picked by the system.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  UdpSocket v4;
  v4.adopt(fd);
  v4.adopt(fd);  // the same handle again must not close it
  ASSERT_TRUE(fd_open(fd));
  UdpSocket peer;
  std::string err;
  ASSERT_TRUE(peer.open(0, err));
  const uint8_t msg[1] = {7};
  EXPECT_EQ(v4.send_to(literal("::1", peer.local_port()), msg, 1), -1);
  EXPECT_EQ(v4.send_to(literal("::ffff:127.0.0.1", peer.local_port()), msg, 1), 1);
  uint8_t buf[4];
  Endpoint from;
  EXPECT_EQ(peer.recv_from(buf, sizeof(buf), from, 1000), 1);
}

TEST(UdpSocket, PortUnreachableIsSkippedUntilTheDeadline) {
  UdpSocket s;
  std::string err;
  ASSERT_TRUE(s.open(0, err));
  const uint8_t msg[1] = {0};
  ASSERT_EQ(s.send_to(literal("127.0.0.1", nq::testing::free_loopback_port()), msg, 1), 1);
  uint8_t buf[4];
  Endpoint from;
  const uint64_t start = now_ms();
  EXPECT_EQ(s.recv_from(buf, sizeof(buf), from, 80), 0);
  EXPECT_GE(now_ms() - start, 80u);
}

TEST(UdpSocket, OversizedDatagramFailsInsteadOfBeingCut) {
  UdpSocket a, b;
  std::string err;
  ASSERT_TRUE(a.open(0, err) && b.open(0, err));
  const uint8_t msg[10] = {};
  ASSERT_EQ(a.send_to(literal("127.0.0.1", b.local_port()), msg, 10), 10);
  uint8_t buf[4];
  Endpoint from;
  EXPECT_EQ(b.recv_from(buf, sizeof(buf), from, 1000), -1);
}

TEST(UdpSocket, BindConflictAndNetworkHandles) {
  UdpSocket a, b;
  std::string err;
  ASSERT_TRUE(a.open(0, err));
  // The dual-stack socket holds the port for both families, so b fails on IPv6 and again on IPv4;
  // 98 is EADDRINUSE from the second bind.
  EXPECT_FALSE(b.open(a.local_port(), err));
  EXPECT_EQ(err, "bind failed (error 98)");

  UdpSocket closed;
  EXPECT_FALSE(closed.use_network(0, err));
  EXPECT_EQ(err, "udp: no socket to put on a network");
  err.clear();
  EXPECT_TRUE(a.use_network(0, err));
  EXPECT_FALSE(a.use_network(42, err));
  EXPECT_EQ(err, "udp: this platform has no network handles");
}

TEST(UdpSocket, WorksOnDescriptorsAbove1024) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The descriptor below needs a soft limit above 1050. It can be raised only as far as the hard
  // limit, so a lower one skips the test.
  if (lim.rlim_cur < 1100) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 1100);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1100) GTEST_SKIP() << "descriptor limit too low";
  UdpSocket a, b;
  std::string err;
  ASSERT_TRUE(a.open(0, err));
  // F_DUPFD_CLOEXEC picks the lowest free number from 1050 up. The duplicate keeps the socket
  // alive when a closes its own.
  const int high = ::fcntl(a.handle(), F_DUPFD_CLOEXEC, 1050);
  ASSERT_GE(high, 1050);
  b.adopt(high);  // the same socket, now on a high descriptor
  a.close();
  const uint8_t msg[2] = {1, 2};
  UdpSocket sender;
  ASSERT_TRUE(sender.open(0, err));
  ASSERT_EQ(sender.send_to(literal("127.0.0.1", b.local_port()), msg, 2), 2);
  uint8_t buf[4];
  Endpoint from;
  EXPECT_EQ(b.recv_from(buf, sizeof(buf), from, 1000), 2);
}

TEST(TcpSocket, ConnectFailuresGiveTheirSentences) {
  TcpSocket s;
  std::string err;
  EXPECT_FALSE(s.connect(Endpoint{}, 100, err));
  EXPECT_EQ(err, "connect: endpoint is unset");

  const uint16_t closed = nq::testing::free_loopback_port();
  EXPECT_FALSE(s.connect(loopback(closed), 1000, err));
  // This wording comes from the SO_ERROR check after the wait; a connect that failed at once would
  // take the other error path and read differently. 111 is ECONNREFUSED.
  EXPECT_EQ(err, "connect to 127.0.0.1:" + std::to_string(closed) + " refused (error 111)");
  EXPECT_EQ(s.handle(), -1);

  // A listener with a full backlog leaves the next connect hanging.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(sin);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &n), 0);
  const uint16_t port = ntohs(sin.sin_port);
  // Keeps the connections open so that they go on filling the queue. How many fit is up to the
  // kernel, hence up to four tries until one hangs.
  std::vector<TcpSocket> queued(1);
  ASSERT_TRUE(queued[0].connect(loopback(port), 1000, err)) << err;
  bool timed_out = false;
  for (int i = 0; i < 4 && !timed_out; ++i) {
    TcpSocket next;
    if (!next.connect(loopback(port), 60, err)) {
      EXPECT_EQ(err, "connect to 127.0.0.1:" + std::to_string(port) + " timed out");
      EXPECT_EQ(next.handle(), -1);
      timed_out = true;
    } else {
      queued.push_back(std::move(next));
    }
  }
  EXPECT_TRUE(timed_out);
  ::close(lfd);
}

TEST(TcpSocket, RecvExactTimesOutEmptyFailsPartialAndGivesABegunMessageTime) {
  TcpPair p;
  uint8_t buf[4];
  EXPECT_EQ(p.client.recv_exact(buf, 4, 30), 0);
  EXPECT_EQ(p.client.recv_exact(buf, 0, 0), 1);

  // First bytes inside a short time-out, the rest well after it.
  p.server.send_all(reinterpret_cast<const uint8_t*>("ab"), 2);
  // The 50 ms time-out has passed when cd is sent at 300 ms. The call succeeds only because ab
  // moved the deadline to about 2000 ms.
  std::thread late([&] {
    sleep_ms(300);
    p.server.send_all(reinterpret_cast<const uint8_t*>("cd"), 2);
  });
  EXPECT_EQ(p.client.recv_exact(buf, 4, 50), 1);
  late.join();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");

  // Half a message and then silence fails rather than timing out.
  p.server.send_all(reinterpret_cast<const uint8_t*>("xy"), 2);
  // xy arrives at once, so the call runs for about 2000 ms rather than 20; the 50 ms allow for
  // timing slack.
  const uint64_t start = now_ms();
  EXPECT_EQ(p.client.recv_exact(buf, 4, 20), -1);
  EXPECT_GE(now_ms() - start, static_cast<uint64_t>(kRecvCompleteMs) - 50);

  p.server.close();
  EXPECT_EQ(p.client.recv_exact(buf, 1, 1000), -1);
}

TEST(TcpSocket, SendAllToAStalledPeerClosesAfterItsTimeout) {
  TcpPair p;
  p.client.set_send_timeout_ms(100);
  // Up to 256 chunks of 1 MiB are sent and nobody reads, so the socket buffers fill and a send
  // stalls.
  std::vector<uint8_t> chunk(1 << 20, 0x55);
  bool ok = true;
  const uint64_t start = now_ms();
  for (int i = 0; i < 256 && ok; ++i) ok = p.client.send_all(chunk.data(), chunk.size());
  EXPECT_FALSE(ok);
  EXPECT_EQ(p.client.handle(), -1);
  // Below the 5000 ms default, so this also shows that the 100 ms setting was used.
  EXPECT_LT(now_ms() - start, 5000u);
  EXPECT_FALSE(p.client.send_all(chunk.data(), 1));
  EXPECT_EQ(p.client.recv_exact(chunk.data(), 1, 0), -1);
}

TEST(TcpSocket, SendToAClosedPeerFailsWithoutSigpipe) {
  TcpPair p;
  p.server.close();
  std::vector<uint8_t> chunk(65536, 1);
  bool ok = true;
  // The first sends may still succeed, since the peer's reset arrives only after data has reached
  // it; the pause gives it time to come back.
  for (int i = 0; i < 64 && ok; ++i) {
    ok = p.client.send_all(chunk.data(), chunk.size());
    sleep_ms(1);
  }
  EXPECT_FALSE(ok);  // reaching this line means no SIGPIPE ended the process
}

TEST(TcpSocket, MoveTakesHandleAndTimeoutAndClosesTheTarget) {
  TcpPair p;
  p.client.set_send_timeout_ms(1234);
  const int src = p.client.handle();
  const int old_target = p.server.handle();
  p.server = std::move(p.client);
  EXPECT_EQ(p.client.handle(), -1);
  EXPECT_EQ(p.server.handle(), src);
  EXPECT_EQ(p.server.send_timeout_ms(), 1234);
  EXPECT_FALSE(fd_open(old_target));
  TcpSocket moved(std::move(p.server));
  EXPECT_EQ(moved.handle(), src);
  EXPECT_EQ(p.server.handle(), -1);
  EXPECT_TRUE(fd_open(src));
}

TEST(TcpListener, AcceptTimesOutAndLeavesTheTargetAlone) {
  TcpListener l;
  std::string err;
  ASSERT_TRUE(l.listen(0, err)) << err;
  TcpSocket out;
  // A duplicate of stderr is a real descriptor that out may own and close without taking stderr
  // with it.
  const int keep = ::dup(STDERR_FILENO);
  out.adopt(keep);
  Endpoint peer;
  EXPECT_EQ(l.accept(out, peer, 30), 0);
  EXPECT_EQ(l.accept(out, peer, -5), 0);
  EXPECT_EQ(out.handle(), keep);
  EXPECT_TRUE(fd_open(keep));

  TcpListener second;
  EXPECT_FALSE(second.listen(l.local_port(), err));
  EXPECT_EQ(err, "bind failed (error 98)");
  l.close();
  EXPECT_EQ(l.accept(out, peer, 0), -1);
  EXPECT_EQ(l.local_port(), 0);
}

}  // namespace
}  // namespace nq::net
