/*
 * Runs one or both ends of the handshake over UDP, TCP or an in-memory link and checks results,
 * error texts and the packets sent. An End holds what one side needs and may run on its own
 * thread; its outcome may be read once that thread is joined. Where one real end is enough, a
 * Script supplies the other side's hello and a fake clock lets long time-outs pass at once. Hooks
 * on the memory link drop, replace or answer messages at a chosen moment. The crypto backend is
 * shared by the whole process, so tests that switch it put BoringSSL back.
 */
#include "native/call/handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "native/call/handshake_messages.h"
#include "native/call/test_identities.h"
#include "native/call/test_transports.h"
#include "native/crypto/backend.h"
#include "native/crypto/labels.h"
#include "native/crypto/sha256.h"
#include "native/crypto/x25519.h"
#include "native/id/fingerprint.h"
#include "native/net/socket.h"
#include "tests/fixtures/net_servers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hex.h"

namespace nq::call {
namespace {

using crypto::Role;
using net::PacketType;
using testing::MemoryEnd;
using testing::MemoryLink;
using testing::Packet;
using testing::test_identity;

// The identities are made on first use and then shared, which function-local statics make sound
// even when two End threads arrive together. A name other than "caller" or "callee" yields the
// stranger, so a mistyped one raises no error.
const crypto::RsaPrivateKey& key(const std::string& who) {
  static const auto caller = test_identity("caller");
  static const auto callee = test_identity("callee");
  static const auto stranger = test_identity("stranger");
  return who == "caller" ? caller : who == "callee" ? callee : stranger;
}

std::array<uint8_t, 32> fp(const std::string& who) {
  std::array<uint8_t, 32> out;
  testing::fingerprint_of(key(who), out.data());
  return out;
}

// Drops the version in the high four bits: 0x21 gives type 1. The packet must not be empty.
PacketType type_of(const Packet& p) { return static_cast<PacketType>(p[0] & 0x0F); }

// Tells how far an end has got by what it has sent so far; the hang-up test picks its moment with
// it.
bool sent_type(const MemoryEnd& end, PacketType t) {
  for (const auto& p : end.sent())
    if (type_of(p) == t) return true;
  return false;
}

// One end of a handshake, run on its own thread or on the test's.
struct End {
  Role role;
  std::string who;
  net::Transport* transport = nullptr;
  HandshakeOptions options;
  // Storage behind options.expected_peer, which is a bare pointer, so it has to live as long as
  // the run.
  std::array<uint8_t, 32> expected{};
  std::atomic<bool> abort{false};
  crypto::Session session;
  HandshakeResult result;
  std::string error;
  bool ok = false;
  std::thread thread;

  // Points the options at this object's own flag. A test that assigns a whole new
  // HandshakeOptions, as those on virtual time do, drops this pointer and any expected peer, so it
  // must set what it needs afterwards.
  End(Role r, std::string w, net::Transport& t) : role(r), who(std::move(w)), transport(&t) {
    options.abort = &abort;
  }
  // Joins when a failed ASSERT leaves the test early as well; destroying a std::thread that is
  // still joinable would terminate the process.
  ~End() { join(); }
  void expect(const std::string& peer) {
    expected = fp(peer);
    options.expected_peer = expected.data();
  }
  // Writes `ok`, `result` and `error` without a lock, so other threads may read them only after
  // join().
  void run() {
    ok = perform_handshake(*transport, role, key(who), session, result, error, options);
  }
  void start() {
    thread = std::thread([this] { run(); });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
};

// Each sealed by one end opens at the other.
void expect_sessions_pair(crypto::Session& a, crypto::Session& b) {
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  uint8_t packet[64], out[64];
  size_t n = 0;
  PacketType t;
  // One packet goes each way, a Voice from `a` and a Report from `b`, so both directions' keys are
  // tried.
  size_t len = a.seal(PacketType::Voice, payload, 5, packet, sizeof(packet));
  // A fatal failure here leaves this helper only; the calling test carries on.
  ASSERT_GT(len, 0u);
  EXPECT_TRUE(b.open(packet, len, &t, out, sizeof(out), &n));
  len = b.seal(PacketType::Report, payload, 5, packet, sizeof(packet));
  EXPECT_TRUE(a.open(packet, len, &t, out, sizeof(out), &n));
}

// A decorator that tells when the first packet has been received.
class Watched final : public net::Transport {
 public:
  explicit Watched(std::unique_ptr<net::Transport> inner) : inner_(std::move(inner)) {}
  bool send(const uint8_t* d, size_t n) override { return inner_->send(d, n); }
  // Raises the flag after the inner receive has returned data, so a call that brings nothing does
  // not count as hearing the peer.
  int recv(uint8_t* b, size_t c, int t) override {
    const int n = inner_->recv(b, c, t);
    if (n > 0) heard = true;
    return n;
  }
  bool reliable() const override { return inner_->reliable(); }
  std::string_view name() const override { return inner_->name(); }
  // The calls that deal with separate senders are passed on too, so wrapping a transport does not
  // change how the handshake tells a stranger from the caller.
  uint32_t source() const override { return inner_->source(); }
  bool send_to(uint32_t s, const uint8_t* d, size_t n) override { return inner_->send_to(s, d, n); }
  void settle(uint32_t s) override { inner_->settle(s); }
  // Atomic because the test's other threads poll it while the call thread receives.
  std::atomic<bool> heard{false};

