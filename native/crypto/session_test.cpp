#include "native/crypto/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/crypto/aes.h"
#include "native/crypto/backend.h"
#include "native/crypto/hmac.h"
#include "native/crypto/labels.h"
#include "tests/support/hex.h"

namespace {

using nq::crypto::Role;
using nq::crypto::Session;
using nq::crypto::SessionKeys;
using nq::net::PacketType;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

using nq::testing::hex;
using nq::testing::unhex;

// The keys Pair derives for one side (seed 1).
SessionKeys keys_for(Role role) {
  SessionKeys k;
  uint8_t finished[32];
  Bytes secret = pattern(32, 1), first = pattern(32, 101), second = pattern(32, 201);
  nq::crypto::derive_session_keys(secret.data(), 32, first.data(), second.data(), role, k,
                                  finished);
  return k;
}

// Both ends of one call, keyed from the same secret and hello randoms.
struct Pair {
  Session caller, callee;
  uint8_t finished_caller[32], finished_callee[32];

  explicit Pair(uint8_t seed = 1) {
    Bytes secret = pattern(32, seed), first = pattern(32, seed + 100),
          second = pattern(32, seed + 200);
    SessionKeys a, b;
    nq::crypto::derive_session_keys(secret.data(), secret.size(), first.data(), second.data(),
                                    Role::Caller, a, finished_caller);
    nq::crypto::derive_session_keys(secret.data(), secret.size(), first.data(), second.data(),
                                    Role::Callee, b, finished_callee);
    EXPECT_TRUE(caller.init(a));
    EXPECT_TRUE(callee.init(b));
    a.wipe();
    b.wipe();
  }
};

Bytes seal(Session& s, const Bytes& payload, PacketType type = PacketType::Voice) {
  Bytes out(payload.size() + 12);
  size_t n = s.seal(type, payload.data(), payload.size(), out.data(), out.size());
  EXPECT_EQ(n, out.size());
  out.resize(n);
  return out;
}

bool open(Session& s, const Bytes& packet, Bytes* payload = nullptr, PacketType* type = nullptr) {
  Bytes out(packet.size() + 16);
  PacketType t{};
  size_t n = 0;
  bool ok = s.open(packet.data(), packet.size(), &t, out.data(), out.size(), &n);
  if (ok) {
    out.resize(n);
    if (payload) *payload = out;
    if (type) *type = t;
  }
  return ok;
}

uint32_t counter_of(const Bytes& p) { return (p[1] << 16) | (p[2] << 8) | p[3]; }

class SessionBothBackends : public ::testing::TestWithParam<nq::crypto::Backend> {
 protected:
  void SetUp() override { nq::crypto::set_backend(GetParam()); }
  void TearDown() override { nq::crypto::set_backend(nq::crypto::Backend::kBoringSsl); }
};

TEST_P(SessionBothBackends, PacketLayoutIsHeaderCtrAndTruncatedHmac) {
  Pair p;
  Bytes payload = pattern(45, 7);
  Bytes packet = seal(p.caller, payload, PacketType::ChatText);
  ASSERT_EQ(packet.size(), 57u);
  EXPECT_EQ(packet[0], 0x26);
  EXPECT_EQ(counter_of(packet), 0u);

  // An independent computation of the same packet from the derived keys.
  SessionKeys k = keys_for(Role::Caller);
  EXPECT_EQ(k.send_direction, 0);
  EXPECT_EQ(k.recv_direction, 1);
  uint8_t block[16];
  p.caller.counter_block(0, true, block);
  EXPECT_EQ(std::memcmp(block, k.send_salt, 4), 0);
  EXPECT_EQ(block[4], 0);
  for (int i = 5; i < 16; ++i) EXPECT_EQ(block[i], 0) << i;
  nq::crypto::AesCtr ctr;
  ASSERT_TRUE(ctr.init(k.send_key, 256));
  Bytes ct(45);
  ctr.process(block, payload.data(), ct.data(), ct.size());
  EXPECT_TRUE(std::equal(ct.begin(), ct.end(), packet.begin() + 4));
  uint8_t tag[32];
  nq::crypto::hmac_sha256(k.send_mac_key, 32, packet.data(), 49, tag);
  EXPECT_EQ(hex(tag, 8), hex(packet.data() + 49, 8));
  EXPECT_EQ(std::memcmp(p.finished_caller, p.finished_callee, 32), 0);

  Bytes back;
  PacketType type{};
  ASSERT_TRUE(open(p.callee, packet, &back, &type));
  EXPECT_EQ(back, payload);
  EXPECT_EQ(type, PacketType::ChatText);

  // The other direction: direction byte 1, its own keys.
  Bytes reply = seal(p.callee, pattern(1200, 3), PacketType::VideoFragment);
  ASSERT_TRUE(open(p.caller, reply, &back, &type));
  EXPECT_EQ(back, pattern(1200, 3));
  EXPECT_EQ(type, PacketType::VideoFragment);
  p.callee.counter_block(5, true, block);
  EXPECT_EQ(block[4], 1);
  EXPECT_EQ(block[7], 5);
  // A packet never opens on the side that sealed it.
  EXPECT_FALSE(open(p.callee, seal(p.callee, payload)));
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionBothBackends,
                         ::testing::Values(nq::crypto::Backend::kBoringSsl,
                                           nq::crypto::Backend::kHandWritten));

// ---- Packet MACs in the hash counter ----

// Every packet HMAC counts its inner and outer hash, as each HMAC-SHA256 does, although
// it starts from precomputed states: N seals and M opens add 2 (N + M); an open that
// also tries the previous key adds 2 more; a packet refused before its MAC adds none.
TEST_P(SessionBothBackends, PacketMacsCountTwoHashesEach) {
  const bool vetted = GetParam() == nq::crypto::Backend::kBoringSsl;
  auto hashes = [] { return nq::crypto::vetted_operations(nq::crypto::Primitive::kHashes); };
  Pair p;
  const Bytes payload = pattern(45, 7);
  std::vector<Bytes> packets;
  uint64_t before = hashes();
  for (int i = 0; i < 5; ++i) packets.push_back(seal(p.caller, payload));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open(p.callee, packets[i]));
  EXPECT_EQ(hashes() - before, vetted ? 2u * (5 + 3) : 0u);

