// Two installations with the committed test identities, each with its own inbox, router and
// the small inbox loop that routes call signals, all on one rendezvous test server inside a
// private network namespace with a documentation address (so host candidates exist).
#pragma once

#include <gtest/gtest.h>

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
#include "tests/support/temp_dir.h"

namespace quindrel::calls::negotiation::testing {

using namespace std::chrono_literals;
using router::CallRouter;
using router::PendingOffer;

inline nq::identity::Identity load_identity(const char* name) {
  std::ifstream f(std::string(NQ_SOURCE_DIR) + "/quindrel/chat/auth/testdata/" + name,
                  std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  return nq::identity::Identity::from_bytes(bytes).value();
}

// Polls every few milliseconds of real time until `done` holds (at most `limit`).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::string name_of(const router::Routed& r) {
  static const char* names[] = {"Delivered", "Held", "Offer", "Glare", "Withdrawn", "Ignored"};
  return names[r.index()];
}

// One installation: identity, router, inbox and its loop.
struct Side {
  Side(runtime::Runtime& rt, nq::identity::Identity id, nq::testing::RendezvousServer& server,
       const nq::util::Clock& wall)
      : identity(std::make_shared<session::SharedIdentity>(std::move(id))),
        link(identity->identity.fingerprint().uri()),
        key(identity->identity.public_key()),
        fingerprint(identity->identity.fingerprint()),
        wall(&wall) {
    fleet::Deployment d;
    d.verification_key = server.fleet_key();
    fleet::Endpoint e{server.url()};
    e.pin = server.pin();
    d.floor.push_back(e);
    endpoints = endpoints::Endpoints::open_with(
        dir.path(), std::shared_ptr<const nq::util::Clock>(&nq::util::steady_clock(), [](auto*) {}),
        d);
    clients = clients::Clients::make(std::nullopt);
    client = clients->get(e);
    auto [in, items] = inbox::Inbox::start(rt, identity, endpoints, clients, nullptr,
                                           inbox::Timings{1s, 200ms, std::chrono::hours(6)});
    inbox = std::move(in);
    loop = rt.spawn(inbox_loop(std::move(items), this));
  }
  ~Side() {
    loop = {};
    inbox.reset();
  }

  // What the engine's inbox loop does with call signals: route each one, and hand new
  // offers to the answering side.
  static asio::awaitable<void> inbox_loop(inbox::Receiver items, Side* side) {
    while (auto item = co_await items.receive()) {
      if (item->message.type == signal::SignalType::Chat) continue;
      auto r = side->router->route(std::move(item->message), item->server, item->age_ms,
                                   side->wall->wall_ms());
      std::lock_guard lock(side->mu);
      side->routed.push_back(name_of(r));
      if (auto* o = std::get_if<router::Offer>(&r)) side->offers.push_back(std::move(o->offer));
    }
  }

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
  std::shared_ptr<session::SharedIdentity> identity;
  std::string link, key;
  nq::identity::Fingerprint fingerprint;
  const nq::util::Clock* wall;
  std::shared_ptr<CallRouter> router = CallRouter::make();
  std::shared_ptr<endpoints::Endpoints> endpoints;
  std::shared_ptr<clients::Clients> clients;
  std::shared_ptr<rendezvous::Rendezvous> client;
  std::shared_ptr<inbox::Inbox> inbox;
  runtime::Task<void> loop;
  std::mutex mu;
  std::deque<PendingOffer> offers;
  std::vector<std::string> routed;
};

// A running dial or answer on the long-job pool, with the progress it reported.
struct Attempt {
  std::shared_ptr<Cancel> cancel = std::make_shared<Cancel>();
  std::shared_ptr<std::vector<Progress>> seen = std::make_shared<std::vector<Progress>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::unique_ptr<Negotiator> negotiator;
  runtime::Task<Outcome> task;

  OnProgress on_progress() {
    return [seen = seen, mu = mu](Progress p) {
      std::lock_guard lock(*mu);
      seen->push_back(p);
    };
  }
  bool reported(Progress p) {
    return eventually([&] {
      std::lock_guard lock(*mu);
      return std::find(seen->begin(), seen->end(), p) != seen->end();
    });
  }
  bool finished_within(std::chrono::milliseconds limit) {
    return eventually([&] { return task.finished(); }, limit);
  }
  Outcome result() { return task.wait(); }
};

// A posted signal as the server saw it.
struct Posted {
  SignalMessage message;
  bool quiet = false;
  std::optional<std::string> push;
  std::string kind;
};

class NegotiationTest : public ::testing::Test {
 protected:
  static constexpr const char* kCall = "0123456789abcdef";

