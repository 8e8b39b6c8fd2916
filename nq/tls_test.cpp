/*
 * Drives the TLS callbacks with an in-memory connector, first directly and then, in the last test,
 * through the library's TURN link. Connector and streams share one Seen record: they write what
 * reached them into it, and a test sets the read result there in advance. The record must outlive
 * both, as they hold a reference to it and a stream still counts itself out when destroyed.
 */
#include "nq/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "native/ice/turn_link.h"

namespace nq::tls {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string host;
  uint16_t port = 0;
  std::chrono::milliseconds timeout{0};
  std::optional<Proxy> proxy;
  int opens = 0;
  // Raised by the stream's constructor and lowered by its destructor, so zero after a close shows
  // that the stream was really destroyed.
  int streams_alive = 0;
  // Set by the test: the answer the next recv_exact gives.
  RecvOutcome outcome = RecvOutcome::Filled;
  std::chrono::milliseconds recv_timeout{0};
  std::string written;
};

class MemoryStream : public TlsStream {
 public:
  explicit MemoryStream(Seen& s) : s_(s) { ++s_.streams_alive; }
  ~MemoryStream() override { --s_.streams_alive; }
  bool send_all(std::span<const uint8_t> bytes) override {
    s_.written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  RecvOutcome recv_exact(std::span<uint8_t> buf, std::chrono::milliseconds timeout) override {
    s_.recv_timeout = timeout;
    // The buffer is filled whatever the outcome, so only the return value tells the results apart.
    std::memset(buf.data(), 0x40, buf.size());
    return s_.outcome;
  }

 private:
  Seen& s_;
};

class MemoryConnector : public TlsConnector {
 public:
  explicit MemoryConnector(Seen& s) : s_(s) {}
  std::unique_ptr<TlsStream> open(const std::string& host, uint16_t port,
                                  std::chrono::milliseconds timeout,
                                  const std::optional<Proxy>& proxy) override {
    ++s_.opens;
    s_.host = host;
    s_.port = port;
    s_.timeout = timeout;
    s_.proxy = proxy;
    // This host name is how a test asks for a failed open. The arguments have been recorded by
    // then.
    if (host == "refuse.test") return nullptr;
    return std::make_unique<MemoryStream>(s_);
  }

