// Two installations with the committed test identities, each with its own inbox, router and
// the small inbox loop that routes call signals, on one rendezvous test server: for the
// negotiation's tests and benchmarks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quindrel/calls/negotiation/negotiation.h"
#include "quindrel/clients/clients.h"
#include "quindrel/endpoints/endpoints.h"
#include "quindrel/inbox/inbox.h"
#include "tests/fixtures/net_namespaces.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/fixtures/turn_servers.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quindrel::calls::negotiation::testing {

using namespace std::chrono_literals;
using router::CallRouter;
using router::PendingOffer;

// A file that can't be opened gives an empty byte vector, which goes to from_bytes like any other
// content.
inline nq::identity::Identity load_identity(const char* name) {
  std::ifstream f(std::string(NQ_SOURCE_DIR) + "/quindrel/chat/auth/testdata/" + name,
                  std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  return nq::identity::Identity::from_bytes(bytes).value();
}

using nq::testing::eventually;

inline std::string name_of(const router::Routed& r) {
  // Indexed by the variant's alternative, so the order must match the declaration of Routed: index
  // 2 is Offer. A new alternative needs its name at the same position.
  static const char* names[] = {"Delivered", "Held", "Offer", "Glare", "Withdrawn", "Ignored"};
  return names[r.index()];
}

// One installation: identity, router, inbox and its loop.
struct Side {
  // Brings up the parts in the order they depend on each other: the identity, the endpoints from a
  // deployment naming the test server, the clients, and last the inbox with its loop.
  Side(runtime::Runtime& rt, nq::identity::Identity id, nq::testing::RendezvousServer& server,
       const nq::util::Clock& wall)
      : identity(std::make_shared<session::SharedIdentity>(std::move(id))),
        link(identity->identity.fingerprint().uri()),
        key(identity->identity.public_key()),
        fingerprint(identity->identity.fingerprint()),
        wall(&wall) {
    fleet::Deployment d;
    // The key and the pin come from the running server, so the deployment matches this one
    // instance.
    d.verification_key = server.fleet_key();
    fleet::Endpoint e{server.url()};
    e.pin = server.pin();
    d.floor.push_back(e);
    // The steady clock is not owned here, hence the shared_ptr with a deleter that does nothing.
    endpoints = endpoints::Endpoints::open_with(
        dir.path(), std::shared_ptr<const nq::util::Clock>(&nq::util::steady_clock(), [](auto*) {}),
        d);
    clients = clients::Clients::make(std::nullopt);
    client = clients->get(e);
    auto [in, items] = inbox::Inbox::start(rt, identity, endpoints, clients, nullptr,
                                           inbox::Timings{1s, 200ms, std::chrono::hours(6)});
    inbox = std::move(in);
    // The loop keeps a raw pointer to this Side, so the object must stay at its address for as
    // long as the loop runs.
    loop = rt.spawn(inbox_loop(std::move(items), this));
  }
  ~Side() {
    // The loop is dropped explicitly because mu, offers and routed are declared after it; by
    // default they would be destroyed while the loop could still use them.
    loop = {};
    inbox.reset();
  }

  // What the engine's inbox loop does with call signals: route each one, and hand new
  // offers to the answering side.
  static asio::awaitable<void> inbox_loop(inbox::Receiver items, Side* side) {
    // An empty item ends the loop.
    while (auto item = co_await items.receive()) {
      if (item->message.type == signal::SignalType::Chat) continue;
      auto r = side->router->route(std::move(item->message), item->server, item->age_ms,
                                   side->wall->wall_ms());
      // Taken after routing and released at the end of each pass, so the lock is not held across
      // the co_await.
      std::lock_guard lock(side->mu);
      side->routed.push_back(name_of(r));
      // A Glare is recorded by name but not queued, so next_offer does not return it.
      if (auto* o = std::get_if<router::Offer>(&r)) side->offers.push_back(std::move(o->offer));
    }
  }

  // Takes the offer inside the polled check, so testing for one and removing it happen under one
  // lock. Each offer is handed out once; after the limit the result is empty.
  std::optional<PendingOffer> next_offer(std::chrono::milliseconds limit = 15s) {
    std::optional<PendingOffer> out;
    eventually(
        [&] {
          std::lock_guard lock(mu);
          if (offers.empty()) return false;
          out = std::move(offers.front());
          offers.pop_front();
          return true;
        },
        limit);
    return out;
  }
  size_t routed_as(const std::string& name) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(routed.begin(), routed.end(), name));
  }

  nq::testing::TempDir dir;
  // Declared before link, key and fingerprint, which the constructor reads from it after id has
  // been moved in.
  std::shared_ptr<session::SharedIdentity> identity;
  std::string link, key;
  nq::identity::Fingerprint fingerprint;
  // Not owned: the clock has to outlive the Side.
  const nq::util::Clock* wall;
  std::shared_ptr<CallRouter> router = CallRouter::make();
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<clients::Clients> clients;
  std::shared_ptr<rendezvous::Rendezvous> client;
  std::shared_ptr<inbox::Inbox> inbox;
  runtime::Task<void> loop;
  // Guards offers and routed, which the loop fills while the test thread reads them.
  std::mutex mu;
  std::deque<PendingOffer> offers;
  std::vector<std::string> routed;
};

// A running dial or answer on the long-job pool, with the progress it reported.
struct Attempt {
  // Shared with the running negotiation, so a test can cancel through its own copy.
  std::shared_ptr<Cancel> cancel = std::make_shared<Cancel>();
  std::shared_ptr<std::vector<Progress>> seen = std::make_shared<std::vector<Progress>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // Declared before task, so it is destroyed after it and the coroutine does not lose its
  // negotiator first.
  std::unique_ptr<Negotiator> negotiator;
  runtime::Task<Outcome> task;

  OnProgress on_progress() {
    // Captures the shared pointers and not the Attempt, so the callback stays valid when the
    // Attempt is moved.
    return [seen = seen, mu = mu](Progress p) {
      std::lock_guard lock(*mu);
      seen->push_back(p);
    };
  }
  // Entries are not removed, so a stage that was reported earlier still counts.
  bool reported(Progress p) {
    return eventually([&] {
      std::lock_guard lock(*mu);
      return std::find(seen->begin(), seen->end(), p) != seen->end();
    });
  }
  // Nothing reported yet: the negotiation has not reached its signal loop.
  bool silent() {
    std::lock_guard lock(*mu);
    return seen->empty();
  }
  bool finished_within(std::chrono::milliseconds limit) {
    return eventually([&] { return task.finished(); }, limit);
  }
  Outcome result() { return task.wait(); }
};

}  // namespace quindrel::calls::negotiation::testing