  before = hashes();
  EXPECT_FALSE(open(p.callee, packets[0]));  // a replay still costs its MAC
  Bytes wrong_version = packets[3];
  wrong_version[0] = static_cast<uint8_t>(0x30 | (wrong_version[0] & 0x0F));
  EXPECT_FALSE(open(p.callee, wrong_version));
  EXPECT_EQ(hashes() - before, vetted ? 2u : 0u);

  const Bytes secret = pattern(32, 9), context = pattern(32, 10);
  ASSERT_TRUE(p.callee.rekey_receive(secret.data(), context.data()));
  before = hashes();
  ASSERT_TRUE(open(p.callee, packets[3]));  // fails the new key, opens under the old one
  EXPECT_EQ(hashes() - before, vetted ? 4u : 0u);
}

TEST(Session, SealedOnOneBackendOpensOnTheOther) {
  nq::crypto::set_backend(nq::crypto::Backend::kHandWritten);
  Pair hand;
  Bytes packet = seal(hand.caller, pattern(300, 9));
  nq::crypto::set_backend(nq::crypto::Backend::kBoringSsl);
  Pair vetted;
  Bytes back;
  ASSERT_TRUE(open(vetted.callee, packet, &back));
  EXPECT_EQ(back, pattern(300, 9));
}

