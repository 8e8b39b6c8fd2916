// Identities, sealed items and three rendezvous test servers on one manual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nq/identity.h"
#include "quindrel/chat/send/seal_batch.h"
#include "quindrel/inbox/inbox.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quindrel::inbox::testing {

// Throws instead of returning null, so a test stops here rather than at its first use of the
// identity.
inline std::shared_ptr<session::SharedIdentity> new_identity() {
  auto id = nq::identity::Identity::generate();
  if (!id) throw std::runtime_error("cannot make an identity");
  return std::make_shared<session::SharedIdentity>(std::move(*id));
}

// KeyOnly names the right key but proves nothing with it; both it and NoKey are dropped by
// dispatch as unproven.
enum class Proof : uint8_t { Proven, KeyOnly, NoKey };

// A busy signal from `from`, sealed to `to`: proven for the pair (or for `proven_to`
// instead), or carrying only the key, or not even that.
inline std::string sealed_signal(const nq::identity::Identity& from,
                                 const nq::identity::Identity& to, Proof proof = Proof::Proven,
                                 const nq::identity::Identity* proven_to = nullptr) {
  signal::SignalMessage m(signal::SignalType::Busy, from.fingerprint().uri());
  if (proof == Proof::Proven) {
    // Only the identity named in the proof changes with `proven_to`; the box is still sealed to
    // `to`. It therefore opens and decodes there, and fails at the proof alone.
    const std::string for_link = (proven_to ? *proven_to : to).fingerprint().uri();
    auto sealer = chat::send::BatchSealer::make(from, for_link, {to.public_key(), {}, {}});
    return *sealer->seal_signal(std::move(m));
  }
  // Sealed directly, because the batch sealer above would add the proof.
  if (proof == Proof::KeyOnly) m.key = from.public_key();
  return *nq::identity::seal_hybrid(to.public_key(), to.pq_public(), m.encode());
}

using nq::testing::eventually;

// Three servers in list order, on the clock the clients sign with.
struct Servers {
  // Builds the servers first, since the deployment needs their addresses, pins and key. The
  // default wait limit is short, so a wait with nothing to deliver returns soon.
  explicit Servers(const nq::util::Clock& clock,
                   std::shared_ptr<const nq::util::Clock> shared_clock,
                   std::chrono::milliseconds wait_limit = std::chrono::milliseconds(100)) {
    nq::testing::RendezvousServer::Options o;
    o.clock = &clock;
    o.wait_limit = wait_limit;
    for (int i = 0; i < 3; ++i)
      servers.push_back(std::make_unique<nq::testing::RendezvousServer>(o));
    fleet::Deployment d;
    // Only the first server's key is accepted, so a list signed by either of the others is
    // refused.
    d.verification_key = servers[0]->fleet_key();
    for (int i = 0; i < 3; ++i) {
      fleet::Endpoint e{servers[i]->url()};
      e.pin = servers[i]->pin();
      // Priorities 1 to 3 follow the index, which makes server 0 the current one at the start and
      // server 1 the next.
      e.priority = i + 1;
      d.floor.push_back(e);
    }
    endpoints = endpoints::Endpoints::open_with(dir.path(), std::move(shared_clock), d);
    rendezvous::Options ro;
    // Servers and clients must share one clock, or the times in signed requests would not agree
    // once a test advances it.
    ro.clock = &clock;
    clients = clients::Clients::make(std::nullopt, ro);
  }
  nq::testing::RendezvousServer& operator[](size_t i) { return *servers[i]; }
  fleet::Endpoint floor_of(size_t i) {
    fleet::Endpoint e{servers[i]->url()};
    e.pin = servers[i]->pin();
    return e;
  }
  // Posts a payload to `to` on server i, as `from`.
  void post(size_t i, const nq::identity::Identity& to, const nq::identity::Identity& from,
            const std::string& payload) {
    auto r = clients->get(floor_of(i))
                 ->send(to.fingerprint().uri(), from.fingerprint().uri(), payload, false, "chat");
    // A failed assertion leaves only this helper; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(r) << r.error().detail;
  }

  // Declared first and so removed last, after the endpoints that keep their files in it.
  nq::testing::TempDir dir;
  std::vector<std::unique_ptr<nq::testing::RendezvousServer>> servers;
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<clients::Clients> clients;
};

}  // namespace quindrel::inbox::testing
