/*
 * Checks the TLS provider from both ends: callbacks that write into a Recorder are installed
 * through the C function, then links and streams are opened through the ICE layer and the recorded
 * calls are compared. The user pointer carries the Recorder, so the callbacks find the data of the
 * test that installed them. The installed connector outlives a single test, which is why the
 * fixture clears it afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/api/nq.h"
#include "native/ice/turn_link.h"

namespace {

// Records what the library hands to the provider.
struct Recorder {
  int connects = 0, closes = 0;
  std::string host, proxy_host, proxy_user, proxy_password;
  uint16_t port = 0, proxy_port = 0;
  // Starting at -1 lets a test tell a timeout or proxy kind of 0 that was really passed from one
  // that never arrived.
  int32_t timeout = -1, proxy_kind = -1;
  std::vector<std::vector<uint8_t>> sent;
  int32_t recv_result = 1;
  bool refuse = false;
  // Its address serves as the connection handle: it is not null, and the callbacks never read
  // through it.
  int handle_storage = 0;
};

void* rec_connect(void* user, const char* host, uint16_t port, int32_t timeout_ms, int32_t kind,
                  const char* phost, uint16_t pport, const char* puser, const char* ppass) {
  auto* r = static_cast<Recorder*>(user);
  ++r->connects;
  r->host = host;
  r->port = port;
  r->timeout = timeout_ms;
  r->proxy_kind = kind;
  r->proxy_host = phost;
  r->proxy_port = pport;
  r->proxy_user = puser;
  r->proxy_password = ppass;
  return r->refuse ? nullptr : &r->handle_storage;
}
int32_t rec_send(void* user, void*, const uint8_t* b, int32_t n) {
  static_cast<Recorder*>(user)->sent.emplace_back(b, b + n);
  return 1;
}
int32_t rec_recv(void* user, void*, uint8_t* buf, int32_t n, int32_t) {
  auto* r = static_cast<Recorder*>(user);
  for (int32_t i = 0; i < n; ++i)
    buf[i] = 0x40;  // a ChannelData header of channel 0x4040, length 0x4040
  // The result does not depend on the bytes just written, so a test can report zero or a negative
  // value at will.
  return r->recv_result;
}
void rec_close(void* user, void*) { ++static_cast<Recorder*>(user)->closes; }

nq_tls_provider record_for(Recorder& r) {
  return nq_tls_provider{&r, rec_connect, rec_send, rec_recv, rec_close};
}

class TlsProvider : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so no later test meets a connector whose user
  // pointer refers to a destroyed Recorder.
  void TearDown() override { nq_set_tls_provider(nullptr); }
};

TEST_F(TlsProvider, InstallRefuseAndClear) {
  Recorder r;
  nq_tls_provider p = record_for(r);
  ASSERT_EQ(nq_set_tls_provider(&p), 0);
  EXPECT_EQ(nq_tls_available(), 1);

  // A second recorder tells the providers apart: had one of the incomplete records been installed,
  // the connect below would be counted here and not in r.
  Recorder other;
  for (int missing = 0; missing < 3; ++missing) {
    nq_tls_provider bad = record_for(other);
    if (missing == 0) bad.connect = nullptr;
    if (missing == 1) bad.send = nullptr;
    if (missing == 2) bad.recv = nullptr;
    EXPECT_EQ(nq_set_tls_provider(&bad), -1);
  }
  std::string err;
  auto link = nq::ice::make_turn_tls_link("relay.test", 5349, 0, err);
  ASSERT_NE(link, nullptr) << err;
  EXPECT_EQ(r.connects, 1);  // the first provider stayed
  EXPECT_EQ(other.connects, 0);

  EXPECT_EQ(nq_set_tls_provider(nullptr), 0);
  EXPECT_EQ(nq_tls_available(), 0);
}

TEST_F(TlsProvider, ConnectArgumentsAndRefusal) {
  Recorder r;
  nq_tls_provider p = record_for(r);
  ASSERT_EQ(nq_set_tls_provider(&p), 0);
  struct Case {
    int kind;
    std::string host;
    int32_t want_kind;
  };
  // Kinds 1 and 2 keep their number only when a host is given. Kind 1 with an empty host, kind 0,
  // and 7, which is neither proxy kind, all reach the callback as 0.
  const Case cases[] = {{1, "", 0},
                        {1, "proxy.test", 1},
                        {2, "proxy.test", 2},
                        {0, "proxy.test", 0},
                        {7, "proxy.test", 0}};
  for (const auto& c : cases) {
    nq::net::ProxyConfig proxy;
    proxy.kind = static_cast<nq::net::ProxyKind>(c.kind);
    proxy.host = c.host;
    proxy.port = 3128;
    proxy.user = "pu";
    proxy.password = "pp";
    std::string err;
    auto link = nq::ice::make_turn_tls_link("relay.test", 5349, 0, err, proxy);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(r.proxy_kind, c.want_kind) << c.kind << " " << c.host;
    // The texts and port go across whatever the kind.
    EXPECT_EQ(r.proxy_host, c.host);
    EXPECT_EQ(r.proxy_port, 3128);
    EXPECT_EQ(r.proxy_user, "pu");
    EXPECT_EQ(r.proxy_password, "pp");
  }
  EXPECT_EQ(r.host, "relay.test");
  EXPECT_EQ(r.port, 5349);
  EXPECT_EQ(r.timeout, 0);

  // A null handle from the callback must give a null link, with the connector's own message handed
  // back through err.
  r.refuse = true;
  std::string err;
  EXPECT_EQ(nq::ice::make_turn_tls_link("relay.test", 5349, 1000, err), nullptr);
  EXPECT_EQ(err, "the platform could not open a TLS connection");
}

TEST_F(TlsProvider, StreamForwardsAndClosesExactlyOnce) {
  Recorder r;
  nq_tls_provider p = record_for(r);
  ASSERT_EQ(nq_set_tls_provider(&p), 0);
  std::string err;
  auto link = nq::ice::make_turn_tls_link("relay.test", 5349, 1000, err);
  ASSERT_NE(link, nullptr);
  // A ChannelData message: channel 0x4000, length 4, then four bytes of data. Its size is already
  // a multiple of four, so it needs no padding and must reach the provider as one send of exactly
  // these eight bytes.
  const uint8_t msg[8] = {0x40, 0x00, 0x00, 0x04, 1, 2, 3, 4};
  ASSERT_TRUE(link->send(msg, sizeof msg));
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], std::vector<uint8_t>(msg, msg + 8));

  uint8_t buf[64];
  r.recv_result = 0;
  EXPECT_EQ(link->recv(buf, sizeof buf, 10), 0);
  // Using -9 and not -1 shows that a negative provider result is normalised on the way up, not
  // handed through.
  r.recv_result = -9;
  EXPECT_EQ(link->recv(buf, sizeof buf, 10), -1);
  // Destroying the link also destroys the stream it holds, and that must produce the single close
  // call.
  link.reset();
  EXPECT_EQ(r.closes, 1);

  // A close of the stream itself, then its destruction: still one close.
  Recorder q;
  nq_tls_provider pq = record_for(q);
  ASSERT_EQ(nq_set_tls_provider(&pq), 0);
  auto stream = nq::ice::open_tls_stream("relay.test", 5349, 1000, {}, err);
  ASSERT_NE(stream, nullptr);
  stream->close();
  stream->close();
  // The handle is gone after close, so both calls must fail inside the stream. The recorder would
  // answer 1 to either, so a call that still reached it would look like success.
  EXPECT_FALSE(stream->send_all(msg, sizeof msg));
  EXPECT_EQ(stream->recv_exact(buf, 4, 10), -1);
  stream.reset();
  EXPECT_EQ(q.closes, 1);
}

TEST_F(TlsProvider, NullCloseIsAccepted) {
  Recorder r;
  nq_tls_provider p = record_for(r);
  // With no close callback installed the count stays 0, and destroying the link must get by
  // without calling through the null pointer.
  p.close = nullptr;
  ASSERT_EQ(nq_set_tls_provider(&p), 0);
  std::string err;
  auto link = nq::ice::make_turn_tls_link("relay.test", 5349, 1000, err);
  ASSERT_NE(link, nullptr);
  link.reset();
  EXPECT_EQ(r.closes, 0);
}

}  // namespace
