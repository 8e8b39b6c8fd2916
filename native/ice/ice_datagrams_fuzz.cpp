// Datagrams from anybody reaching a checking agent: whatever they hold, nothing crashes
// and, without the agent's password, no pair is ever selected.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native/ice/agent.h"
#include "tests/fixtures/ice_networks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nq::testing::v4;
  nq::testing::FakeClock clock;
  nq::testing::Wire wire(clock);
  const auto local = v4(192, 0, 2, 1, 1000);
  nq::ice::IceAgent agent;
  nq::ice::IceAgent::Config config;
  config.network = wire.network(local);
  config.clock = &clock;
  config.controlling = (size & 1) != 0;
  std::string err;
  if (!agent.gather(config, err)) __builtin_trap();
  agent.set_remote_credentials("peer", "peer-password-of-22+ch");
  nq::ice::Candidate remote;
  remote.address = remote.base = v4(192, 0, 2, 2, 2000);
  remote.priority = 1;
  agent.add_remote_candidate(remote);

  // Each datagram: one byte naming the sender (the known peer or another), two bytes of
  // length, then the bytes.
  size_t at = 0;
  while (at + 3 <= size) {
    const auto from = data[at] & 1 ? remote.address : v4(198, 51, 100, data[at], 7);
    const size_t n = std::min<size_t>(size - at - 3, size_t{data[at + 1]} << 8 | data[at + 2]);
    wire.inject(from, local, std::vector<uint8_t>(data + at + 3, data + at + 3 + n));
    at += 3 + n;
    agent.check(1);
    if (agent.selected() >= 0) __builtin_trap();
  }
  uint8_t buf[2048];
  agent.recv(buf, sizeof buf, 0);
  return 0;
}
