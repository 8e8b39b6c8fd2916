// The client against the test rendezvous server over real HTTPS on loopback: every
// operation on every road (pinned or CA-signed, direct or through microsocks and tinyproxy),
// what goes on the wire, and the server's faults.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/fleet/fleet.h"
#include "quindrel/rendezvous/labels.h"
#include "quindrel/rendezvous/rendezvous.h"
#include "quindrel/tls/tls.h"
#include "tests/fixtures/net_servers.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/fixtures/tls_pki.h"
#include "tests/support/fake_clock.h"

namespace quindrel::rendezvous {
namespace {

using nq::testing::RendezvousServer;
using quindrel::chat::testing::alice;
using quindrel::chat::testing::bob;
using namespace std::chrono_literals;

// The fingerprint's URI form is what offers are addressed to and what the directory is looked up
// by.
std::string link_of(const nq::identity::Identity& id) { return id.fingerprint().uri(); }

// An outcome as a count of items (offers, ICE entries), keeping the error.
template <class T, class F>
Result<size_t> counted(const Result<T>& r, F count) {
  // Results of different value types become one type here, so a single loop or table can hold
  // them; kind, status and detail pass through untouched.
  if (!r) return std::unexpected(r.error());
  // A void result has nothing to dereference, and if constexpr keeps *r from being compiled for
  // it.
  if constexpr (std::is_void_v<T>)
    return count();
  else
    return count(*r);
}
// Accepts any arguments or none, so it serves void results too. It gives 0, the same as the
// default items of an Outcome.
const auto none = [](auto&&...) { return size_t{0}; };
const auto size_of = [](const auto& v) { return v.size(); };

// Without a pin the certificate is judged against an authority, which options.ca_file can supply.
// A failed make is recorded as a test failure and gives null, which every_operation checks for
// before its first call.
std::shared_ptr<Rendezvous> client(const std::string& url, std::optional<std::string> pin,
                                   std::optional<ProxySettings> proxy = std::nullopt,
                                   Options options = {}) {
  auto rv = Rendezvous::make(url, std::move(pin), std::move(proxy), options);
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(rv) << rv.error().display();
  return rv ? *rv : nullptr;
}

// Blocks (real time, bounded) until the server has seen n requests of the operation.
bool seen(const RendezvousServer& s, const std::string& op, size_t n) {
  // 500 polls 10 ms apart give up after about five seconds, so a request that never arrives fails
  // the caller's check.
  for (int i = 0; i < 500; ++i) {
    if (s.requests_of(op) >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Fixture over two HTTPS servers shared by the whole suite, one reached by its pin and one whose
// certificate the test authority signed. Because they are shared, queued offers, request logs and
// connection counts carry over from test to test: a test that expects an exact number of offers
// drains the queue first, and one that counts requests or connections compares with a number taken
// beforehand.
class RendezvousRoads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The authority comes first, since the signed server's options take their certificate and key
    // files from it.
    pki_ = new nq::testing::TestPki();
    pinned_ = new RendezvousServer();
    RendezvousServer::Options ca;
    ca.cert_file = pki_->pem("server");
    ca.key_file = pki_->key("server");
    signed_ = new RendezvousServer(ca);
  }
  // The reverse of the order of creation, so the signed server is gone before the authority whose
  // files it was given.
  static void TearDownTestSuite() {
    delete signed_;
    delete pinned_;
    delete pki_;
  }
  // This runs even when a test stopped at a fatal assertion, so a fault or a shortened wait cannot
  // reach the next test through the shared servers.
  void TearDown() override {
    for (auto* s : {pinned_, signed_}) {
      s->clear_faults();
      s->malformed_offers(false);
      s->reserve_ids(false);
      s->wait_limit(5s);
    }
  }

  // Every operation, in the order a user's day would run them.
  static void every_operation(RendezvousServer& server, const std::shared_ptr<Rendezvous>& rv) {
    // A fatal assertion returns from this function only, not from the test that called it, so the
    // test still goes on to its next road.
    ASSERT_TRUE(rv);
    // The limit is lowered to 100 ms further down, so the starting value is set here and not
    // assumed; the held wait needs the longer one.
    server.wait_limit(5s);
    auto reg = rv->register_identity(alice());
    ASSERT_TRUE(reg) << reg.error().display();
    ASSERT_TRUE(rv->register_identity(bob()));
    ASSERT_TRUE(rv->collect(bob()));  // drain what an earlier road left

    auto dir = rv->lookup(link_of(bob()));
    ASSERT_TRUE(dir) << dir.error().display();
    // What registering Bob published must come back unchanged, both the key and the card.
    EXPECT_EQ(dir->identity_key, bob().public_key());
    EXPECT_EQ(dir->platform, "desktop");
    EXPECT_TRUE(dir->reachable);
    EXPECT_EQ(dir->dh, chat::auth::card_of(bob()));
    // Nobody registered this link. The server's 404 must arrive as Failure::Status with its
    // number, not as an unreadable body or an empty entry.
    auto missing = rv->lookup("nq://" + std::string(52, 'A'));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Failure::Status);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_EQ(missing.error().display(), "rendezvous returned 404");

    // The arguments are recipient, sender, payload, quiet and kind, with an optional push last.
    ASSERT_TRUE(rv->send(link_of(bob()), link_of(alice()), "sealed-1", false, "chat"));
    auto got = rv->collect(bob());
    ASSERT_TRUE(got) << got.error().display();
    // Exactly one, because the collect above emptied Bob's queue.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].payload, "sealed-1");
    EXPECT_EQ((*got)[0].from, link_of(alice()));
    EXPECT_FALSE((*got)[0].id.empty());
    // The envelope names the server it came from, by the client's own base address.
    EXPECT_EQ((*got)[0].server, rv->base());

    // A wait held open is woken by an offer.
    const size_t waits = server.requests_of("wait");
    // The wait blocks, so it needs a thread of its own while this one sends the offer that wakes
    // it.
    auto woken = std::async(std::launch::async, [&] { return rv->wait(bob()); });
    // The count was read before the launch, so one more means that this very wait has arrived.
    // Sending earlier could put the offer in the queue first, and the test would then show a plain
    // delivery instead of a wake-up.
    ASSERT_TRUE(seen(server, "wait", waits + 1));
    ASSERT_TRUE(rv->send(link_of(bob()), link_of(alice()), "sealed-2", true, "call", "cancel"));
    auto w = woken.get();
    ASSERT_TRUE(w) << w.error().display();
    ASSERT_EQ(w->size(), 1u);
    EXPECT_EQ((*w)[0].payload, "sealed-2");
    // With nothing queued the server's limit ends the wait with no offers.
    server.wait_limit(100ms);
    auto idle = rv->wait(bob());
    ASSERT_TRUE(idle) << idle.error().display();
    EXPECT_TRUE(idle->empty());

    auto ice = rv->ice_servers();
    ASSERT_TRUE(ice) << ice.error().display();
    ASSERT_EQ(ice->entries.size(), 2u);
    EXPECT_EQ(ice->entries[1].urls, std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp"});
    EXPECT_EQ(ice->realm, "test");

    auto list = rv->fleet();
    ASSERT_TRUE(list) << list.error().display();
    // The client hands over the list as it received it. Verifying it here with the server's fleet
    // key shows that it came through whole.
    auto manifest = fleet::verify(*list, server.fleet_key());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->endpoints.at(0).url, server.url());
    EXPECT_EQ(manifest->endpoints.at(0).pin, server.pin());
  }

  // With socks5 false the proxy is spoken to with HTTP CONNECT. Leaving the user name out means no
  // credentials are sent, whatever the password.
  static ProxySettings proxy(uint16_t port, bool socks5, std::string user = "",
                             std::string password = "") {
    ProxySettings p;
    p.host = "127.0.0.1";
    p.port = port;
    p.socks5 = socks5;
    p.username = std::move(user);
    p.password = std::move(password);
    return p;
  }
  // Lets the CA-signed server be accepted without a pin; UnreachableServers shows the same address
  // refused when this is left out.
  Options trusting_ca() const {
    Options o;
    o.ca_file = pki_->pem("ca");
    return o;
  }
  std::string signed_url() const { return "https://localhost:" + std::to_string(signed_->port()); }

  // These are static because the suite's set-up and tear-down are static and run once, while gtest
  // makes a new fixture object for each test.
  static nq::testing::TestPki* pki_;
  static RendezvousServer* pinned_;
  static RendezvousServer* signed_;
};
nq::testing::TestPki* RendezvousRoads::pki_ = nullptr;
RendezvousServer* RendezvousRoads::pinned_ = nullptr;
RendezvousServer* RendezvousRoads::signed_ = nullptr;

TEST_F(RendezvousRoads, EveryOperationDirect) {
  {
    // The trace tells the roads apart in a failure report, since a failing line inside
    // every_operation is the same for both.
    SCOPED_TRACE("pinned, self-signed");
    every_operation(*pinned_, client(pinned_->url(), pinned_->pin()));
  }
  {
    SCOPED_TRACE("CA-signed, system verifier by name");
    every_operation(*signed_, client(signed_url(), std::nullopt, std::nullopt, trusting_ca()));
  }
}

TEST_F(RendezvousRoads, EveryOperationThroughSocks5) {
  auto open = nq::testing::start_microsocks();
  auto locked = nq::testing::start_microsocks("quin", "s3cret");
  {
    SCOPED_TRACE("pinned, no credentials");
    every_operation(*pinned_, client(pinned_->url(), pinned_->pin(), proxy(open->port(), true)));
  }
  {
    SCOPED_TRACE("CA-signed, with credentials; the proxy resolves the name");
    every_operation(*signed_, client(signed_url(), std::nullopt,
                                     proxy(locked->port(), true, "quin", "s3cret"), trusting_ca()));
  }
  // The user is right and the password wrong. The proxy refuses before the rendezvous server is
  // reached, so there is no status of that server to report and the kind is Unreachable.
  auto wrong = client(pinned_->url(), pinned_->pin(), proxy(locked->port(), true, "quin", "nope"));
  auto r = wrong->lookup(link_of(bob()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Unreachable);
}

TEST_F(RendezvousRoads, EveryOperationThroughHttpConnect) {
  auto open = nq::testing::start_tinyproxy();
  auto locked = nq::testing::start_tinyproxy("quin", "s3cret");
  {
    SCOPED_TRACE("CA-signed, no credentials");
    every_operation(*signed_,
                    client(signed_url(), std::nullopt, proxy(open->port(), false), trusting_ca()));
  }
  {
    SCOPED_TRACE("pinned, with credentials");
    every_operation(*pinned_, client(pinned_->url(), pinned_->pin(),
                                     proxy(locked->port(), false, "quin", "s3cret")));
  }
  // This refusal is itself an HTTP answer, but it comes from the proxy. Failure::Status stands for
  // what the rendezvous server answers, so the kind is still Unreachable.
  auto wrong = client(pinned_->url(), pinned_->pin(), proxy(locked->port(), false, "quin", "x"));
  auto r = wrong->lookup(link_of(bob()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Unreachable);
}

// The environment's proxy variables never steer the client: none is used without proxy
// settings, and the no-proxy list cannot bypass a configured one.
TEST_F(RendezvousRoads, TheEnvironmentsProxiesAreIgnored) {
  auto locked = nq::testing::start_microsocks("quin", "s3cret");
  // Nobody listens on this port, so a client that obeyed the variables would fail. The success of
  // the direct request is what shows they were ignored.
  const std::string dead =
      "socks5h://127.0.0.1:" + std::to_string(nq::testing::free_loopback_port());
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy"})
    ::setenv(v, dead.c_str(), 1);
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  auto direct = client(pinned_->url(), pinned_->pin());
  auto found = direct->ice_servers();
  // If the no-proxy list of "*" were honoured, this request would go direct and succeed in spite
  // of its wrong password.
  auto through = client(pinned_->url(), pinned_->pin(), proxy(locked->port(), true, "quin", "x"));
  auto refused = through->ice_servers();
  auto carried =
      client(pinned_->url(), pinned_->pin(), proxy(locked->port(), true, "quin", "s3cret"))
          ->ice_servers();
  // The results are checked only after the variables are gone. A fatal assertion placed before
  // this loop could return early and leave them set for the tests that follow in the same process.
  for (const char* v :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
    ::unsetenv(v);
  EXPECT_TRUE(found) << found.error().display();
  ASSERT_FALSE(refused);  // went to the proxy, which refused the wrong password
  EXPECT_EQ(refused.error().kind, Failure::Unreachable);
  EXPECT_TRUE(carried) << carried.error().display();  // and carried the right one
}

// A refused pin says so in words the user can act on; no failure text names the request's
// address or the server's base address.
TEST_F(RendezvousRoads, FailuresSayWhyWithoutTheServersAddress) {
  const std::string closed =
      "https://127.0.0.1:" + std::to_string(nq::testing::free_loopback_port());
  struct Case {
    const char* what;
    std::string url;
    std::string pin;
    std::string detail_has;
  };
  // The first case reaches a live server whose certificate does not match the pin, so the detail
  // must say just that; the second gets no connection at all.
  const Case cases[] = {
      {"another pin", pinned_->url(), std::string(64, 'a'), std::string(tls::kPinMismatch)},
      {"nobody listening", closed, pinned_->pin(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rv = client(c.url, c.pin);
    ASSERT_TRUE(rv);
    // send_all is tried beside the single calls because it has its own way of returning failures,
    // one result for each offer, here a span of one.
    const Offer offer{"to-x", "from-y", "p", true, "chat", std::nullopt};
    for (const auto& r :
         {counted(rv->lookup(link_of(bob())), none), counted(rv->ice_servers(), none),
          counted(rv->send_all(std::span(&offer, 1)).at(0), none)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Failure::Unreachable);
      EXPECT_NE(r.error().detail.find(c.detail_has), std::string::npos) << r.error().detail;
      // The first search looks for the base address, the second for any https address, such as
      // that of the full request.
      EXPECT_EQ(r.error().detail.find(c.url), std::string::npos) << r.error().detail;
      EXPECT_EQ(r.error().detail.find("https://"), std::string::npos) << r.error().detail;
    }
  }
}

TEST_F(RendezvousRoads, WhatGoesOnTheWire) {
  // The two extra slashes at the end must be trimmed before the path is joined on; the check of
  // reg.op below depends on it.
  auto rv = client(pinned_->url() + "//", pinned_->pin());
  // The log holds the requests of earlier tests too. The five calls below run one after another,
  // so they take the places from before to before + 4.
  const size_t before = pinned_->requests().size();
  ASSERT_TRUE(rv->register_identity(alice()));
  ASSERT_TRUE(rv->send("to-x", "from-y", "p", false, "chat"));
  ASSERT_TRUE(rv->send("to-x", "from-y", "p", true, "call", "cancel"));
  ASSERT_TRUE(rv->collect(alice()));
  ASSERT_TRUE(rv->fleet());
  const auto all = pinned_->requests();
  ASSERT_EQ(all.size(), before + 5);
  const auto& reg = all[before];
  const auto& offer = all[before + 1];
  const auto& pushed = all[before + 2];
  const auto& collect = all[before + 3];
  const auto& fleet = all[before + 4];

  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.op, "register");  // no doubled slash before "rtc"
  EXPECT_EQ(reg.headers.at("content-type"), "application/json");
  EXPECT_EQ(reg.headers.at("accept"), "application/json");
  EXPECT_EQ(reg.headers.at("user-agent"), "Quindrel-desktop/0.1.0");
  // nlohmann::json keeps an object's keys sorted, so the names alone say nothing about their order
  // on the wire. That is shown by comparing the raw body with dump() below.
  auto body = nlohmann::json::parse(reg.body);
  std::vector<std::string> names;
  for (auto it = body.begin(); it != body.end(); ++it) names.push_back(it.key());
  const std::vector<std::string> want{"dh_key",       "dh_signature", "fingerprint",
                                      "identity_key", "platform",     "pq_key",
                                      "pq_signature", "push_token",   "signature"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(reg.body, body.dump());  // compact, in that order on the wire
  EXPECT_EQ(body["fingerprint"], link_of(alice()));
  const std::string fp = body["fingerprint"];  // as rendered: capitals, signed in lower case
  EXPECT_TRUE(std::any_of(fp.begin(), fp.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }));
  EXPECT_EQ(body["push_token"], "");

  // The first offer was sent without a push, so the key is left out altogether and not written as
  // null; the second carries it between payload and quiet.
  EXPECT_EQ(offer.body,
            R"({"from":"from-y","kind":"chat","payload":"p","quiet":false,"to":"to-x"})");
  EXPECT_EQ(
      pushed.body,
      R"({"from":"from-y","kind":"call","payload":"p","push":"cancel","quiet":true,"to":"to-x"})");

  // The query: link and base64 signature form-encoded, in order, decoded back intact.
  EXPECT_TRUE(collect.raw_query.starts_with("fingerprint=nq%3A%2F%2F"));
  EXPECT_NE(collect.raw_query.find("&signature="), std::string::npos);
  // Base64 uses both characters and the link contains slashes, so each must be percent-encoded. A
  // bare plus would be read as a space by a form decoder.
  EXPECT_EQ(collect.raw_query.find_first_of("/+"), std::string::npos);
  // Only the two that follow the parameter names; any padding at the end of the signature must be
  // encoded.
  EXPECT_EQ(std::count(collect.raw_query.begin(), collect.raw_query.end(), '='), 2);
  EXPECT_EQ(collect.query.at("fingerprint"), link_of(alice()));
  // The signed statement is rebuilt from Alice's link and the hour, so a signature damaged by
  // encoding or decoding would not verify.
  EXPECT_TRUE(nq::identity::verify(
      alice().public_key(),
      collect_statement(link_of(alice()), hour_of(nq::util::steady_clock().wall_ms())),
      collect.query.at("signature")));

  // Registering asks for JSON, but the fleet list is taken as it is, so no accept header goes with
  // it.
  EXPECT_EQ(fleet.headers.count("accept"), 0u);
}

// The server accepts the hour before and after its own, and nothing further.
TEST_F(RendezvousRoads, SignaturesHoldForTheNeighbouringHoursOnly) {
  const int64_t now = nq::util::steady_clock().wall_ms();
  const struct {
    int64_t shift_hours;
    bool accepted;
  } cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift_hours);
    nq::testing::FakeClock clock;
    // An hour is 3,600,000 ms, so a shift of -1 makes the client sign for the hour before the
    // server's.
    clock.set_wall_ms(now + c.shift_hours * 3'600'000);
    Options o;
    // The options hold a pointer, so the clock is declared before the client and is destroyed
    // after it.
    o.clock = &clock;
    auto rv = client(pinned_->url(), pinned_->pin(), std::nullopt, o);
    for (auto r :
         {counted(rv->register_identity(bob()), none), counted(rv->collect(bob()), none)}) {
      EXPECT_EQ(r.has_value(), c.accepted);
      if (!r) {
        EXPECT_EQ(r.error().kind, Failure::Status);
        // The server was reached and turned the signature down, which makes this a status and not
        // an unreachable server.
        EXPECT_EQ(r.error().status, 401);
      }
    }
  }
}

// One table over the server's knobs: what each fault of an operation gives the caller.
TEST_F(RendezvousRoads, ServerFaults) {
  auto rv = client(pinned_->url(), pinned_->pin());
  ASSERT_TRUE(rv->register_identity(bob()));
  using F = RendezvousServer::Fault;
  // The enumerators index the names below, so both lists must keep the same order. The names are
  // what the server's faults and request counts go by.
  enum Op { Register, Lookup, Wait, Collect, Offer, Ice, Fleet };
  const char* names[] = {"register", "lookup", "wait", "collect", "offer", "ice", "fleet"};
  // On success only items is compared, on failure only kind, status and detail, and detail just
  // where a row gives one.
  struct Outcome {
    bool ok;
    Failure kind = Failure::Status;
    uint16_t status = 0;
    std::string detail = {};
    size_t items = 0;  // offers or ICE entries when ok
  };
  // A fault lists status, delay, body and declared length, with the later ones left out where not
  // needed. A status of 0 leaves the reply a success, so a row can test the body alone.
  struct Case {
    Op op;
    F fault;
    Outcome want;
  };
  // One byte over the bound is the smallest body that must be refused for its size.
  const std::string huge(kMaxAnswerBytes + 1, ' ');
  // 400 payloads of 3,300 bytes make at least 1,320,000 bytes. That is over the 1,048,576 allowed
  // for other answers and far below the 67,108,864 allowed for offers, so the rows using it tell
  // the two bounds apart.
  std::string backlog = R"({"offers":[)";
  for (int i = 0; i < 400; ++i)
    backlog += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"(","payload":")" +
               std::string(3300, 'p') + "\"}";
  backlog += "]}";
  // An empty body is a success where the caller needs nothing from it, but not for a lookup, which
  // needs an identity key. The mixed offer list has five elements and counts 3: the empty payload
  // and the missing one are dropped, while an odd age costs no offer its place. The mixed ICE list
  // counts 1: its first entry has no usable URL and its second gives a bare string instead of a
  // list, which leaves stun:y.
  const Case cases[] = {
      {Register, F{500}, {false, Failure::Status, 500}},
      {Register, F{0, 0ms, ""}, {true}},
      {Register, F{0, 0ms, "<html>"}, {false, Failure::Unreadable}},
      {Lookup, F{301}, {false, Failure::Status, 301}},
      {Lookup, F{0, 0ms, ""}, {false, Failure::Unreadable, 0, "no identity_key"}},
      {Lookup,
       F{0, 0ms, R"({"identity_key":""})"},
       {false, Failure::Unreadable, 0, "no identity_key"}},
      {Lookup, F{0, 0ms, "not json"}, {false, Failure::Unreadable}},
      {Wait, F{0, 0ms, ""}, {true, {}, 0, {}, 0}},
      {Wait, F{0, 0ms, "{}"}, {true, {}, 0, {}, 0}},
      {Wait, F{0, 0ms, R"({"offers":5})"}, {true, {}, 0, {}, 0}},
      {Wait, F{404}, {false, Failure::Status, 404}},
      {Collect, F{0, 0ms, "[1,2"}, {false, Failure::Unreadable}},
      // A wait or collect answer is handed over once sent: a backlog over the other answers'
      // bound is read whole, up to a bound of its own.
      {Collect, F{0, 0ms, backlog}, {true, {}, 0, {}, 400}},
      {Wait, F{0, 0ms, backlog}, {true, {}, 0, {}, 400}},
      // Refused by its declared length before it is read: the bytes sent are fewer, so a read
      // to its end would fail otherwise.
      {Collect,
       F{0, 0ms, "[]", kMaxOffersAnswerBytes + 1},
       {false, Failure::Unreadable, 0, "answer larger than 67108864 bytes"}},
      {Register,
       F{0, 0ms, huge},
       {false, Failure::Unreadable, 0, "answer larger than 1048576 bytes"}},
      // No length given: counted as it comes.
      {Register,
       F{0, 0ms, huge, RendezvousServer::kUnsized},
       {false, Failure::Unreadable, 0, "answer larger than 1048576 bytes"}},
      {Collect,
       F{0, 0ms,
         R"({"offers":[{"payload":"a","age_seconds":7},{"payload":""},{"id":"x"},)"
         R"({"payload":"b","age_seconds":-3},{"payload":"c","age_seconds":7.5}]})"},
       {true, {}, 0, {}, 3}},
      {Offer, F{0, 0ms, ""}, {true}},
      {Offer, F{0, 0ms, "<html>"}, {false, Failure::Unreadable}},
      {Offer, F{503}, {false, Failure::Status, 503}},
      {Ice, F{0, 0ms, ""}, {true, {}, 0, {}, 0}},
      {Ice,
       F{0, 0ms, R"({"ice_servers":[{"urls":["",3]},{"urls":"stun:x"},{"urls":["stun:y"]}]})"},
       {true, {}, 0, {}, 1}},
      {Ice, F{0, 0ms, "nope"}, {false, Failure::Unreadable}},
      {Fleet, F{0, 0ms, ""}, {true}},
      {Fleet, F{0, 0ms, "not json, taken unchanged"}, {true}},
      {Fleet, F{302}, {false, Failure::Status, 302}},
      {Fleet, F{0, 0ms, std::string(kMaxAnswerBytes + 1, 'x')}, {false, Failure::Unreadable}},
  };
  for (const auto& c : cases) {
    // The body is cut to 60 characters because the oversized ones would put a megabyte or more in
    // the report. A fault without a body is shown as "(real)".
    SCOPED_TRACE(std::string(names[c.op]) + " " + std::to_string(c.fault.status) + " " +
                 std::string(c.fault.body ? std::string_view(*c.fault.body).substr(0, 60)
                                          : std::string_view("(real)")));
    // The row before may have left its fault in place, so it is cleared before this row's is set.
    pinned_->clear_faults();
    pinned_->fault(names[c.op], c.fault);
    const size_t before = pinned_->requests_of(names[c.op]);
    // No row expects Failure::Sign, so an operation that the switch did not handle would fail its
    // row.
    Result<size_t> r = std::unexpected(Error{Failure::Sign, {}});
    switch (c.op) {
      case Register:
        r = counted(rv->register_identity(bob()), none);
        break;
      case Lookup:
        r = counted(rv->lookup(link_of(bob())), none);
        break;
      case Wait:
        r = counted(rv->wait(bob()), size_of);
        break;
      case Collect:
        r = counted(rv->collect(bob()), size_of);
        break;
      case Offer:
        r = counted(rv->send("x", "y", "p", false, "chat"), none);
        break;
      case Ice:
        r = counted(rv->ice_servers(), [](const IceServers& v) { return v.entries.size(); });
        break;
      case Fleet:
        r = counted(rv->fleet(), none);
        break;
    }
    EXPECT_EQ(pinned_->requests_of(names[c.op]), before + 1);  // no redirect was followed
    ASSERT_EQ(r.has_value(), c.want.ok) << (r ? "" : r.error().display());
    if (r) {
      EXPECT_EQ(*r, c.want.items);
    } else {
      EXPECT_EQ(r.error().kind, c.want.kind);
      EXPECT_EQ(r.error().status, c.want.status);
      if (!c.want.detail.empty()) {
        EXPECT_EQ(r.error().detail, c.want.detail);
      }
    }
  }
}

TEST_F(RendezvousRoads, AgesAndOddElementsOfAnOfferList) {
  auto rv = client(pinned_->url(), pinned_->pin());
  ASSERT_TRUE(rv->register_identity(bob()));
  // Offers left by an earlier test are drained, so the exact counts further down hold.
  ASSERT_TRUE(rv->collect(bob()));
  // Each element has a payload, so all four are kept and only the odd fields fall back. An age of
  // 7 becomes 7000 ms, while -3, 7.5 and the string "7" are not whole, non-negative numbers and
  // become 0. The id 5 is not a string and reads as empty.
  pinned_->fault("collect",
                 {0, 0ms,
                  R"({"offers":[{"payload":"a","age_seconds":7,"id":"i","from":"f"},)"
                  R"({"payload":"b","age_seconds":-3,"id":5},{"payload":"c","age_seconds":7.5},)"
                  R"({"payload":"d","age_seconds":"7"}]})"});
  auto got = rv->collect(bob());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].age_ms, 7000);
  EXPECT_EQ((*got)[0].id, "i");
  EXPECT_EQ((*got)[0].from, "f");
  EXPECT_EQ((*got)[1].id, "");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ((*got)[i].age_ms, 0) << i;

  // The server's own malformed elements are skipped, the real offer kept.
  pinned_->clear_faults();
  pinned_->malformed_offers(true);
  ASSERT_TRUE(rv->send(link_of(bob()), "a", "real", false, "chat"));
  got = rv->collect(bob());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].payload, "real");

