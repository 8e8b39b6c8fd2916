/*
 * Tests the C++ discovery wrapper: how a peer's address is split, that port 0 is refused, and that
 * two instances on a linked pair of interfaces find each other. The last test drives both
 * instances from one thread by polling them in turn, first until the peer and its data port show
 * up, then until the peer is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nq/discovery.h"
#include "tests/fixtures/veth_pair.h"

namespace nq::discovery {
namespace {

using namespace std::chrono_literals;
using nq::error::Error;
using nq::identity::Fingerprint;
using nq::testing::VethPair;

Fingerprint fp_of(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  b.fill(seed);
  return Fingerprint(b);
}

TEST(BindingPeer, HostIsTheAddressWithoutItsPort) {
  const struct {
    const char* address;
    const char* host;
  } table[] = {
      {"192.0.2.7:7788", "192.0.2.7"},
      {"[fe80::1]:7788", "[fe80::1]"},
      {"no-port", "no-port"},
      {"", ""},
  };
  for (const auto& row : table) EXPECT_EQ(Peer{row.address}.host(), row.host) << row.address;
}

TEST(BindingDiscovery, RefusesPortZero) {
  EXPECT_EQ(Discovery::start(fp_of(1), 5000, 0).error(), Error(-5));
}

TEST(BindingDiscovery, ListsPeersThroughTheFlatInterface) {
  VethPair pair;
  auto a = pair.in(0, [] { return Discovery::start(fp_of(1), 5000, standard_port()); });
  ASSERT_TRUE(a);
  // Held in an optional so that reset() can destroy it in mid-test.
  std::optional<Discovery> b =
      pair.in(1, [] { return Discovery::start(fp_of(2), 6000, standard_port()); }).value();
  b->set_data_port(6001);
  EXPECT_TRUE(a->peers().empty());

  std::vector<Peer> peers;
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(a->poll());
    ASSERT_TRUE(b->poll());
    peers = a->peers();
    // A listed peer may not have its data port yet, so the loop waits for both, for up to two
    // seconds.
    if (!peers.empty() && peers[0].data_port != 0) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].fingerprint, fp_of(2));
  EXPECT_EQ(peers[0].address, "192.0.2.2:7788");
  EXPECT_EQ(peers[0].host(), "192.0.2.2");
  EXPECT_EQ(peers[0].port, 6000);
  EXPECT_EQ(peers[0].data_port, 6001);

  b.reset();  // says goodbye
  // At most 2000 rounds of at least 1 ms each; the check after the loop decides the result.
  for (int i = 0; i < 2000 && !a->peers().empty(); ++i) {
    ASSERT_TRUE(a->poll());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(a->peers().empty());
}

}  // namespace
}  // namespace nq::discovery