  void SetUp() override {
    nets_ = std::make_unique<nq::testing::TwoNetworks>(false);
    inside_ = std::make_unique<nq::testing::Inside>(nets_->a);
    nq::testing::RendezvousServer::Options o;
    o.wait_limit = 2s;
    server_ = std::make_unique<nq::testing::RendezvousServer>(o);
    // No server list unless a test gives one: host candidates only, at once.
    server_->fault("ice", {500});
    rt_ = std::make_unique<runtime::Runtime>(runtime::Options{2, 4, nullptr});
    alice_ = std::make_unique<Side>(*rt_, load_identity("identity_a.nqid"), *server_,
                                    manual_.clock());
    bob_ = std::make_unique<Side>(*rt_, load_identity("identity_b.nqid"), *server_,
                                  manual_.clock());
    ASSERT_TRUE(eventually([&] {
      return server_->registered(alice_->link) && server_->registered(bob_->link);
    }));
  }
  void TearDown() override {
    alice_.reset();
    bob_.reset();
    rt_.reset();
    coturn_.reset();
    server_.reset();
    inside_.reset();
    nets_.reset();
  }

  Timings short_timings() const {
    Timings t;
    t.gather = 1500ms;
    return t;
  }
  std::unique_ptr<Negotiator> negotiator(Side& side, bool relay_only = false) {
    auto n = std::make_unique<Negotiator>(*rt_, side.identity, side.client, side.router,
                                          timings_, relay_only);
    n->use_timers(manual_);
    return n;
  }
  Attempt dial(Side& from, Side& to, std::string call = kCall, bool relay_only = false) {
    Attempt a;
    a.negotiator = negotiator(from, relay_only);
    a.task = rt_->spawn(
        a.negotiator->dial(to.fingerprint, std::move(call), std::nullopt, a.cancel, a.on_progress()));
    return a;
  }
  Attempt answer(Side& side, SignalMessage offer, bool relay_only = false) {
    Attempt a;
    a.negotiator = negotiator(side, relay_only);
    a.task = rt_->spawn(a.negotiator->answer(std::move(offer), a.cancel, a.on_progress()));
    return a;
  }
  // What the call service sends: ringing, accept, decline, busy.
  void control(Side& from, Side& to, SignalType type, std::optional<std::string> call = kCall) {
    runtime::RealTimers real;
    ASSERT_TRUE(send_control(*from.client, to.link, to.key, from.link, call, type, real));
  }

  // Every signal posted so far, opened with whichever of the two identities it was sealed to.
  std::vector<Posted> posted() {
    std::vector<Posted> out;
    for (const auto& seen : server_->requests()) {
      if (seen.op != "offer") continue;
      auto b = nlohmann::json::parse(seen.body, nullptr, false);
      if (!b.is_object() || !b["payload"].is_string()) continue;
      const std::string payload = b["payload"];
      std::optional<std::string> text;
      for (Side* s : {alice_.get(), bob_.get()})
        if (!text) text = s->identity->identity.open_sealed(payload);
      if (!text) continue;
      auto m = SignalMessage::decode(*text);
      if (!m) continue;
      Posted p{std::move(*m), b.value("quiet", false), std::nullopt, b.value("kind", "")};
      if (b.contains("push")) p.push = b["push"].get<std::string>();
      out.push_back(std::move(p));
    }
    return out;
  }
  size_t posted_of(SignalType type, const std::string& from) {
    size_t n = 0;
    for (const auto& p : posted())
      if (p.message.type == type && p.message.from == from) ++n;
    return n;
  }
  // Points the "ice" answer at coturn (started on first use).
  void serve_coturn() {
    if (!coturn_) coturn_ = nq::testing::start_coturn();
    server_->clear_faults();
    server_->ice_answer(R"({"ice_servers":[{"urls":["turn:127.0.0.1:)" +
                        std::to_string(coturn_->port) + R"(?transport=udp"],"username":")" +
                        coturn_->user + R"(","credential":")" + coturn_->password + R"("}]})");
  }

  std::unique_ptr<nq::testing::TwoNetworks> nets_;
  std::unique_ptr<nq::testing::Inside> inside_;
  std::unique_ptr<nq::testing::RendezvousServer> server_;
  std::unique_ptr<nq::testing::Coturn> coturn_;
  runtime::ManualTimers manual_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<Side> alice_, bob_;
  Timings timings_;
};

}  // namespace quindrel::calls::negotiation::testing