  // A server that serves offers again gives the same ids again (the inbox de-duplicates).
  pinned_->malformed_offers(false);
  pinned_->reserve_ids(true);
  ASSERT_TRUE(rv->send(link_of(bob()), "a", "again", false, "chat"));
  // The two collects run in the order written, and with the knob on the first must not use up the
  // offer.
  auto first = rv->collect(bob()), second = rv->collect(bob());
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*first)[0].id, (*second)[0].id);
  // With the knob off again, the collect that follows takes the offer away, so it is not there for
  // a later test.
  pinned_->reserve_ids(false);
  ASSERT_TRUE(rv->collect(bob()));
}

TEST_F(RendezvousRoads, UnreachableServers) {
  // A closed port; the detail never carries the request's URL.
  {
    // This test closes its own server, as closing a shared one would break the tests after it.
    RendezvousServer gone;
    const std::string url = gone.url();
    gone.close();
    auto rv = client(url, gone.pin());
    auto r = rv->lookup(link_of(bob()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Unreachable);
    EXPECT_EQ(r.error().detail.find(url), std::string::npos) << r.error().detail;
  }
  const size_t before = pinned_->requests().size() + signed_->requests().size();
  // Another certificate's pin, and a CA-signed server without its authority in the store.
  for (auto rv : {client(pinned_->url(), std::string(64, 'a')), client(signed_url(), std::nullopt),
                  client(signed_url(), pinned_->pin())}) {
    // The third client holds the other server's pin against the CA-signed certificate. The
    // certificate is judged in the TLS handshake, before a request is written, which is why the
    // request counts below must not move.
    auto r = rv->ice_servers();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Unreachable);
  }
  EXPECT_EQ(pinned_->requests().size() + signed_->requests().size(), before);  // none went out
  // A pin in capitals is the same pin.
  std::string upper = pinned_->pin();
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the inner cast.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(client(pinned_->url(), upper)->ice_servers());
}

