// The agent on an in-memory wire with a fake clock: gathering from scripted STUN servers,
// pacing, resends, nomination, the controlled side's selection, bad input, keep-alives
// and the "ice" transport, without waiting out any real time.
#include "native/ice/agent.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/ice_networks.h"

namespace nq::ice {
namespace {

using nq::testing::v4;
using nq::testing::Wire;

const net::AddressBytes kHostA = v4(192, 0, 2, 1, 1000);
const net::AddressBytes kHostB = v4(192, 0, 2, 2, 2000);

// Points into s, so the result is good only as long as the string lives; with a temporary that is
// the end of the full expression.
const uint8_t* key(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The STUN requests among datagrams (Binding requests of any kind).
std::vector<StunReader> requests_in(const std::vector<Wire::Datagram>& ds) {
  std::vector<StunReader> out;
  for (const auto& d : ds) {
    StunReader r;
    if (StunReader::parse(d.bytes.data(), d.bytes.size(), r) && r.cls == StunClass::Request)
      out.push_back(r);
  }
  return out;
}

// A Binding success answer as a peer with `password` sends it.
std::vector<uint8_t> answer(const StunReader& request, const std::string& password,
                            const net::AddressBytes& mapped) {
  // Carries the request's id, since that ties an answer to its check. MESSAGE-INTEGRITY covers
  // what is added before it and FINGERPRINT has to be last, so the order of these calls matters.
  StunMessage m(StunClass::Success, kStunBinding, request.id);
  m.add_address(kAttrXorMappedAddress, mapped);
  m.add_message_integrity(key(password), password.size());
  m.add_fingerprint();
  return m.bytes;
}

// A check as the peer with ufrag `from` sends it to an agent with `to` / `password`.
std::vector<uint8_t> check_request(const std::string& to, const std::string& from,
                                   const std::string& password, bool use_candidate,
                                   uint32_t priority = 0) {
  // USERNAME puts the receiver's fragment first, then the sender's, and the password is the
  // receiver's. The sender claims the controlling role with tie-breaker 1, so the tests send these
  // to a controlled agent. A priority of 0 leaves the attribute out.
  StunMessage m(StunClass::Request, kStunBinding, StunTransactionId::random());
  m.add_string(kAttrUsername, to + ":" + from);
  if (priority) m.add_u32(kAttrPriority, priority);
  m.add_u64(kAttrIceControlling, 1);
  if (use_candidate) m.add_empty(kAttrUseCandidate);
  m.add_message_integrity(key(password), password.size());
  m.add_fingerprint();
  return m.bytes;
}

Candidate remote_at(const net::AddressBytes& a, CandidateType type = CandidateType::Host) {
  Candidate c;
  c.type = type;
  c.address = c.base = a;
  // Each type gets the same local preference, so two of these candidates rank by type alone.
  c.priority = candidate_priority(type, kHostPreference, 1);
  c.foundation = "r";
  return c;
}

// One fake clock and one wire serve every agent of a test. Agents are locals of the test body, so
// they are gone before the clock that config hands them by raw pointer.
class AgentTest : public ::testing::Test {
 protected:
  IceAgent::Config config(const net::AddressBytes& local, bool controlling = false) {
    IceAgent::Config c;
    c.network = wire.network(local);
    c.clock = &clock;
    c.controlling = controlling;
    return c;
  }

  void gather(IceAgent& agent, const IceAgent::Config& c) {
    std::string err;
    ASSERT_TRUE(agent.gather(c, err)) << err;
  }

  // Each learns the other's credentials and candidate lines.
  static void introduce(IceAgent& a, IceAgent& b) {
    for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      x->set_remote_credentials(y->local_ufrag(), y->local_password());
      for (const auto& c : y->local_candidates()) {
        Candidate r;
        // Each candidate goes through its text line, as signalling would carry it, so this also
        // tests that to_string and parse agree. Both agents must have gathered first.
        ASSERT_TRUE(Candidate::parse(c.to_string(), r));
        ASSERT_TRUE(x->add_remote_candidate(r));
      }
    }
  }

  // Alternates short checks until both have a pair or the fake time runs out.
  static bool connect(IceAgent& a, IceAgent& b, int rounds = 400) {
    for (int i = 0; i < rounds; ++i) {
      // Both calls run before the result is tested, so each side gets its turn to answer what the
      // other just sent. A round takes up to 10 ms of fake time, which makes 400 rounds at most
      // 4000 ms.
      const bool sa = a.check(5), sb = b.check(5);
      if (sa && sb) return true;
    }
    return false;
  }

  // clock must stay above wire: members are built in order of declaration, and wire takes the
  // clock.
  nq::testing::FakeClock clock;
  Wire wire{clock};
};

TEST_F(AgentTest, GatherWithoutServersGivesOneHostCandidateAndLongEnoughCredentials) {
  IceAgent agent;
  auto c = config(kHostA);
  std::vector<std::string> seen;
  c.on_candidate = [&](const Candidate& x) { seen.push_back(x.to_string()); };
  gather(agent, c);
  ASSERT_EQ(agent.local_candidates().size(), 1u);
  // 2130706431 is 126 * 2^24 + 65535 * 2^8 + 255: the type preference of a host, the local
  // preference, and 256 minus component 1. The 0 in host-0 is the index of the agent's socket.
  EXPECT_EQ(seen, std::vector<std::string>{"host-0 1 UDP 2130706431 192.0.2.1 1000 typ host"});
  EXPECT_TRUE(agent.gathered());
  EXPECT_EQ(agent.selected_description(), "not connected");

  // Repeated since the credentials are random and lose each '+' and '/'. The upper bounds are the
  // unfiltered lengths: 8 characters from 6 bytes, 24 from 18.
  for (int i = 0; i < 300; ++i) {
    std::string err;
    ASSERT_TRUE(agent.gather(config(kHostA), err));
    EXPECT_GE(agent.local_ufrag().size(), kMinUfragLength);
    EXPECT_LE(agent.local_ufrag().size(), 8u);
    EXPECT_GE(agent.local_password().size(), kMinPasswordLength);
    EXPECT_LE(agent.local_password().size(), 24u);
    EXPECT_EQ(agent.local_ufrag().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
  }

  IceAgent unrouted;
  std::string err;
  // With an unset local address the socket opens but there is no host candidate, so gather fails
  // at its very end; gathered() is true all the same.
  EXPECT_FALSE(unrouted.gather(config({}), err));
  EXPECT_EQ(err, "no local candidates could be gathered");
  EXPECT_TRUE(unrouted.gathered());
}

TEST_F(AgentTest, ReflexiveCandidatesFromStunServersAreMergedAndSilentOnesSpendTheBudget) {
  const net::AddressBytes mapped = v4(203, 0, 113, 7, 61000);
  std::vector<StunReader> asked;
  for (uint8_t i : {1, 2}) {
    // The names resolve with port 0, and the servers listen on 3478, the STUN default port that
    // the URLs below leave out.
    wire.name("stun" + std::to_string(i) + ".test", {v4(198, 51, 100, i, 0)});
    wire.serve(v4(198, 51, 100, i, 3478), [&](const Wire::Datagram& d) {
      StunReader r;
      StunReader::parse(d.bytes.data(), d.bytes.size(), r);
      asked.push_back(r);
      StunMessage m(StunClass::Success, kStunBinding, r.id);
      m.add_address(kAttrXorMappedAddress, mapped);
      return std::vector<std::vector<uint8_t>>{m.bytes};
    });
  }
  auto c = config(kHostA);
  c.servers = IceConfig::parse("stun:stun1.test\nstun:stun2.test\nstun:unknown.test");
  IceAgent agent;
  gather(agent, c);
  // One host candidate and one reflexive: both servers report the same mapping, so the second is
  // dropped as a duplicate, and the name that does not resolve adds nothing.
  ASSERT_EQ(agent.local_candidates().size(), 2u);
  const Candidate& srflx = agent.local_candidates()[1];
  EXPECT_EQ(srflx.type, CandidateType::ServerReflexive);
  EXPECT_EQ(srflx.address, mapped);
  EXPECT_EQ(srflx.base, kHostA);
  // 100 * 2^24 + 65534 * 2^8 + 255, which is the reflexive type preference and a local preference
  // one below the host candidate's.
  EXPECT_EQ(srflx.priority, 1694498559u);
  EXPECT_EQ(srflx.foundation, "srflx-0");
  ASSERT_EQ(asked.size(), 2u);
  // A plain Binding request: no USERNAME, MESSAGE-INTEGRITY or SOFTWARE.
  ASSERT_EQ(asked[0].attributes.size(), 1u);
  EXPECT_EQ(asked[0].attributes[0].type, kAttrFingerprint);

  // Five silent servers: 1200 ms each until less than 300 ms of the 4000 remain.
  std::string lines;
  for (int i = 1; i <= 5; ++i) {
    lines += "stun:silent" + std::to_string(i) + ".test\n";
    wire.name("silent" + std::to_string(i) + ".test", {v4(198, 51, 100, 100, 0)});
  }
  c = config(kHostB);
  c.servers = IceConfig::parse(lines);
  const auto sent_before = wire.sent().size();
  const uint64_t start = wire.now();
  gather(agent, c);
  // Three servers take 1200 ms each, 3600 in all. The 400 left are enough to start the fourth,
  // which uses them up, and the fifth is not asked: four requests, one per server, and exactly
  // 4000 ms.
  EXPECT_EQ(wire.now() - start, 4000u);
  EXPECT_EQ(wire.sent().size() - sent_before, 4u);
  EXPECT_EQ(agent.local_candidates().size(), 1u);
}

TEST_F(AgentTest, RelayOnlyWithoutARelayHidesTheAddressAndAsksNoStunServer) {
  // The STUN name resolves, so the empty wire below comes from relay_only and not from a failed
  // lookup.
  wire.name("stun.test", {v4(198, 51, 100, 1, 0)});
  auto c = config(kHostA);
  c.relay_only = true;
  c.servers = IceConfig::parse("stun:stun.test\nturn:relay.test");
  c.turn_username = "u";
  c.turn_credential = "p";
  IceAgent agent;
  std::string err;
  EXPECT_FALSE(agent.gather(c, err));
  EXPECT_EQ(err, "no relay could be reached, and this call hides your address");
  EXPECT_TRUE(agent.local_candidates().empty());
  EXPECT_TRUE(wire.sent().empty());
}

TEST_F(AgentTest, TwoAgentsSelectOnePairAndCarryPacketsOverTheIceTransport) {
  auto a = std::make_shared<IceAgent>();
  IceAgent b;
  gather(*a, config(kHostA, true));
  gather(b, config(kHostB, false));
  EXPECT_FALSE(a->check(10)) << "no remote credentials yet";
  EXPECT_TRUE(wire.sent().empty());
  EXPECT_EQ(make_ice_transport(a), nullptr);
  introduce(*a, b);
  ASSERT_TRUE(connect(*a, b));
  EXPECT_EQ(a->selected_description(), "host 192.0.2.1:1000  ->  host 192.0.2.2:2000");
  EXPECT_EQ(b.selected_description(), "host 192.0.2.2:2000  ->  host 192.0.2.1:1000");
  EXPECT_EQ(a->selected_relay_round_trip_ms(), -1);

  auto t = make_ice_transport(a);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name(), "ice");
  EXPECT_FALSE(t->reliable());
  a.reset();  // the transport keeps the agent
  const std::vector<uint8_t> ping{1, 2, 3}, pong(1400, 0x42);
  uint8_t buf[1500];
  ASSERT_TRUE(t->send(ping.data(), ping.size()));
  ASSERT_EQ(b.recv(buf, sizeof buf, 100), 3);
  EXPECT_EQ(buf[2], 3);
  ASSERT_TRUE(b.send(pong.data(), pong.size()));
  ASSERT_EQ(t->recv(buf, sizeof buf, 100), 1400);
  EXPECT_EQ(buf[1399], 0x42);
  EXPECT_EQ(t->recv(buf, sizeof buf, 50), 0);
}

TEST_F(AgentTest, ChecksArePacedHighestPriorityFirstAndSentAtMostFourTimes) {
  IceAgent a;
  gather(a, config(kHostA, true));
  a.set_remote_credentials("peer", "peer-password-of-22+ch");
  const net::AddressBytes low = v4(192, 0, 2, 50, 5), high = v4(192, 0, 2, 51, 5);
  // The lower one is added first, so the order seen below comes from priority and not from
  // insertion.
  ASSERT_TRUE(a.add_remote_candidate(remote_at(low, CandidateType::Relay)));
  ASSERT_TRUE(a.add_remote_candidate(remote_at(high, CandidateType::Host)));
  ASSERT_TRUE(a.add_remote_candidate(remote_at(high)));  // known address: nothing added
  EXPECT_EQ(a.pairs().size(), 2u);
  const uint64_t start = wire.now();
  EXPECT_FALSE(a.check(10000));
  // With no answers check uses its whole time, 10 s of the fake clock, in which both pairs run
  // through their four sends.
  EXPECT_EQ(wire.now() - start, 10000u);

  const auto to_high = wire.sent_to(high), to_low = wire.sent_to(low);
  ASSERT_EQ(to_high.size(), 4u);
  ASSERT_EQ(to_low.size(), 4u);
  EXPECT_EQ(to_high[0].at_ms, start);
  EXPECT_GE(to_low[0].at_ms, start + kCheckIntervalMs);
  for (size_t i = 1; i < 4; ++i) EXPECT_GT(to_high[i].at_ms - to_high[i - 1].at_ms, 800u);

  const auto reqs = requests_in(to_high);
  std::set<std::vector<uint8_t>> ids;
  for (const auto& r : reqs) {
    std::string user;
    uint32_t priority = 0;
    uint64_t tie = 0;
    ASSERT_TRUE(r.string_value(kAttrUsername, user));
    EXPECT_EQ(user, "peer:" + a.local_ufrag());
    ASSERT_TRUE(r.u32_value(kAttrPriority, priority));
    // 110 * 2^24 + 65535 * 2^8 + 255: 110 is the peer-reflexive type preference, because this is
    // the priority the peer gives the address if it first learns it from the check.
    EXPECT_EQ(priority, 1862270975u);
    ASSERT_TRUE(r.u64_value(kAttrIceControlling, tie));
    EXPECT_EQ(tie, a.tie_breaker());
    EXPECT_FALSE(r.has(kAttrUseCandidate));
    EXPECT_TRUE(r.check_integrity(key("peer-password-of-22+ch"), 22));
    EXPECT_TRUE(r.check_fingerprint());
    ids.insert(std::vector<uint8_t>(r.id.bytes, r.id.bytes + 12));
  }
  EXPECT_EQ(ids.size(), 4u) << "every send has a new transaction id";
}

TEST_F(AgentTest, ControllingSideNominatesTheFirstSucceededPairAndFallsBackWhenItFails) {
  IceAgent a;
  gather(a, config(kHostA, true));
  const std::string pw = "peer-password-of-22+ch";
  a.set_remote_credentials("peer", pw);
  const net::AddressBytes best = v4(192, 0, 2, 60, 6), next = v4(192, 0, 2, 61, 6);
  int nominations_to_best = 0;
  for (const auto& at : {best, next}) {
    // at is captured by value because the loop variable ends with each round, while the handler
    // runs later, inside check.
    wire.serve(at, [&, at](const Wire::Datagram& d) -> std::vector<std::vector<uint8_t>> {
      StunReader r;
      StunReader::parse(d.bytes.data(), d.bytes.size(), r);
      // best answers plain checks but stays silent on nominations, so its pair succeeds and is
      // then lost at the nomination.
      if (r.has(kAttrUseCandidate) && at == best) {
        ++nominations_to_best;
        return {};
      }
      return {answer(r, pw, d.from)};
    });
  }
  ASSERT_TRUE(a.add_remote_candidate(remote_at(best, CandidateType::Host)));
  ASSERT_TRUE(a.add_remote_candidate(remote_at(next, CandidateType::ServerReflexive)));
  EXPECT_TRUE(a.check(10000));
  // The nomination is sent four times, like a plain check, before the agent gives the pair up and
  // turns to next.
  EXPECT_EQ(nominations_to_best, 4);
  // selected() is an index into pairs(), or -1; without this check the cast below would turn -1
  // into a huge index.
  ASSERT_GE(a.selected(), 0);
  const auto& sel = a.pairs()[static_cast<size_t>(a.selected())];
  EXPECT_EQ(sel.remote.address, next);
  EXPECT_TRUE(sel.nominated);
  EXPECT_TRUE(a.pairs()[0].nomination_failed);
  EXPECT_EQ(a.pairs()[0].remote.address, best);
}

TEST_F(AgentTest, ControlledSideSelectsOnUseCandidateAndLearnsPeerReflexiveAddresses) {
  IceAgent b;
  gather(b, config(kHostB, false));
  b.set_remote_credentials("peer", "peer-password-of-22+ch");
  const net::AddressBytes r = v4(192, 0, 2, 70, 7), nat = v4(203, 0, 113, 9, 9);
  ASSERT_TRUE(b.add_remote_candidate(remote_at(r)));

  // A check from an address nobody announced: answered, learned as peer reflexive.
  wire.inject(nat, kHostB, check_request(b.local_ufrag(), "peer", b.local_password(), false, 77));
  EXPECT_FALSE(b.check(1));
  ASSERT_EQ(b.remote_candidates().size(), 2u);
  EXPECT_EQ(b.remote_candidates()[1].type, CandidateType::PeerReflexive);
  EXPECT_EQ(b.remote_candidates()[1].priority, 77u);
  EXPECT_EQ(b.remote_candidates()[1].foundation, "prflx");
  EXPECT_EQ(b.pairs().size(), 2u);
  const auto replies = wire.sent_to(nat);
  ASSERT_EQ(replies.size(), 1u);
  StunReader reply;
  ASSERT_TRUE(StunReader::parse(replies[0].bytes.data(), replies[0].bytes.size(), reply));
  EXPECT_EQ(reply.cls, StunClass::Success);
  // The answer is signed with b's own password, the one the check was signed with, not with the
  // peer's.
  EXPECT_TRUE(reply.check_integrity(key(b.local_password()), b.local_password().size()));
  net::AddressBytes seen;
  ASSERT_TRUE(reply.address(kAttrXorMappedAddress, seen));
  EXPECT_EQ(seen, nat);
  wire.inject(nat, kHostB, check_request(b.local_ufrag(), "peer", b.local_password(), false));
  EXPECT_FALSE(b.check(1));
  EXPECT_EQ(b.remote_candidates().size(), 2u);

  // USE-CANDIDATE selects the pair although none of b's own checks succeeded.
  wire.inject(r, kHostB, check_request(b.local_ufrag(), "peer", b.local_password(), true));
  EXPECT_TRUE(b.check(1));
  EXPECT_EQ(b.pairs()[static_cast<size_t>(b.selected())].remote.address, r);
}

TEST_F(AgentTest, BadChecksAndAnswersAreIgnoredAndNeverMoveTheSelection) {
  IceAgent b;
  gather(b, config(kHostB, false));
  const std::string pw = "peer-password-of-22+ch";
  b.set_remote_credentials("peer", pw);
  const net::AddressBytes r = v4(192, 0, 2, 80, 8), other = v4(192, 0, 2, 81, 8);
  ASSERT_TRUE(b.add_remote_candidate(remote_at(r)));
  ASSERT_TRUE(b.add_remote_candidate(remote_at(other)));

  // Wrong user fragment, wrong password, garbage: no answer, nothing learned.
  const auto before = wire.sent().size();
  // Each of the first two is right in all but one respect, and both ask for selection, so
  // accepting either would show in selected().
  wire.inject(r, kHostB, check_request("nope", "peer", b.local_password(), true));
  wire.inject(r, kHostB, check_request(b.local_ufrag(), "peer", "wrong-password-xxxxxxxx", true));
  wire.inject(r, kHostB, {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3});
  b.check(1);
  // b may send its own checks to r at the same time, so only a datagram to r that is not a request
  // counts as an answer.
  for (size_t i = before; i < wire.sent().size(); ++i)
    EXPECT_FALSE(wire.sent()[i].to == r && requests_in({wire.sent()[i]}).empty())
        << "answered a bad check";
  EXPECT_EQ(b.selected(), -1);

  // Answers to b's checks that fail integrity, come from elsewhere or carry another id.
  EXPECT_FALSE(b.check(100));
  // Each answer is wrong in one respect: the password, the source address, or an id with one bit
  // flipped. The forged id is signed correctly, so only the id can make b refuse it.
  for (const auto& req : requests_in(wire.sent_to(r))) {
    wire.inject(r, kHostB, answer(req, "wrong-password-xxxxxxxx", kHostB));
    wire.inject(other, kHostB, answer(req, pw, kHostB));
    StunReader forged = req;
    forged.id.bytes[0] ^= 1;
    wire.inject(r, kHostB, answer(forged, pw, kHostB));
  }
  b.check(1);
  for (const auto& p : b.pairs()) EXPECT_FALSE(p.succeeded);

  wire.inject(r, kHostB, check_request(b.local_ufrag(), "peer", b.local_password(), true));
  ASSERT_TRUE(b.check(1));
  const int32_t chosen = b.selected();
  // A later nomination of another pair does not move the selection.
  wire.inject(other, kHostB, check_request(b.local_ufrag(), "peer", b.local_password(), true));
  EXPECT_TRUE(b.check(1));
  EXPECT_EQ(b.pairs()[static_cast<size_t>(b.selected())].remote.address, r);
  EXPECT_EQ(b.selected(), chosen);
}

TEST_F(AgentTest, NoSelectionWhenBothAreControlledCredentialsDifferOrThePeerGoesSilent) {
  {
    IceAgent a, b;
    // Neither side is controlling, so neither nominates, and the working path is not selected. The
    // later blocks use addresses of their own because all three share one wire.
    gather(a, config(kHostA, false));
    gather(b, config(kHostB, false));
    introduce(a, b);
    EXPECT_FALSE(connect(a, b));
  }
  {
    IceAgent a, b;
    gather(a, config(v4(192, 0, 2, 3, 3000), true));
    gather(b, config(v4(192, 0, 2, 4, 4000), false));
    introduce(a, b);
    // The fragments stay right and only the passwords change, so the checks fail on integrity
    // alone.
    a.set_remote_credentials(b.local_ufrag(), "not-the-password-of-b!");
    b.set_remote_credentials(a.local_ufrag(), "not-the-password-of-a!");
    EXPECT_FALSE(connect(a, b));
  }
  {
    IceAgent a, b;
    gather(a, config(v4(192, 0, 2, 5, 5000), true));
    gather(b, config(v4(192, 0, 2, 6, 6000), false));
    introduce(a, b);
    // b answers the first check and then is never heard from again.
    bool silent = false;
    const net::AddressBytes at_b = b.local_candidates()[0].address;
    // Returning true drops the datagram. b's first success answer still passes and sets silent;
    // from then on nothing from b arrives, so a's check succeeds and its nomination goes
    // unanswered.
    wire.drop = [&](const Wire::Datagram& d) {
      if (!(d.from == at_b)) return false;
      if (silent) return true;
      StunReader r;
      silent = StunReader::parse(d.bytes.data(), d.bytes.size(), r) && r.cls == StunClass::Success;
      return false;
    };
    // Twice the usual rounds, up to 8000 ms of fake time, leave room for the nomination to be
    // resent until it fails.
    EXPECT_FALSE(connect(a, b, 800));
    EXPECT_EQ(a.selected(), -1);
    EXPECT_TRUE(a.pairs()[0].succeeded);
    EXPECT_TRUE(a.pairs()[0].nomination_failed);
  }
}

TEST_F(AgentTest, SelectedPathAnswersLateChecksReturnsAnyPacketAndKeepsItselfAlive) {
  IceAgent a, b;
  EXPECT_EQ(a.recv(nullptr, 0, 0), -1);
  EXPECT_FALSE(a.send(reinterpret_cast<const uint8_t*>("x"), 1));
  gather(a, config(kHostA, true));
  gather(b, config(kHostB, false));
  introduce(a, b);
  ASSERT_TRUE(connect(a, b));
  while (b.recv(nullptr, 0, 0) > 0) {
  }

  const net::AddressBytes stranger = v4(192, 0, 2, 99, 9);
  const auto before = wire.sent().size();
  wire.inject(kHostA, kHostB,
              check_request(b.local_ufrag(), a.local_ufrag(), b.local_password(), false));
  wire.inject(stranger, kHostB, {0xAB, 0xCD});
  uint8_t buf[64];
  // recv answers the late check itself and passes over it, then returns the first packet that is
  // not STUN, from whichever address it came.
  ASSERT_EQ(b.recv(buf, sizeof buf, 100), 2);
  EXPECT_EQ(buf[0], 0xAB);
  // A datagram too big for the caller is dropped; the path stays usable.
  wire.inject(stranger, kHostB, std::vector<uint8_t>(100, 1));
  wire.inject(stranger, kHostB, {0xEF});
  ASSERT_EQ(b.recv(buf, sizeof buf, 100), 1);
  EXPECT_EQ(buf[0], 0xEF);
  bool answered = false;
  for (size_t i = before; i < wire.sent().size(); ++i) answered |= wire.sent()[i].to == kHostA;
  EXPECT_TRUE(answered);

  // One keep-alive with the first packet, the next only a minute later.
  auto indications = [&] {
    int n = 0;
    // Keep-alives are STUN indications, which ask for no answer, so they are counted from what was
    // sent to a and not from replies.
    for (const auto& d : wire.sent_to(kHostA)) {
      StunReader r;
      if (StunReader::parse(d.bytes.data(), d.bytes.size(), r) && r.cls == StunClass::Indication)
        ++n;
    }
    return n;
  };
  const int first = indications();
  // b has not called send yet, so this one went out during check or recv.
  EXPECT_EQ(first, 1);
  b.send(buf, 2);
  EXPECT_EQ(indications(), first);
  clock.advance(std::chrono::milliseconds(kKeepaliveMs));
  b.send(buf, 2);
  EXPECT_EQ(indications(), first + 1);
}

}  // namespace
}  // namespace nq::ice