 private:
  Seen& s_;
};

TEST(TlsCallbacks, OpenConvertsArguments) {
  Seen s;
  MemoryConnector c(s);
  struct Case {
    const char* host;
    int32_t timeout;
    int32_t kind;
    const char* phost;
    uint16_t pport;
    const char* puser;
    std::string want_host;
    std::chrono::milliseconds want_timeout;
    bool want_proxy;
    ProxyKind want_kind;
  };
  // The rows cover timeouts of 0 and -5, which become 1 ms, and the ways to end up without a
  // proxy: kind 0 or 3, port 0, or a proxy host that is not UTF-8. A malformed or null target host
  // does not stop the call; the connector receives an empty name.
  const Case cases[] = {
      {"relay.test", 0, 0, "", 0, "", "relay.test", 1ms, false, ProxyKind::HttpConnect},
      {"relay.test", -5, 1, "proxy.test", 3128, "u", "relay.test", 1ms, true,
       ProxyKind::HttpConnect},
      {"relay.test", 2500, 2, "proxy.test", 1080, nullptr, "relay.test", 2500ms, true,
       ProxyKind::Socks5},
      {"relay.test", 10, 2, "proxy.test", 0, "u", "relay.test", 10ms, false, ProxyKind::Socks5},
      {"relay.test", 10, 1, "\xff\xfe", 3128, "u", "relay.test", 10ms, false,
       ProxyKind::HttpConnect},
      {"bad\xc3", 10, 3, "proxy.test", 3128, "u", "", 10ms, false, ProxyKind::HttpConnect},
      {nullptr, 10, 0, nullptr, 0, nullptr, "", 10ms, false, ProxyKind::HttpConnect},
  };
  for (const auto& k : cases) {
    void* h = open(&c, k.host, 443, k.timeout, k.kind, k.phost, k.pport, k.puser, "pw");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(s.host, k.want_host);
    EXPECT_EQ(s.timeout, k.want_timeout);
    // An assertion rather than an expectation, because the lines below dereference the proxy.
    ASSERT_EQ(s.proxy.has_value(), k.want_proxy) << k.kind << " " << k.pport;
    if (k.want_proxy) {
      EXPECT_EQ(s.proxy->kind, k.want_kind);
      EXPECT_EQ(s.proxy->host, "proxy.test");
      EXPECT_EQ(s.proxy->port, k.pport);
      // A null user name arrives as an empty one and does not cancel the proxy.
      EXPECT_EQ(s.proxy->user, k.puser ? k.puser : "");
      EXPECT_EQ(s.proxy->password, "pw");
    }
    close(&c, h);
  }
  // Every handle was closed in the loop, so no stream may remain.
  EXPECT_EQ(s.streams_alive, 0);
  // A null stream must give a null handle, not a Tunnel with nothing in it.
  EXPECT_EQ(open(&c, "refuse.test", 443, 10, 0, "", 0, "", ""), nullptr);
}

TEST(TlsCallbacks, SendRecvCloseAndTheirGuards) {
  Seen s;
  MemoryConnector c(s);
  void* h = open(&c, "relay.test", 443, 10, 0, "", 0, "", "");
  ASSERT_NE(h, nullptr);
  const uint8_t bytes[3] = {'a', 'b', 'c'};
  EXPECT_EQ(send(&c, h, bytes, 3), 1);
  EXPECT_EQ(s.written, "abc");
  // For send, 0 is the failure value; the guards return it without reaching the stream.
  EXPECT_EQ(send(&c, h, nullptr, 3), 0);
  EXPECT_EQ(send(&c, nullptr, bytes, 3), 0);
  EXPECT_EQ(send(&c, h, bytes, -1), 0);

  uint8_t buf[4];
  const std::pair<RecvOutcome, int32_t> outcomes[] = {
      {RecvOutcome::Filled, 1}, {RecvOutcome::TimedOut, 0}, {RecvOutcome::Failed, -1}};
  for (auto [outcome, want] : outcomes) {
    s.outcome = outcome;
    // The timeout of 0 passed here must reach the stream as 1 ms, whatever the outcome.
    EXPECT_EQ(recv(&c, h, buf, 4, 0), want);
    EXPECT_EQ(s.recv_timeout, 1ms);
  }
  EXPECT_EQ(recv(&c, h, nullptr, 4, 10), -1);
  EXPECT_EQ(recv(&c, nullptr, buf, 4, 10), -1);

  // A negative length is refused before the tunnel's lock is taken.
  auto* tunnel = static_cast<Tunnel*>(h);
  // With the lock held here, a recv that locked before checking the length would hang instead of
  // returning -1.
  tunnel->mutex.lock();
  // Run on another thread because locking a std::mutex twice from the same thread is undefined.
  auto f = std::async(std::launch::async, [&] { return recv(&c, h, buf, -1, 10); });
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), -1);
  // Released before close, since destroying a locked mutex is undefined.
  tunnel->mutex.unlock();

  close(&c, nullptr);
  close(&c, h);
  EXPECT_EQ(s.streams_alive, 0);
}

TEST(TlsProvider, InstalledConnectorServesTheTurnLinks) {
  static Seen s;  // the installed connector lives on for the process
  // Installs the connector for the whole process, so TLS links made later in this program use it
  // too.
  ASSERT_TRUE(set_tls_provider(std::make_unique<MemoryConnector>(s)).has_value());
  EXPECT_TRUE(tls_available());
  std::string err;
  auto link = nq::ice::make_turn_tls_link("relay.test", 5349, 0, err);
  ASSERT_NE(link, nullptr) << err;
  EXPECT_EQ(s.timeout, 1ms);
  EXPECT_EQ(s.port, 5349);
  // A TURN ChannelData message: channel 0x4000, length 5, then five bytes of data. Over a stream
  // it is padded to a multiple of four, so these 9 bytes are written as 12.
  const uint8_t cd[9] = {0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(link->send(cd, sizeof cd));
  EXPECT_EQ(s.written.size(), 12u);  // padded
  EXPECT_EQ(s.streams_alive, 1);
  // Destroying the link must come back through the close callback, which ends the stream.
  link.reset();
  EXPECT_EQ(s.streams_alive, 0);

  // The connector's null travels up as a null link, with the reason left in err.
  EXPECT_EQ(nq::ice::make_turn_tls_link("refuse.test", 5349, 100, err), nullptr);
  EXPECT_EQ(err, "the platform could not open a TLS connection");
}

}  // namespace
}  // namespace nq::tls