TEST(Session, EmptyPayloadAndShortPackets) {
  Pair p;
  Bytes bye = seal(p.caller, {}, PacketType::Bye);
  ASSERT_EQ(bye.size(), 12u);
  Bytes back{1};
  PacketType type{};
  ASSERT_TRUE(open(p.callee, bye, &back, &type));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(type, PacketType::Bye);

  Bytes eleven(11, 0x20);
  EXPECT_FALSE(open(p.callee, eleven));
  EXPECT_EQ(p.callee.rejected(), 1u);

  // Sealing refuses a buffer one byte short and changes nothing.
  uint8_t out[56];
  Bytes payload = pattern(45, 0);
  EXPECT_EQ(p.caller.seal(PacketType::Voice, payload.data(), 45, out, sizeof out), 0u);
  EXPECT_EQ(p.caller.send_counter(), 1u);
  // Opening refuses an output buffer smaller than the payload.
  Bytes packet = seal(p.caller, payload);
  uint8_t small[44];
  size_t n = 0;
  EXPECT_FALSE(p.callee.open(packet.data(), packet.size(), &type, small, sizeof small, &n));
  ASSERT_TRUE(open(p.callee, packet));  // the refusal did not burn the counter
}

TEST(Session, ForgedTruncatedAndWrongVersionRefusedWithoutMovingTheWindow) {
  Pair p;
  Bytes packet = seal(p.caller, pattern(45, 1));
  for (size_t i = 0; i < packet.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = packet;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(open(p.callee, bad)) << i << ":" << bit;
    }
  }
  for (size_t len = 0; len < packet.size(); ++len) {
    EXPECT_FALSE(open(p.callee, Bytes(packet.begin(), packet.begin() + len))) << len;
  }
  for (uint8_t nibble : {0, 1, 3, 15}) {
    Bytes bad = packet;
    bad[0] = static_cast<uint8_t>((nibble << 4) | (bad[0] & 0x0F));
    EXPECT_FALSE(open(p.callee, bad));
  }
  EXPECT_EQ(p.callee.opened(), 0u);
  EXPECT_EQ(p.callee.replayed(), 0u);
  EXPECT_EQ(p.callee.rejected(), packet.size() * 8 + packet.size() + 4);
  // A forged far-ahead counter did not advance the window: the genuine packet still opens.
  ASSERT_TRUE(open(p.callee, packet));
  EXPECT_EQ(p.callee.opened(), 1u);
}

TEST(Session, ReplayWindow) {
  Pair p;
  std::vector<Bytes> packets;
  for (int i = 0; i < 70; ++i) packets.push_back(seal(p.caller, pattern(10, i)));

  // Out of order within 64: every packet once, the second copy counts as a replay.
  for (int i : {5, 2, 9, 0, 1, 3, 4, 8, 7, 6}) ASSERT_TRUE(open(p.callee, packets[i])) << i;
  EXPECT_FALSE(open(p.callee, packets[7]));
  EXPECT_EQ(p.callee.replayed(), 1u);
  ASSERT_TRUE(open(p.callee, packets[69]));  // highest 69: 5 is 64 behind
  EXPECT_FALSE(open(p.callee, packets[5]));
  EXPECT_FALSE(open(p.callee, packets[6]));  // 63 behind, opened already
  EXPECT_TRUE(open(p.callee, packets[10]));  // 59 behind, never seen
  EXPECT_EQ(p.callee.replayed(), 3u);

  // The rule on its own, with highest = 100.
  Session& s = p.caller;  // its window is still unstarted
  ASSERT_TRUE(s.check_replay(100));
  EXPECT_TRUE(s.check_replay(37));
  EXPECT_FALSE(s.check_replay(37));
  EXPECT_FALSE(s.check_replay(36));
  EXPECT_FALSE(s.check_replay(100));
  EXPECT_TRUE(s.check_replay(164));  // 64 ahead: the window holds only 164 now
  EXPECT_TRUE(s.check_replay(101));
  EXPECT_FALSE(s.check_replay(100));
}