 private:
  std::unique_ptr<net::Transport> inner_;
};

enum class Kind { Udp, Tcp, Memory, LossyMemory };

struct Case {
  Kind kind;
  crypto::Backend backend;
};

// Selects the backend before the transports and sessions exist and restores BoringSSL afterwards,
// so one case's choice does not reach the next test.
class HandshakeOver : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { crypto::set_backend(GetParam().backend); }
  void TearDown() override { crypto::set_backend(crypto::Backend::kBoringSsl); }
};

TEST_P(HandshakeOver, BothEndsAgreeAndTheirSessionsPair) {
  std::unique_ptr<net::Transport> a, b;
  std::string err;
  const uint16_t port = nq::testing::free_loopback_port();
  std::thread listener;
  switch (GetParam().kind) {
    case Kind::Udp:
      // The answering side is created first and takes the hello filter, so a datagram that is not
      // a caller's hello cannot pass as the first one.
      b = net::make_udp_transport("", port, true, err, is_caller_hello);
      ASSERT_TRUE(b) << err;
      a = net::make_udp_transport("127.0.0.1", port, false, err);
      break;
    case Kind::Tcp:
      // Listening and dialling have to overlap, so the listening call runs on a thread of its own
      // while this one dials.
      listener = std::thread([&] {
        std::string e;
        b = net::make_tcp_transport("", port, true, e, {5000, 5000});
      });
      // The listener thread may not have opened its port yet, so a refused dial is tried again: up
      // to 100 times with 20 ms between, about 2 seconds of pauses.
      for (int i = 0; i < 100 && !a; ++i) {
        a = net::make_tcp_transport("127.0.0.1", port, false, err, {5000, 5000});
        if (!a) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // `b` is written by the listener thread and may be read only after this join.
      listener.join();
      ASSERT_TRUE(b);
      break;
    case Kind::Memory:
    case Kind::LossyMemory: {
      const bool lossy = GetParam().kind == Kind::LossyMemory;
      // The lossy variant is also marked unreliable, which is what makes the handshake repeat its
      // messages and pass over bad ones.
      auto [x, y] = MemoryLink::make(!lossy, {0.3, 0.2, 0.2, 7});
      a = std::move(x);
      b = std::move(y);
      break;
    }
  }
  // Catches a failed dial from whichever branch ran, since the UDP and TCP branches leave `a`
  // unchecked.
  ASSERT_TRUE(a) << err;
  // Declared after the transports and so destroyed before them: an End's thread is joined while
  // the transport it uses still exists.
  End caller(Role::Caller, "caller", *a), callee(Role::Callee, "callee", *b);
  // Both ends name the peer they want, so this also covers the path where the expected fingerprint
  // matches.
  caller.expect("callee");
  callee.expect("caller");
  callee.start();
  caller.start();
  caller.join();
  callee.join();
  ASSERT_TRUE(caller.ok) << caller.error;
  ASSERT_TRUE(callee.ok) << callee.error;

  EXPECT_EQ(0, memcmp(caller.result.sas, callee.result.sas, 32));
  EXPECT_EQ(id::words_from_bytes(caller.result.sas, 32),
            id::words_from_bytes(callee.result.sas, 32));
  EXPECT_EQ(0, memcmp(caller.result.peer_fingerprint, fp("callee").data(), 32));
  EXPECT_EQ(0, memcmp(callee.result.peer_fingerprint, fp("caller").data(), 32));
  EXPECT_EQ(caller.result.peer_key_bits, 2048u);
  EXPECT_FALSE(caller.result.peer_mismatch);
  expect_sessions_pair(caller.session, callee.session);
}

// A selection, not the full product: UDP runs with both backends, TCP and the lossy link with
// BoringSSL, and the clean memory link with the hand-written code.
INSTANTIATE_TEST_SUITE_P(Transports, HandshakeOver,
                         ::testing::Values(Case{Kind::Udp, crypto::Backend::kBoringSsl},
                                           Case{Kind::Udp, crypto::Backend::kHandWritten},
                                           Case{Kind::Tcp, crypto::Backend::kBoringSsl},
                                           Case{Kind::Memory, crypto::Backend::kHandWritten},
                                           Case{Kind::LossyMemory, crypto::Backend::kBoringSsl}));

// Messages and keys made from fixed randomness: two installations interoperate only
// while these bytes stay the same. NQ_WRITE_GOLDEN=1 rewrites the file.
TEST(Handshake, GoldenMessagesAndKeys) {
  const std::string path = NQ_SOURCE_DIR "/native/call/testdata/handshake_golden.json";
  // Both backends are held to the same file, so they must agree with each other byte for byte,
  // signatures included.
  for (auto backend : {crypto::Backend::kBoringSsl, crypto::Backend::kHandWritten}) {
    crypto::set_backend(backend);
    // On a reliable link without loss the hello is message 0 of each end and the offer or
    // confirmation message 1, which the indexes below rely on.
    auto [a, b] = MemoryLink::make(true);
    End caller(Role::Caller, "caller", *a), callee(Role::Callee, "callee", *b);
    // Different seeds, so the two ends do not draw the same random and the same ephemeral key.
    caller.options.random = testing::fixed_random(1);
    callee.options.random = testing::fixed_random(2);
    callee.start();
    caller.run();
    callee.join();
    ASSERT_TRUE(caller.ok && callee.ok) << caller.error << callee.error;

    const uint8_t payload[33] = {0x42};
    uint8_t packet[64];
    nlohmann::json got;
    auto as_hex = [](const Packet& p) { return nq::testing::hex(p.data(), p.size()); };
    got["caller_hello"] = as_hex(a->sent().at(0));
    got["callee_hello"] = as_hex(b->sent().at(0));
    got["key_offer"] = as_hex(a->sent().at(1));
    got["key_confirmation"] = as_hex(b->sent().at(1));
    got["sas"] = nq::testing::hex(caller.result.sas, 32);
    size_t n = caller.session.seal(PacketType::Voice, payload, 33, packet, sizeof(packet));
    got["caller_voice_packet"] = nq::testing::hex(packet, n);
    n = callee.session.seal(PacketType::Voice, payload, 33, packet, sizeof(packet));
    got["callee_voice_packet"] = nq::testing::hex(packet, n);

    // In a rewriting run each backend writes the file and then reads back its own values. Only a
    // run without the variable compares the two backends with each other.
    if (std::getenv("NQ_WRITE_GOLDEN")) {
      std::ofstream(path) << got.dump(2) << "\n";
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "golden file missing";
    const nlohmann::json want = nlohmann::json::parse(in);
    // Goes through the names in the file, so a value added to `got` is not compared until the file
    // has been rewritten. A name that `got` lacks comes back as null and fails.
    for (const auto& [name, value] : want.items()) EXPECT_EQ(got[name], value) << name;
  }
  crypto::set_backend(crypto::Backend::kBoringSsl);
}

// A scripted peer: the bytes a test sends in place of a real end.
struct Script {
  uint8_t random[32] = {};
  uint8_t secret[32] = {};
  uint8_t ephemeral[32] = {};
  std::vector<uint8_t> body;

  // Needs just the public half of `who`: a hello carries no signature, so anyone can send one that
  // names another's identity. The fixed seeds make the bytes the same on each run.
  Script(Role role, const std::string& who, bool degenerate = false) {
    testing::fixed_random(9)(random, 32);
    testing::fixed_random(10)(secret, 32);
    crypto::x25519_public_from_secret(secret, ephemeral);
    // Replaces the derived key with zero bytes, which still have the right length. The hello
    // therefore parses, and the refusal has to come from the later check of the key itself.
    if (degenerate) memset(ephemeral, 0, 32);
    body = build_hello_body(role, random, key(who).public_key().serialize(), ephemeral);
  }
  Packet hello() const { return build_message(PacketType::Hello, 0, body); }
};

// Takes the body as raw bytes, so a test can send an offer that build_key_offer_body would never
// produce.
Packet offer_with(std::vector<uint8_t> body) {
  return build_message(PacketType::KeyOffer, 1, body);
}

// Fixture for a single real end, callee or caller, facing a scripted peer. The memory links get
// the same clock, so the handshake and the link share one time line.
struct ScriptedCallee : ::testing::Test {
  nq::testing::FakeClock clock;
  HandshakeOptions virtual_time() {
    HandshakeOptions o;
    o.clock = &clock;
    // A sleep moves the fake clock and returns at once. The function refers to the fixture, so the
    // options must not outlive it.
    o.sleep = [this](util::Duration d) { clock.advance(d); };
    return o;
  }
};

// The callee alone, with the caller's messages injected before it starts.
struct OfferCase {
  const char* name;
  bool reliable;
  std::vector<uint8_t> offer_body;
  const char* error;
};

TEST_F(ScriptedCallee, BadOffersFailAtOnceOnReliableAndAreNamedInTheTimeOutOtherwise) {
  // 256 bytes is the signature length for a 2048-bit key, so this offer parses and fails only when
  // the signature is verified.
  std::vector<uint8_t> bad_signature = build_key_offer_body(std::vector<uint8_t>(256, 0x5a));
  // The body 0x01 is one byte, too short for the 16-bit length, and stops in the parser. Both
  // faults run on both kinds of link, because the link decides whether the fault ends the
  // handshake or is merely named at the time-out.
  const OfferCase cases[] = {
      {"malformed, reliable", true, {0x01}, "malformed key offer"},
      {"malformed, lossy",
       false,
       {0x01},
       "timed out waiting for the peer (ignored a message that failed its checks: malformed key "
       "offer)"},
      {"forged, reliable", true, bad_signature,
       "the caller's signature did not verify -- possible interception"},
      {"forged, lossy", false, bad_signature,
       "timed out waiting for the peer (ignored a message that failed its checks: the caller's "
       "signature did not verify -- possible interception)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MemoryLink::make(c.reliable, {}, &clock);
    Script caller(Role::Caller, "caller");
    // Both messages are queued before the callee starts, so it needs no second thread. No valid
    // offer follows, which leaves the lossy cases to run into the time-out.
    b->inject(caller.hello());
    b->inject(offer_with(c.offer_body));
    End callee(Role::Callee, "callee", *b);
    callee.options = virtual_time();
    const auto t0 = clock.now();
    callee.run();
    EXPECT_FALSE(callee.ok);
    EXPECT_EQ(callee.error, c.error);
    // A message counts as ignored only when the handshake goes on without it; on the reliable link
    // the same message ends the run and the count stays 0.
    EXPECT_EQ(callee.result.ignored_messages, c.reliable ? 0u : 1u);
    if (!c.reliable) {
      EXPECT_GE(clock.now() - t0, std::chrono::milliseconds(15000));
    }
    // Over the lossy link the hello went out again every 300 ms while the callee waited.
    EXPECT_EQ(b->sent().size(), c.reliable ? 1u : 50u);
  }
}

TEST_F(ScriptedCallee, HelloFailures) {
  struct HelloCase {
    const char* name;
    bool reliable;
    Packet hello;
    // Whose fingerprint the callee insists on; empty accepts anyone.
    std::string expect;
    const char* error;
    bool mismatch;
  };
  // A caller's identity under the callee's role: the role byte alone has to trigger the refusal.
  Packet role_one = Script(Role::Callee, "caller").hello();
  Packet stranger = Script(Role::Caller, "stranger").hello();
  Packet degenerate = Script(Role::Caller, "caller", true).hello();
  // A wrong peer gives the same sentence on both kinds of link. On the lossy one it takes the
  // place of the time-out text, so the user learns who answered and not merely that time ran out.
  const HelloCase cases[] = {
      {"peer also listening", true, role_one, "", "the peer is also listening; one side must dial",
       false},
      {"wrong peer, reliable", true, stranger, "caller", "the peer is not who we called", true},
      {"wrong peer, lossy", false, stranger, "caller", "the peer is not who we called", true},
      {"degenerate key", true, degenerate, "",
       "the peer sent a degenerate ephemeral key -- possible attack", false},
      // Anyone can send that one to a datagram port: it ends nothing.
      {"degenerate key, lossy", false, degenerate, "",
       "timed out waiting for the peer (ignored a message that failed its checks: the peer sent "
       "a degenerate ephemeral key -- possible attack)",
       false},
      {"nobody calls", false, {}, "", "timed out waiting for the peer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MemoryLink::make(c.reliable, {}, &clock);
    if (!c.hello.empty()) b->inject(c.hello);
    End callee(Role::Callee, "callee", *b);
    callee.options = virtual_time();
    // Set after the options were replaced, or it would be lost. It shortens the callee's wait for
    // a hello from the default 60000 ms.
    callee.options.hello_wait_ms = 5000;
    if (!c.expect.empty()) {
      callee.expected = fp(c.expect);
      callee.options.expected_peer = callee.expected.data();
    }
    callee.run();
    EXPECT_FALSE(callee.ok);
    EXPECT_EQ(callee.error, c.error);
    EXPECT_EQ(callee.result.peer_mismatch, c.mismatch);
    if (c.mismatch) {
      // The refused peer's fingerprint is still reported, so the caller of the handshake can show
      // who it was.
      EXPECT_EQ(0, memcmp(callee.result.peer_fingerprint, fp("stranger").data(), 32));
    }
    // However the hello fails, no keys may have been installed.
    EXPECT_FALSE(callee.session.active());
  }
}

TEST_F(ScriptedCallee, TransportAndEntropyFailures) {
  struct FailureCase {
    const char* name;
    bool reliable;
    bool no_entropy;
    const char* error;
  };
  const FailureCase cases[] = {
      {"receive fails, reliable", true, false, "transport receive failed"},
      {"receive keeps failing", false, false, "transport receive kept failing"},
      {"no entropy", true, true, "the operating system entropy source failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MemoryLink::make(c.reliable, {}, &clock);
    // Hanging up the far end makes the callee's receives fail.
    a->hang_up();
    End callee(Role::Callee, "callee", *b);
    callee.options = virtual_time();
    // The link is dead in this case as well, so getting the entropy text and not the receive text
    // shows that the random bytes are drawn before the first receive.
    if (c.no_entropy) callee.options.random = [](uint8_t*, size_t) { return false; };
    const auto t0 = clock.now();
    callee.run();
    EXPECT_FALSE(callee.ok);
    EXPECT_EQ(callee.error, c.error);
    // 501 failed receives, 20 ms apart, on the unreliable link.
    if (!c.reliable) {
      // 501 receives have 500 pauses between them, 500 * 20 = 10000 ms. The exact match also means
      // that a failed receive takes no virtual time itself.
      EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(500 * 20));
    }
  }
}

// The caller alone; the callee's answers are made when the caller's offer goes out.
TEST_F(ScriptedCallee, ConfirmationFailuresEndTheCallerOnReliableTransports) {
  struct ConfirmCase {
    const char* name;
    int mode;  // 0 trailing byte, 1 forged signature, 2 wrong finished MAC
    const char* error;
  };
  const ConfirmCase cases[] = {
      {"33 bytes after the signature", 0, "malformed key confirmation"},
      {"forged signature", 1, "the callee's signature did not verify -- possible interception"},
      {"wrong finished MAC", 2, "the callee derived a different session key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MemoryLink::make(true, {}, &clock);
    Script callee(Role::Callee, "callee");
    // The callee's hello is waiting before the caller starts, so the caller moves on to its offer
    // without a second thread.
    a->inject(callee.hello());
    MemoryEnd* caller_end = a.get();
    // Runs inside the caller's own send. The answer cannot be prepared earlier because it signs
    // the caller's hello, which exists only once it has been sent.
    a->on_send = [&, caller_end](const Packet& p) {
      if (type_of(p) != PacketType::KeyOffer) return true;
      const Packet hello = caller_end->sent().at(0);
      uint8_t t[32], de[32];
      crypto::Sha256 h;
      // Rebuilds the transcript: the caller's hello body, then the callee's, each without the
      // 4-byte header.
      h.update(hello.data() + 4, hello.size() - 4);
      h.update(callee.body.data(), callee.body.size());
      h.finish(t);
      crypto::Sha256 d;
      const auto& label = labels::handshake::kAuthCalleeLabel;
      // The signed digest covers the callee's label and then the transcript hash, so a signature
      // made under another label would not verify here.
      d.update(label.data(), label.size());
      d.update(t, 32);
      d.finish(de);
      std::vector<uint8_t> signature;
      // Mode 1 signs the right digest with the wrong key, so nothing but the signer's identity is
      // at fault.
      EXPECT_TRUE(crypto::rsa_sign_sha256(key(c.mode == 1 ? "stranger" : "callee"), de, signature));
      // Zero bytes stand in for the finished MAC in all three modes. Mode 1 still expects the
      // signature text, which shows that the signature is checked before the MAC; mode 2 has a
      // good signature and so reaches the MAC check.
      uint8_t mac[33] = {};
      std::vector<uint8_t> body = build_key_confirmation_body(signature, mac);
      // The 33rd byte makes the parser refuse the body before the signature or the MAC is looked
      // at.
      if (c.mode == 0) body.push_back(0);
      caller_end->inject(build_message(PacketType::KeyConfirm, 1, body));
      return true;
    };
    End caller(Role::Caller, "caller", *a);
    caller.options = virtual_time();
    caller.run();
    EXPECT_FALSE(caller.ok);
    EXPECT_EQ(caller.error, c.error);
    // The hook refers to locals of this round that are destroyed before the link, so it is removed
    // while they still exist.
    a->on_send = nullptr;
  }
}

// Bytes after the ephemeral key are accepted and enter the transcript: the caller takes
// the longer hello and signs a transcript that the callee, which sent it without them,
// cannot verify.
// Every way a hello body fails its format, by the text that names it.
TEST(Handshake, HelloFormatFailures) {
  const uint8_t random[kHelloRandomBytes] = {7};
  const uint8_t ephemeral[32] = {9};
  const std::vector<uint8_t> key_bytes = key("caller").public_key().serialize();
  // A body without the 4-byte header, since parse_hello starts at the role byte.
  const Packet good = build_hello_body(Role::Caller, random, key_bytes, ephemeral);
  // 1 + 32 = 33; the key's own bytes begin two further on, at 35.
  const size_t key_at = 1 + kHelloRandomBytes;            // the key's length prefix
  const size_t eph_at = key_at + 2 + key_bytes.size();  // the ephemeral key's length
  struct Case {
    const char* what;
    std::function<void(Packet&)> edit;
    const char* error;
  };
  // Each edit breaks one rule and leaves the fields before it intact, so the parser gets as far as
  // the check under test. The first cuts the body to 32 bytes, one fewer than role and random
  // need.
  const Case cases[] = {
      {"shorter than role and random", [](Packet& b) { b.resize(kHelloRandomBytes); },
       "malformed hello"},
      {"role 2", [](Packet& b) { b[0] = 2; }, "malformed hello: no such role"},
      {"key cut short", [&](Packet& b) { b.resize(key_at + 2 + key_bytes.size() - 1); },
       "malformed hello: truncated public key"},
      {"key bytes that are no key",
       [&](Packet& b) { std::fill(b.begin() + key_at + 2, b.begin() + eph_at, 0xFF); },
       "the peer offered an unusable public key"},
      {"ephemeral key of length 31",
       [&](Packet& b) {
         // Changes the low byte of the big-endian length and drops one key byte to match, so the
         // body is consistent in itself and fails just because 31 is not 32.
         b[eph_at + 1] = 31;
         b.pop_back();
       },
       "malformed hello: missing ephemeral key"},
      {"no ephemeral key", [&](Packet& b) { b.resize(eph_at); },
       "malformed hello: missing ephemeral key"},
  };
  Hello h;
  std::string error;
  // The unedited body has to parse first, or the failures below would prove nothing about the
  // edits.
  ASSERT_TRUE(parse_hello(good, h, error)) << error;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Packet b = good;
    c.edit(b);
    // Keeps the previous case's text from passing for this one's.
    error.clear();
    EXPECT_FALSE(parse_hello(b, h, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(Handshake, HelloTrailingBytesAreAcceptedAndHashed) {
  auto [a, b] = MemoryLink::make(true);
  MemoryEnd* caller_end = a.get();
  // Swaps the callee's hello on its way out: the caller is given a copy with five extra bytes, and
  // returning false drops the original. Each end then hashes a different callee hello.
  b->on_send = [caller_end](const Packet& p) {
    if (type_of(p) != PacketType::Hello) return true;
    Packet longer = p;
    longer.insert(longer.end(), {1, 2, 3, 4, 5});
    caller_end->inject(longer);
    return false;
  };
  End caller(Role::Caller, "caller", *a), callee(Role::Callee, "callee", *b);
  MemoryEnd* callee_end = b.get();
  std::thread t([&] {
    callee.run();
    // The caller is still waiting for a confirmation that will not come; hanging up ends its wait.
    callee_end->hang_up();
  });
  caller.run();
  t.join();
  EXPECT_EQ(callee.error, "the caller's signature did not verify -- possible interception");
}

// Our own side hangs up while in each phase.
TEST(Handshake, HangUpEndsEveryPhase) {
  struct PhaseCase {
    const char* name;
    Role aborting;
    bool reliable;
    bool with_peer;
    // The hang-up happens at the first receive after this message has gone out, which places it in
    // a known phase.
    PacketType after_sending;  // Bye: at once
    bool succeeds;
  };
  // In the linger the confirmation has already been sent and the keys stand, so hanging up there
  // still counts as success, while in the earlier phases it is a failure.
  const PhaseCase cases[] = {
      {"callee waiting for the hello", Role::Callee, true, false, PacketType::Bye, false},
      {"caller hello phase", Role::Caller, false, false, PacketType::Hello, false},
      {"caller offer phase", Role::Caller, true, true, PacketType::KeyOffer, false},
      {"callee offer phase", Role::Callee, true, true, PacketType::Hello, false},
      {"callee linger", Role::Callee, false, true, PacketType::KeyConfirm, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MemoryLink::make(c.reliable);
    End caller(Role::Caller, "caller", *a), callee(Role::Callee, "callee", *b);
    End& side = c.aborting == Role::Caller ? caller : callee;
    End& other = c.aborting == Role::Caller ? callee : caller;
    MemoryEnd* end = c.aborting == Role::Caller ? a.get() : b.get();
    // Called before the aborting end receives, on that end's own thread. It raises the flag once
    // the chosen message is among those sent, so the phase does not depend on timing.
    end->before_recv = [&side, end, t = c.after_sending] {
      if (t != PacketType::Bye && !sent_type(*end, t)) return false;
      side.abort = true;
      return true;
    };
    const auto t0 = std::chrono::steady_clock::now();
    if (c.with_peer) other.start();
    side.run();
    // Well below the 15-second wait for an answer and the callee's 60-second wait for a hello, so
    // a pass means the flag ended the run and not a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(side.ok, c.succeeds);
    EXPECT_EQ(side.error, c.succeeds ? "" : "the call was ended");
    // Releases the other end, which may still be waiting for an answer, so the join below returns.
    // How it ended is not checked.
    other.abort = true;
    end->hang_up();
    other.join();
  }
}

// Each end finds its own role in the other's hello. The link is reliable, so that ends both of
// them with the reason.
TEST(Handshake, BothDialling) {
  auto [a, b] = MemoryLink::make(true);
  End one(Role::Caller, "caller", *a), two(Role::Caller, "callee", *b);
  two.start();
  one.run();
  two.join();
  EXPECT_EQ(one.error, "the peer is also dialling out; one side must listen");
  EXPECT_EQ(two.error, "the peer is also dialling out; one side must listen");
}

TEST(Handshake, PeerGoneOnAReliableTransport) {
  auto [a, b] = MemoryLink::make(true);
  // The peer leaves before the caller starts. The caller speaks first, so the failure shows up in
  // its send and not in a receive.
  b->hang_up();
  End caller(Role::Caller, "caller", *a);
  caller.run();
  EXPECT_EQ(caller.error, "transport send failed");
}

// The first confirmation is lost: the caller's repeated offer reaches the lingering
// callee, which repeats it; the caller's first voice packet ends the linger early.
TEST(Handshake, LostConfirmationIsRepeatedAndTheFirstVoicePacketIsKept) {
  auto [a, b] = MemoryLink::make(false);
  int confirmations = 0;
  // The count goes up only for confirmations, because || stops at other types. The first gives 1 >
  // 1, false, and is dropped; the second gives 2 > 1 and passes.
  b->on_send = [&](const Packet& p) {
    return type_of(p) != PacketType::KeyConfirm || ++confirmations > 1;
  };
  End caller(Role::Caller, "caller", *a), callee(Role::Callee, "callee", *b);
  callee.start();
  caller.run();
  ASSERT_TRUE(caller.ok) << caller.error;
  const uint8_t frame[33] = {7};
  uint8_t packet[64];
  const size_t n = caller.session.seal(PacketType::Voice, frame, 33, packet, sizeof(packet));
  // Sent while the callee is still lingering in its handshake, which has to hand the packet over
  // in its result or the first voice frame would be lost.
  ASSERT_TRUE(a->send(packet, n));
  callee.join();
  ASSERT_TRUE(callee.ok) << callee.error;
  // Read after the join, since the callee's thread does the counting. Exactly two: the lost one
  // and its single repeat.
  EXPECT_EQ(confirmations, 2);
  ASSERT_EQ(callee.result.early_packet_length, n);
  EXPECT_EQ(0, memcmp(callee.result.early_packet, packet, n));
  EXPECT_EQ(0, memcmp(caller.result.sas, callee.result.sas, 32));
}

// Strangers write to the caller's port during the handshake: hellos with their own key,
// truncated hellos, forged confirmations. None of them ends it.
TEST(Handshake, StrayDatagramsAreIgnoredOnUnreliableTransports) {
  auto [a, b] = MemoryLink::make(false);
  MemoryEnd* caller_end = a.get();
  const Packet stranger = Script(Role::Callee, "stranger").hello();
  Packet truncated = Script(Role::Callee, "callee").hello();
  // 40 bytes leave a 36-byte body: 33 for role and random, 2 for the key length and one byte of
  // the key, so it fails as a truncated public key.
  truncated.resize(40);
  // The body announces a one-byte signature, 9, and has no MAC after it, so it fails the format
  // check.
  const Packet forged = build_message(PacketType::KeyConfirm, 1, Packet{0, 1, 9});
  caller_end->inject(stranger);
  caller_end->inject(truncated);
  int sends = 0;
  a->on_send = [&](const Packet&) {
    // The first three sends each draw more strays, so they also arrive after the caller has begun.
    // The three-byte packet is shorter than a header.
    if (sends++ < 3) {
      caller_end->inject(stranger);
      caller_end->inject(forged);
      caller_end->inject({0x21, 0, 0});
    }
    return true;
  };
  End caller(Role::Caller, "caller", *a), callee(Role::Callee, "callee", *b);
  caller.expect("callee");
  callee.start();
  caller.run();
  callee.join();
  ASSERT_TRUE(caller.ok) << caller.error;
  ASSERT_TRUE(callee.ok) << callee.error;
  // A lower bound, because how many strays are read and counted depends on when the real callee's
  // messages arrive.
  EXPECT_GE(caller.result.ignored_messages, 3u);
  // The stranger's hello was passed over and the right peer answered, so neither the flag nor the
  // fingerprint may keep a trace of it.
  EXPECT_FALSE(caller.result.peer_mismatch);
  EXPECT_EQ(0, memcmp(caller.result.peer_fingerprint, fp("callee").data(), 32));
}

// Over UDP a stranger floods the callee's port with hellos and offers once the callee has
// locked onto the caller; the transport drops them and the handshake completes.
TEST(Handshake, ForgedHellosToTheCalleePortOverUdp) {
  const uint16_t port = nq::testing::free_loopback_port();
  std::string err;
  auto listening = net::make_udp_transport("", port, true, err, is_caller_hello);
  ASSERT_TRUE(listening) << err;
  Watched watched(std::move(listening));
  auto dialing = net::make_udp_transport("127.0.0.1", port, false, err);
  ASSERT_TRUE(dialing) << err;
  End caller(Role::Caller, "caller", *dialing), callee(Role::Callee, "callee", watched);
  // The callee names no expected peer, so it has no fingerprint by which to turn the stranger
  // away.
  caller.expect("callee");
  std::atomic<bool> done{false};
  std::thread forger([&] {
    net::UdpSocket sock;
    std::string e;
    ASSERT_TRUE(sock.open(0, e));
    const Packet hello = Script(Role::Caller, "stranger").hello();
    // A well-formed offer with a worthless signature: if it reached the handshake it would fail at
    // verification, not in the parser.
    const Packet offer = offer_with(build_key_offer_body(std::vector<uint8_t>(256, 1)));
    while (!watched.heard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The forger held back until the callee had received something, and until then only the real
    // caller was sending, so the callee heard the caller first.
    while (!done) {
      sock.send_to(nq::testing::loopback(port), hello.data(), hello.size());
      sock.send_to(nq::testing::loopback(port), offer.data(), offer.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  callee.start();
  caller.run();
  callee.join();
  // Set after both ends have finished, so the flood covers the whole handshake, linger included.
  done = true;
  forger.join();
  ASSERT_TRUE(caller.ok) << caller.error;
  ASSERT_TRUE(callee.ok) << callee.error;
  EXPECT_EQ(0, memcmp(caller.result.sas, callee.result.sas, 32));
}

// A stranger's forged hellos, which need no private key, reach the callee first and keep
// coming: the real caller still connects in its normal time.
TEST(Handshake, ForgedHellosBeforeTheCallerDoNotShutItOut) {
  const uint16_t port = nq::testing::free_loopback_port();
  std::string err;
  auto listening = net::make_udp_transport("", port, true, err, is_caller_hello);
  ASSERT_TRUE(listening) << err;
  Watched watched(std::move(listening));
  std::atomic<bool> done{false};
  std::thread forger([&] {
    net::UdpSocket sock;
    std::string e;
    ASSERT_TRUE(sock.open(0, e));
    const Packet hello = Script(Role::Caller, "stranger").hello();
    const Packet offer = offer_with(build_key_offer_body(std::vector<uint8_t>(256, 1)));
    // Starts without waiting for the callee, unlike the previous test, so the stranger's hello
    // comes first.
    while (!done) {
      sock.send_to(nq::testing::loopback(port), hello.data(), hello.size());
      sock.send_to(nq::testing::loopback(port), offer.data(), offer.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  End callee(Role::Callee, "callee", watched);
  callee.start();
  while (!watched.heard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The real caller is created only after the callee has received a packet. Until then the forger
  // is the only sender, which settles the order the test needs.
  auto dialing = net::make_udp_transport("127.0.0.1", port, false, err);
  ASSERT_TRUE(dialing) << err;
  End caller(Role::Caller, "caller", *dialing);
  caller.expect("callee");
  caller.run();
  callee.join();
  done = true;
  forger.join();
  ASSERT_TRUE(caller.ok) << caller.error;
  ASSERT_TRUE(callee.ok) << callee.error;
  EXPECT_EQ(0, memcmp(caller.result.sas, callee.result.sas, 32));
  EXPECT_EQ(0, memcmp(callee.result.peer_fingerprint, fp("caller").data(), 32));
  // A callee tied to the stranger would leave the caller waiting towards its time-out; 5 seconds
  // is well short of that.
  EXPECT_LT(caller.result.duration_ms, 5000u);
  // Settled on the caller: the stranger's packets no longer reach the call.
  EXPECT_EQ(watched.source(), 0u);
}

TEST(Handshake, CallerHelloFilter) {
  const Packet good = Script(Role::Caller, "caller").hello();
  Packet wrong_version = good, wrong_type = good;
  // 0x31 is version 3 with the hello's type 1, and 0x22 below is version 2 with type 2, so each
  // packet differs from the good one in one half of the first byte.
  wrong_version[0] = 0x31;
  wrong_type[0] = 0x22;
  EXPECT_TRUE(is_caller_hello(good.data(), good.size()));
  EXPECT_FALSE(is_caller_hello(wrong_version.data(), wrong_version.size()));
  EXPECT_FALSE(is_caller_hello(wrong_type.data(), wrong_type.size()));
  // Well formed in every field; only the role tells it from a caller's hello.
  const Packet callee = Script(Role::Callee, "callee").hello();
  EXPECT_FALSE(is_caller_hello(callee.data(), callee.size()));
  // A null pointer is refused even with a length given, and three bytes do not fill the 4-byte
  // header.
  EXPECT_FALSE(is_caller_hello(nullptr, 10));
  EXPECT_FALSE(is_caller_hello(good.data(), 3));
}

TEST(Handshake, FormatFingerprint) {
  uint8_t b[32];
  // Each byte holds its own index, so a wrong order would show, as would bytes 16 to 31, which
  // must stay out. Values such as 0A check the leading zero and the upper case.
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(format_fingerprint(b), "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F");
}

}  // namespace
}  // namespace nq::call