// The whole request's time-out, and a stop token, end a held request early.
TEST_F(RendezvousRoads, TimeOutsAndStops) {
  auto rv = client(pinned_->url(), pinned_->pin());
  // With neither status nor body the real answer is kept, only held back for three seconds, far
  // longer than the 200 ms allowed below.
  pinned_->fault("ice", {0, 3s});
  Request slow;
  slow.op = "ice";
  slow.timeout = 200ms;
  // perform takes the request itself, where a time-out can be set for this one call.
  auto r = rv->perform(slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Unreachable);

  ASSERT_TRUE(rv->register_identity(bob()));
  // Twenty seconds is more than the ten that held.wait_for allows, so only the stop can end the
  // wait in time.
  pinned_->wait_limit(20s);
  std::stop_source stop;
  const size_t waits = pinned_->requests_of("wait");
  auto held = std::async(std::launch::async, [&] { return rv->wait(bob(), stop.get_token()); });
  // The stop must come while the server holds the request; asked for sooner, it could find nothing
  // to interrupt.
  ASSERT_TRUE(seen(*pinned_, "wait", waits + 1));
  stop.request_stop();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  auto w = held.get();
  // A stopped wait is a failure and not an empty list, so a caller can tell it from a wait that
  // ran out with nothing queued.
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Failure::Unreachable);
}