TEST(Session, CounterSpaceEnds) {
  Pair p;
  EXPECT_EQ(counter_of(seal(p.caller, {1})), 0u);
  p.caller.set_send_counter_for_test(0xFFFFFF);
  Bytes last = seal(p.caller, {1, 2});
  EXPECT_EQ(counter_of(last), 0xFFFFFFu);
  uint8_t out[64];
  const uint8_t one = 1;
  EXPECT_EQ(p.caller.seal(PacketType::Voice, &one, 1, out, sizeof out), 0u);
  EXPECT_EQ(p.caller.seal(PacketType::Voice, &one, 1, out, sizeof out), 0u);
  EXPECT_TRUE(open(p.callee, last));
}

TEST(Session, InactiveSessionRefusesEverything) {
  Session s;
  uint8_t buf[64] = {};
  uint8_t key[32] = {};
  PacketType t{};
  size_t n = 0;
  EXPECT_EQ(s.seal(PacketType::Voice, buf, 1, buf, sizeof buf), 0u);
  EXPECT_FALSE(s.open(buf, 20, &t, buf, sizeof buf, &n));
  EXPECT_EQ(s.rejected(), 0u);
  EXPECT_FALSE(s.rekey_send(key, key));
  EXPECT_FALSE(s.rekey_receive(key, key));
  Session child;
  EXPECT_FALSE(s.derive_child(reinterpret_cast<const uint8_t*>("x"), 1, child));
  Pair p;
  EXPECT_FALSE(p.caller.rekey_send(nullptr, key));
  EXPECT_FALSE(p.caller.rekey_receive(key, nullptr));
}

TEST(Session, RekeyKeepsLatePacketsUntilTheSwitchIsBehindTheWindow) {
  Pair p;
  Bytes secret = pattern(32, 40), context = pattern(32, 80);
  std::vector<Bytes> old_key;
  for (int i = 0; i < 10; ++i) old_key.push_back(seal(p.caller, pattern(20, i)));  // 0..9
  ASSERT_TRUE(open(p.callee, old_key[0]));

  ASSERT_TRUE(p.callee.rekey_receive(secret.data(), context.data()));
  ASSERT_TRUE(p.caller.rekey_send(secret.data(), context.data()));
  EXPECT_TRUE(p.callee.has_previous());

  // The sender's counter continues across the rekey.
  Bytes first_new = seal(p.caller, pattern(20, 10));
  EXPECT_EQ(counter_of(first_new), 10u);
  // Late old-key packets still open before any new-key packet arrived.
  ASSERT_TRUE(open(p.callee, old_key[3]));
  Bytes late_new = seal(p.caller, pattern(20, 11));  // counter 11
  ASSERT_TRUE(open(p.callee, late_new));             // switch point s = 11
  ASSERT_TRUE(open(p.callee, first_new));            // 10 < s: switch point moves to 10
  // Old-key packets below the switch point still open, and are decrypted correctly.
  Bytes back;
  ASSERT_TRUE(open(p.callee, old_key[9], &back));
  EXPECT_EQ(back, pattern(20, 9));

  // An old-key packet at or above the switch point is refused.
  Session old_sender;
  ASSERT_TRUE(old_sender.init(keys_for(Role::Caller)));
  old_sender.set_send_counter_for_test(12);
  Bytes stale = seal(old_sender, pattern(20, 12));
  EXPECT_FALSE(open(p.callee, stale));

  // Once a counter 64 past the switch point is accepted, the old key is gone.
  p.caller.set_send_counter_for_test(10 + 63);
  ASSERT_TRUE(open(p.callee, seal(p.caller, {1})));
  EXPECT_TRUE(p.callee.has_previous());
  ASSERT_TRUE(open(p.callee, seal(p.caller, {2})));  // 74 - 10 = 64
  EXPECT_FALSE(p.callee.has_previous());
  EXPECT_FALSE(open(p.callee, old_key[8]));
  EXPECT_EQ(p.callee.replayed(), 0u);
}

