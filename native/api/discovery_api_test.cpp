/*
 * Runs the flat discovery functions over a veth pair: handles are started on one side or the
 * other, polled until an expected peer list appears, then read back by index and by display text.
 * Rather than wait a fixed time, the tests let poll_until drive the handles in turn on one thread
 * and stop as soon as the condition holds. Each started handle is owned by a DiscoveryHandle, so
 * leaving a test frees it, and one test frees a handle early to watch its entry vanish from
 * another's list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "native/api/nq.h"
#include "tests/fixtures/veth_pair.h"

namespace {

using namespace std::chrono_literals;
using nq::testing::VethPair;

// Lets unique_ptr release a handle through the C function, so it is freed even when an ASSERT
// leaves the test early.
struct FreeDiscovery {
  void operator()(nq_discovery* h) const { nq_discovery_free(h); }
};
using DiscoveryHandle = std::unique_ptr<nq_discovery, FreeDiscovery>;

// Bytes 1 and 2 are fixed, so fp_of(0xAB, 0x11) and fp_of(0xAB, 0x22) both begin AB CD EF and
// differ only from byte 3 on.
std::array<uint8_t, 32> fp_of(uint8_t first, uint8_t rest = 0) {
  std::array<uint8_t, 32> f{};
  f.fill(rest);
  f[0] = first;
  f[1] = 0xCD;
  f[2] = 0xEF;
  return f;
}

// A failed start is recorded without ending the test and leaves h null, which is why callers
// follow with ASSERT_TRUE on the handle.
DiscoveryHandle start(VethPair& pair, int side, const std::array<uint8_t, 32>& fp, int32_t port) {
  nq_discovery* h = nullptr;
  EXPECT_EQ(
      pair.in(side, [&] { return nq_discovery_start(fp.data(), port, NQ_DISCOVERY_PORT, &h); }), 0);
  return DiscoveryHandle(h);
}

// Polls every handle until cond holds, for at most two real seconds.
bool poll_until(std::initializer_list<nq_discovery*> handles, const std::function<bool()>& cond) {
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < give_up) {
    // Every handle gets its poll before cond is looked at, since what one handle lists depends on
    // the others making progress too. Only a negative result is a failure.
    for (nq_discovery* h : handles) EXPECT_GE(nq_discovery_poll(h), 0);
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(DiscoveryApi, NullAndOutOfRangeArguments) {
  const auto fp = fp_of(1);
  // A non-null starting value, so the null check below proves that a failed start cleared the
  // pointer.
  nq_discovery* h = reinterpret_cast<nq_discovery*>(1);
  EXPECT_EQ(nq_discovery_start(nullptr, 1, NQ_DISCOVERY_PORT, &h), -1);
  EXPECT_EQ(nq_discovery_start(fp.data(), 1, NQ_DISCOVERY_PORT, nullptr), -1);
  // A port problem is a network error, and nothing is handed out.
  EXPECT_EQ(nq_discovery_start(fp.data(), 1, 0, &h), -5);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(nq_discovery_start(fp.data(), 1, 0x10000, &h), -5);  // low 16 bits: 0

  nq_discovery_peer rec{};
  EXPECT_EQ(nq_discovery_poll(nullptr), -1);
  EXPECT_EQ(nq_discovery_peer_count(nullptr), -1);
  EXPECT_EQ(nq_discovery_peer_at(nullptr, 0, &rec), -1);
  EXPECT_EQ(nq_discovery_peer_data_port(nullptr, 0), -1);
  EXPECT_EQ(nq_discovery_set_data_port(nullptr, 1), -1);
  EXPECT_EQ(nq_discovery_find(nullptr, "A", &rec), -1);
  nq_discovery_free(nullptr);

  VethPair pair;
  DiscoveryHandle a = start(pair, 0, fp, 5000);
  ASSERT_TRUE(a);
  EXPECT_EQ(nq_discovery_peer_count(a.get()), 0);  // before the first poll
  EXPECT_EQ(nq_discovery_poll(a.get()), 0);
  // The list is empty, so 0 is already one past its end. rec is valid, which leaves the index as
  // the only reason to refuse.
  for (int32_t index : {-1, 0, 1}) {
    EXPECT_EQ(nq_discovery_peer_at(a.get(), index, &rec), -1);
    EXPECT_EQ(nq_discovery_peer_data_port(a.get(), index), -1);
  }
  EXPECT_EQ(nq_discovery_peer_at(a.get(), 0, nullptr), -1);
  EXPECT_EQ(nq_discovery_find(a.get(), nullptr, &rec), -1);
  EXPECT_EQ(nq_discovery_find(a.get(), "A", nullptr), -1);
}

TEST(DiscoveryApi, ListsPeersWithPortsFindsByPrefixAndSaysGoodbyeWhenFreed) {
  VethPair pair;
  // b and c share their first display group; c announces a data port.
  const auto fa = fp_of(0x10), fb = fp_of(0xAB, 0x11), fc = fp_of(0xAB, 0x22);
  DiscoveryHandle a = start(pair, 0, fa, 5000);
  DiscoveryHandle b = start(pair, 1, fb, 6000);
  DiscoveryHandle c = start(pair, 1, fc, 7000);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(nq_discovery_set_data_port(c.get(), 7001), 0);
  // The sum does not depend on the order of the peers: b has no data port and reads 0, c reads
  // 7001. It also keeps the loop going while c is listed but its data port has not arrived yet.
  // The count is tested first, so both indexes exist when they are read.
  ASSERT_TRUE(poll_until({a.get(), b.get(), c.get()}, [&] {
    return nq_discovery_peer_count(a.get()) == 2 &&
           nq_discovery_peer_data_port(a.get(), 0) + nq_discovery_peer_data_port(a.get(), 1) ==
               7001;
  }));

  // Read after the polling has ended, so no last_seen_ms may lie beyond it.
  const int64_t now = nq_now_ms();
  for (int32_t i = 0; i < 2; ++i) {
    nq_discovery_peer rec{};
    ASSERT_EQ(nq_discovery_peer_at(a.get(), i, &rec), 0);
    // The list order is not assumed: the fingerprint says which peer this is, and the expected
    // ports follow from that.
    const bool is_c = std::memcmp(rec.fingerprint, fc.data(), 32) == 0;
    EXPECT_TRUE(is_c || std::memcmp(rec.fingerprint, fb.data(), 32) == 0);
    EXPECT_STREQ(rec.address, "192.0.2.2:7788");
    EXPECT_EQ(rec.port, is_c ? 7000 : 6000);
    EXPECT_EQ(nq_discovery_peer_data_port(a.get(), i), is_c ? 7001 : 0);
    EXPECT_LE(static_cast<int64_t>(rec.last_seen_ms), now);
    EXPECT_GT(static_cast<int64_t>(rec.last_seen_ms), now - 2000);
  }

  auto display = [](const std::array<uint8_t, 32>& fp) {
    char buf[64];
    EXPECT_GT(nq_fingerprint_display(fp.data(), buf, sizeof buf), 0);
    return std::string(buf);
  };
  nq_discovery_peer rec{};
  // Four characters cover just the group b and c share, so two peers match and the search refuses
  // instead of picking one. The full text below names c alone.
  EXPECT_EQ(nq_discovery_find(a.get(), display(fb).substr(0, 4).c_str(), &rec), -1);  // both
  ASSERT_EQ(nq_discovery_find(a.get(), display(fc).c_str(), &rec), 0);
  EXPECT_EQ(std::memcmp(rec.fingerprint, fc.data(), 32), 0);
  EXPECT_EQ(rec.port, 7000);
  EXPECT_EQ(nq_discovery_find(a.get(), display(fa).c_str(), &rec), -1);  // never itself

  // Freeing c is what must take it off a's list. Only a is polled from here on, and b, though no
  // longer polled, must still be listed.
  c.reset();
  ASSERT_TRUE(poll_until({a.get()}, [&] { return nq_discovery_peer_count(a.get()) == 1; }));
  ASSERT_EQ(nq_discovery_peer_at(a.get(), 0, &rec), 0);
  EXPECT_EQ(std::memcmp(rec.fingerprint, fb.data(), 32), 0);
}

}  // namespace