TEST_F(RendezvousRoads, OneClientServesManyThreadsAtOnce) {
  auto rv = client(pinned_->url(), pinned_->pin());
  const size_t connections_before = pinned_->connections();
  ASSERT_TRUE(rv->register_identity(alice()));
  ASSERT_TRUE(rv->register_identity(bob()));
  ASSERT_TRUE(rv->collect(bob()));
  std::vector<std::thread> threads;
  // The threads count their failures here instead of asserting, since a fatal assertion would only
  // return from the thread's own lambda.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!rv->lookup(link_of(alice()))) ++failures;
        // With t below 4 and i below 10, t * 100 + i gives each offer a payload of its own; thread
        // 2 sends 200 to 209.
        if (!rv->send(link_of(bob()), "t", std::to_string(t * 100 + i), false, "chat")) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto got = rv->collect(bob());
  ASSERT_TRUE(got);
  // Four threads sent ten offers each, and the queue was empty before they started.
  EXPECT_EQ(got->size(), 40u);
  // Requests keep the connections of the handles they take: one per thread at once, none
  // per request.
  EXPECT_LE(pinned_->connections() - connections_before, 4u);
}

// A wave's offers go at once, each with its own result, as a single post goes on the wire;
// the next waves reuse the wave's connections.
TEST_F(RendezvousRoads, AWaveOfOffersGoesAtOnceOverConnectionsKeptForTheNext) {
  auto rv = client(pinned_->url(), pinned_->pin());
  ASSERT_TRUE(rv->register_identity(bob()));
  ASSERT_TRUE(rv->collect(bob()));
  const std::string to = link_of(bob());
  std::vector<std::string> payloads;
  for (int i = 0; i < 6; ++i) payloads.push_back("sealed-" + std::to_string(i));
  std::vector<Offer> wave;
  // Only sealed-0 is sent with quiet false, so the comparison of bodies below also shows that each
  // offer keeps its own flag.
  for (const auto& p : payloads) wave.push_back({to, "from-y", p, p != "sealed-0", "chat", {}});

  const size_t before = pinned_->requests().size();
  const size_t connections_before = pinned_->connections();
  // The caller's work runs once a wave; one that throws leaves its wave whole.
  int meanwhile = 0;
  for (int w = 0; w < 3; ++w) {
    const auto work = [&] {
      ++meanwhile;
      // The exception must not come out of send_all, or the test would end here. The results of
      // this second wave are checked like the others.
      if (w == 1) throw std::runtime_error("the caller's own failure");
    };
    for (const auto& r : rv->send_all(wave, {}, work)) EXPECT_TRUE(r) << r.error().display();
  }
  EXPECT_EQ(meanwhile, 3);
  // Three waves make 18 posts over at most six connections, one for each offer that is under way
  // at once.
  EXPECT_LE(pinned_->connections() - connections_before, 6u);
  // The second post to arrive is refused: that one alone fails, with its status.
  pinned_->script("offer", {0, 500});
  // The script gives the replies in order of arrival, 0 being the ordinary one. The six posts go
  // at once, so which of them arrives second is not fixed, and the checks count successes instead
  // of looking at an index.
  const auto last = rv->send_all(wave);
  ASSERT_EQ(last.size(), 6u);
  EXPECT_EQ(std::count_if(last.begin(), last.end(), [](const auto& r) { return r.has_value(); }),
            5);
  for (const auto& r : last) {
    if (!r) {
      EXPECT_EQ(r.error().status, 500);
    }
  }

  const auto seen_now = pinned_->requests();
  // Three waves and the scripted one, six posts each, make 24. The refused post is among them, and
  // a repeat of it would make 25.
  ASSERT_EQ(seen_now.size(), before + 24);
  // The order of arrival within a wave may vary, so the bodies are counted and not compared by
  // position; each must turn up once a wave, four times in all.
  std::multiset<std::string> bodies;
  for (size_t i = before; i < seen_now.size(); ++i) {
    const auto& r = seen_now[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.op, "offer");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.headers.at("user-agent"), "Quindrel-desktop/0.1.0");
    // An Expect header would have the sender hold back the body until the server gave an interim
    // reply.
    EXPECT_EQ(r.headers.count("expect"), 0u);
    bodies.insert(r.body);
  }
  for (const auto& p : payloads)
    EXPECT_EQ(bodies.count(offer_body(to, "from-y", p, p != "sealed-0", "chat", std::nullopt)), 4u);
  auto got = rv->collect(bob());
  ASSERT_TRUE(got);
  // Of the 24 posts one was refused, so 23 offers reached Bob's queue.
  EXPECT_EQ(got->size(), 23u);
}