TEST(Session, ChildSessions) {
  Pair p;
  std::string max_label(200, 'v');
  std::string long_label(201, 'v');
  auto label = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  Session a, b, c;
  EXPECT_FALSE(p.caller.derive_child(label(long_label), long_label.size(), a));
  EXPECT_FALSE(p.caller.derive_child(label(max_label), 0, a));
  EXPECT_FALSE(p.caller.derive_child(nullptr, 5, a));
  EXPECT_FALSE(a.active());
  ASSERT_TRUE(p.caller.derive_child(label(max_label), max_label.size(), a));

  const auto& video = nq::labels::call::kVideoSessionLabel;
  Session caller_video, callee_video, other;
  (void)seal(p.caller, {1, 2, 3});  // the parent's counter does not carry over
  ASSERT_TRUE(p.caller.derive_child(video.data(), video.size(), caller_video));
  ASSERT_TRUE(p.callee.derive_child(video.data(), video.size(), callee_video));
  ASSERT_TRUE(p.callee.derive_child(label(max_label), max_label.size(), other));
  EXPECT_EQ(caller_video.send_counter(), 0u);

  Bytes packet = seal(caller_video, pattern(100, 5), PacketType::VideoFragment);
  Bytes back;
  ASSERT_TRUE(open(callee_video, packet, &back));
  EXPECT_EQ(back, pattern(100, 5));
  ASSERT_TRUE(open(caller_video, seal(callee_video, {9})));
  EXPECT_FALSE(open(other, packet));     // another label
  EXPECT_FALSE(open(p.callee, packet));  // the parent's keys
  EXPECT_FALSE(open(callee_video, seal(p.caller, {4})));
  // The parent still works and is unchanged by deriving.
  ASSERT_TRUE(open(p.callee, seal(p.caller, {7})));
}

// Packets made once from fixed keys: two installations interoperate only while these
// bytes stay the same.
TEST(Session, GoldenPackets) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/native/crypto/testdata/session_packets.json");
  ASSERT_TRUE(in) << "golden file missing";
  nlohmann::json j = nlohmann::json::parse(in);
  Bytes secret = unhex(j["secret"]), first = unhex(j["first"]), second = unhex(j["second"]);
  SessionKeys caller_keys, callee_keys;
  uint8_t finished[32];
  nq::crypto::derive_session_keys(secret.data(), secret.size(), first.data(), second.data(),
                                  Role::Caller, caller_keys, finished);
  EXPECT_EQ(hex(finished, 32), j["finished"]);
  nq::crypto::derive_session_keys(secret.data(), secret.size(), first.data(), second.data(),
                                  Role::Callee, callee_keys, finished);
  Session caller, callee;
  ASSERT_TRUE(caller.init(caller_keys));
  ASSERT_TRUE(callee.init(callee_keys));
  Bytes rekey_secret = unhex(j["rekey_secret"]), rekey_context = unhex(j["rekey_context"]);
  const auto& video = nq::labels::call::kVideoSessionLabel;
  // Both sides' children and rekeys: the callee's differ from the caller's only by the
  // direction byte that enters their derivation.
  Session caller_video, callee_video;
  ASSERT_TRUE(caller.derive_child(video.data(), video.size(), caller_video));
  ASSERT_TRUE(callee.derive_child(video.data(), video.size(), callee_video));

  for (const auto& pk : j["packets"]) {
    std::string from = pk["from"];
    Session& sender = from == "caller"   ? caller
                      : from == "callee" ? callee
                      : from == "video"  ? caller_video
                                         : callee_video;
    if (pk.contains("rekey")) {
      ASSERT_TRUE(sender.rekey_send(rekey_secret.data(), rekey_context.data()));
    }
    Bytes payload = unhex(pk["payload"]);
    Bytes packet = seal(sender, payload, static_cast<PacketType>(int(pk["type"])));
    EXPECT_EQ(hex(packet.data(), packet.size()), pk["packet"]) << pk.dump();
  }
}

}  // namespace
