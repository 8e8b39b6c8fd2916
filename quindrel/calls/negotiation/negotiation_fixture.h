// The negotiation tests' fixture: both installations on one rendezvous test server inside a
// private network namespace with a documentation address (so host candidates exist).
#pragma once

#include <gtest/gtest.h>

#include "quindrel/calls/negotiation/two_sides.h"

namespace quindrel::calls::negotiation::testing {

// A posted signal as the server saw it.
struct Posted {
  // Decoded from the opened payload, so its fields are what the sender sealed and not what the
  // server was told.
  SignalMessage message;
  bool quiet = false;
  // Stays empty when the request body has no "push" key.
  std::optional<std::string> push;
  std::string kind;
};

// Tests build on this fixture by calling dial and answer for the two negotiations and control for
// what a user or the call service would send in between. posted then reads the traffic back from
// the server's request log.
class NegotiationTest : public ::testing::Test {
 protected:
  static constexpr const char* kCall = "0123456789abcdef";

  // A fatal failure here skips the test body but still runs TearDown, whose resets do nothing on
  // null pointers.
  void SetUp() override {
    nets_ = std::make_unique<nq::testing::TwoNetworks>(false);
    inside_ = std::make_unique<nq::testing::Inside>(nets_->a);
    nq::testing::RendezvousServer::Options o;
    o.wait_limit = 2s;
    server_ = std::make_unique<nq::testing::RendezvousServer>(o);
    // No server list unless a test gives one: host candidates only, at once.
    server_->fault("ice", {500});
    rt_ = std::make_unique<runtime::Runtime>(runtime::Options{2, 4, nullptr});
    // Both sides take their wall time from manual_, so the age of a held signal is measured on the
    // test's clock.
    alice_ =
        std::make_unique<Side>(*rt_, load_identity("identity_a.nqid"), *server_, manual_.clock());
    bob_ =
        std::make_unique<Side>(*rt_, load_identity("identity_b.nqid"), *server_, manual_.clock());
    ASSERT_TRUE(eventually(
        [&] { return server_->registered(alice_->link) && server_->registered(bob_->link); }));
  }
  void TearDown() override {
    // The sides go first: their inbox loops run on rt_ and their clients talk to server_, so both
    // must still exist while a Side is destroyed.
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
    // The other limits keep their defaults, so the answer limit, for one, stays at 30,000 ms.
    t.gather = 1500ms;
    return t;
  }
  std::unique_ptr<Negotiator> negotiator(Side& side, bool relay_only = false) {
    // timings_ is read at this point, so a test that wants other limits has to set it before
    // calling dial or answer.
    auto n = std::make_unique<Negotiator>(*rt_, side.identity, side.client, side.router, timings_,
                                          relay_only);
    n->use_timers(manual_);
    return n;
  }
  Attempt dial(Side& from, Side& to, std::string call = kCall, bool relay_only = false) {
    Attempt a;
    a.negotiator = negotiator(from, relay_only);
    // The coroutine runs on the heap-allocated negotiator, whose address stays the same when the
    // Attempt is returned.
    a.task = rt_->spawn(a.negotiator->dial(to.fingerprint, std::move(call), std::nullopt, a.cancel,
                                           a.on_progress()));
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
    // Control signals are sent on real timers, apart from the manual ones the negotiators use.
    runtime::RealTimers real;
    const auto sealer = call_sealer(*from.identity, to.fingerprint, to.key);
    // A failed ASSERT returns from this helper only; the test is marked failed but its body goes
    // on.
    ASSERT_TRUE(sealer);
    ASSERT_TRUE(send_control(*from.client, to.link, *sealer, call, type, real));
  }

  // Every signal posted so far, opened with whichever of the two identities it was sealed to.
  std::vector<Posted> posted() {
    std::vector<Posted> out;
    for (const auto& seen : server_->requests()) {
      // This is the request's operation and not the signal's type: answers and candidates are
      // posted under "offer" too.
      if (seen.op != "offer") continue;
      auto b = nlohmann::json::parse(seen.body, nullptr, false);
      // Parsing without exceptions gives a non-object for bad JSON, and operator[] yields null for
      // a missing payload; both are skipped.
      if (!b.is_object() || !b["payload"].is_string()) continue;
      const std::string payload = b["payload"];
      std::optional<std::string> text;
      // Once one identity has opened the payload, text is set and the other is not tried.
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
  // The sender is matched by its link text, such as alice_->link. Each call opens the whole
  // request log again, so the count is a snapshot.
  size_t posted_of(SignalType type, const std::string& from) {
    size_t n = 0;
    for (const auto& p : posted())
      if (p.message.type == type && p.message.from == from) ++n;
    return n;
  }
  // Points the "ice" answer at coturn (started on first use).
  void serve_coturn() {
    if (!coturn_) coturn_ = nq::testing::start_coturn();
    // SetUp made "ice" fail with 500; that fault has to go before the answer set below can be
    // served.
    server_->clear_faults();
    server_->ice_answer(R"({"ice_servers":[{"urls":["turn:127.0.0.1:)" +
                        std::to_string(coturn_->port) + R"(?transport=udp"],"username":")" +
                        coturn_->user + R"(","credential":")" + coturn_->password + R"("}]})");
  }

  std::unique_ptr<nq::testing::TwoNetworks> nets_;
  std::unique_ptr<nq::testing::Inside> inside_;
  std::unique_ptr<nq::testing::RendezvousServer> server_;
  std::unique_ptr<nq::testing::Coturn> coturn_;
  // Has to outlive the sides and the negotiators, which use its clock and timers.
  runtime::ManualTimers manual_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<Side> alice_, bob_;
  Timings timings_;
};

}  // namespace quindrel::calls::negotiation::testing