// A one-shot HTTP proxy that records the CONNECT request and refuses it.
std::string connect_request_with(const ProxySettings& settings, const std::string& url) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname reads
  // back which it was for the proxy settings.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof sin;
  // Listening starts before the thread does, so the client's connection is queued even if it comes
  // before accept4 is called.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &n) != 0)
    return "cannot listen";
  ProxySettings p = settings;
  p.host = "127.0.0.1";
  p.port = ntohs(sin.sin_port);
  std::string seen_text;
  // The request below blocks this thread until the proxy answers, so the proxy needs a thread of
  // its own.
  std::thread server([&] {
    pollfd pf{listener, POLLIN, 0};
    // If no connection comes within five seconds the thread ends, so the join below cannot hang;
    // the text stays empty and the caller's checks fail.
    if (::poll(&pf, 1, 5000) != 1) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    // TCP may deliver the request in pieces, so reading goes on until the blank line that ends the
    // headers, or until the peer closes or an error comes.
    while (seen_text.find("\r\n\r\n") == std::string::npos) {
      const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) break;
      seen_text.append(buf, static_cast<size_t>(k));
    }
    // A length of zero completes the refusal with its headers, so the client has no body to wait
    // for.
    const std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, no.data(), no.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  // The proxy refuses before any TLS begins, so the pin is not compared with a certificate and its
  // value does not matter.
  auto rv = client(url, std::string(64, 'a'), p);
  auto r = rv->ice_servers();
  // The thread writes seen_text without a lock, so it must have ended before the text is returned.
  server.join();
  ::close(listener);
  EXPECT_FALSE(r);
  return seen_text;
}

TEST_F(RendezvousRoads, ProxyCredentialsFollowTheUserName) {
  const std::string url = "https://rv.test:8443";
  ProxySettings p;
  p.username = "u";  // an empty password still sends credentials
  std::string req = connect_request_with(p, url);
  // The host goes to the proxy as a name, so rv.test need not resolve on this machine.
  EXPECT_TRUE(req.starts_with("CONNECT rv.test:8443 HTTP/1.1")) << req;
  // Basic credentials are the Base64 form of user, colon and password. Here that is "u:" with
  // nothing after the colon, which encodes to dTo=.
  EXPECT_NE(req.find("Proxy-Authorization: Basic dTo=\r\n"), std::string::npos) << req;
  p.username = "";
  p.password = "p";  // no user name: no credentials at all
  req = connect_request_with(p, url);
  // Checked first because the header would also be absent from an empty text, if no request had
  // arrived.
  EXPECT_TRUE(req.starts_with("CONNECT ")) << req;
  EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos) << req;
}

}  // namespace
}  // namespace quindrel::rendezvous
