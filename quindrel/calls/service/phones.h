// Two call services on test installations over one rendezvous test server, inside a private
// network namespace with a documentation address: for the service's tests and benchmarks.
// Each inbox feeds its router through the small inbox loop the engine's would be. The
// services' runtime runs on ManualTimers; the inboxes poll on a runtime of real time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quindrel/calls/service/calls.h"
#include "quindrel/conversations/test_installation.h"
#include "quindrel/inbox/inbox.h"
#include "tests/fixtures/net_namespaces.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/fixtures/turn_servers.h"
#include "tests/support/eventually.h"

namespace quindrel::calls::service::testing {

using namespace std::chrono_literals;

using nq::testing::eventually;

// Counts starts; can fail them and can stop feeding capture. While it feeds, a thread
// submits a frame every 20 ms, so the call's sent packets grow.
class RecordingAudio final : public Audio {
 public:
  std::expected<AudioPtr, std::string> start(NativeCall call, std::string_view,
                                             AudioStart why) override {
    starts_[static_cast<int>(why)].fetch_add(1);
    if (failing.load()) return std::unexpected(std::string(kProblem));
    return AudioPtr(new Feeder(call, feeding_));
  }
  bool drives_capture() const override { return true; }

  int starts(AudioStart why) const { return starts_[static_cast<int>(why)].load(); }
  int starts() const {
    return starts(AudioStart::NewCall) + starts(AudioStart::Restart) +
           starts(AudioStart::Resumed);
  }
  void feed(bool on) { feeding_->store(on); }

  static constexpr std::string_view kProblem = "no microphone";
  std::atomic<bool> failing{false};

 private:
  class Feeder final : public AudioHandle {
   public:
    Feeder(const NativeCall& call, std::shared_ptr<std::atomic<bool>> feeding)
        : thread_([weak = std::weak_ptr<roads::CallRoad>(call), feeding](std::stop_token stop) {
            std::array<int16_t, nq::call::kNarrowFrame> frame{};
            for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>(i * 97);
            while (!stop.stop_requested()) {
              if (feeding->load())
                if (auto c = weak.lock()) c->call().submit_capture(frame);
              std::this_thread::sleep_for(20ms);
            }
          }) {}

   private:
    std::jthread thread_;
  };

  std::atomic<int> starts_[3] = {0, 0, 0};
  std::shared_ptr<std::atomic<bool>> feeding_ = std::make_shared<std::atomic<bool>>(true);
};

// One installation with its call service, its router and its inbox loop.
struct Phone {
  Phone(const char* identity_file, nq::testing::RendezvousServer& server,
        runtime::Runtime& service_rt, runtime::Runtime& inbox_rt)
      : inst(identity_file, server), rt(&service_rt) {
    identity = inst.session->identity();
    link = inst.self.uri();
    public_key = inst.identity->public_key();
    calls = make_calls(inst.endpoints);
    // As the engine's: offers claiming a contact wait in that contact's lane.
    auto contact = [session = inst.session](std::string_view from) {
      auto fp = nq::identity::Fingerprint::parse(from);
      return fp && session->standing(fp->hex()) == session::Standing::Contact;
    };
    auto [in, items] = inbox::Inbox::start(inbox_rt, identity, inst.endpoints, inst.clients,
                                           nullptr, inbox::Timings{1s, 200ms, std::chrono::hours(6)},
                                           contact);
    inbox = std::move(in);
    loop = inbox_rt.spawn(inbox_loop(std::move(items), this));
  }
  ~Phone() {
    stop_inbox();
    calls.reset();
  }
  void stop_inbox() {
    loop = {};
    inbox.reset();
  }

  std::shared_ptr<Calls> make_calls(std::shared_ptr<endpoints::Endpoints> endpoints) {
    Parts parts{identity, inst.session, inst.messenger, std::move(endpoints), inst.clients,
                router,   audio,        [this](CallEvent e) { seen(std::move(e)); }};
    Timings t;
    t.gather = 1500ms;
    return Calls::make(*rt, std::move(parts), t);
  }

  // What the engine's inbox loop does with call signals.
  static asio::awaitable<void> inbox_loop(inbox::Receiver items, Phone* phone) {
    while (auto item = co_await items.receive()) {
      if (item->message.type == signal::SignalType::Chat) continue;
      auto r = phone->router->route(std::move(item->message), item->server, item->age_ms,
                                    phone->rt->clock().wall_ms());
      if (auto* o = std::get_if<router::Offer>(&r); o && phone->take_offers) {
        std::lock_guard lock(phone->mu);
        phone->offers.push_back(std::move(o->offer));
        continue;
      }
      auto calls = phone->target();
      if (!calls) continue;
      if (auto* o = std::get_if<router::Offer>(&r)) calls->offered(std::move(o->offer));
      if (auto* g = std::get_if<router::Glare>(&r)) calls->glare(std::move(g->offer));
      if (auto* w = std::get_if<router::Withdrawn>(&r)) calls->withdrawn(w->peer, w->call);
    }
  }
  std::shared_ptr<Calls> target() {
    std::lock_guard lock(mu);
    return detached ? nullptr : calls;
  }
  // The service stops taking signals (as if its program were gone).
  void go_away() {
    std::lock_guard lock(mu);
    detached = true;
  }

  void seen(CallEvent e) {
    std::lock_guard lock(mu);
    if (auto* v = std::get_if<CallEvent::View>(&e.event)) views.push_back(v->view.json());
    if (auto* l = std::get_if<CallEvent::Line>(&e.event)) lines.push_back(*l);
  }
  // The phase name of the current view.
  std::string phase() { return std::string(calls->view().name()); }
  bool reaches(const std::string& name, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return phase() == name; }, limit);
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu);
    return views;
  }
  bool showed(const std::string& json) {
    std::lock_guard lock(mu);
    return std::find(views.begin(), views.end(), json) != views.end();
  }
  // The CALL lines recorded so far: their texts, in order.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.line.text);
    return out;
  }
  bool records(size_t n) {
    return eventually([&] {
      std::lock_guard lock(mu);
      return lines.size() >= n;
    });
  }
  CallEvent::Line line(size_t i) {
    std::lock_guard lock(mu);
    return lines.at(i);
  }
  std::vector<chat::store::CallRecord> call_log() {
    auto h = inst.history();
    auto rows = h->store().load_calls();
    return rows ? *rows : std::vector<chat::store::CallRecord>{};
  }

  // The live native call, as the road table holds it.
  roads::CallRoad* road(const std::string& peer) {
    auto way = inst.messenger->roads().to(peer);
    return dynamic_cast<roads::CallRoad*>(way.call.get());
  }

  conversations::testing::Installation inst;
  runtime::Runtime* rt;
  std::shared_ptr<session::SharedIdentity> identity;
  std::string link, public_key;
  std::shared_ptr<router::CallRouter> router = router::CallRouter::make();
  std::shared_ptr<RecordingAudio> audio = std::make_shared<RecordingAudio>();
  std::shared_ptr<Calls> calls;
  std::shared_ptr<inbox::Inbox> inbox;
  runtime::Task<void> loop;
  std::mutex mu;
  bool detached = false;
  // Offers go to `offers` instead of the service (for a negotiation without the service).
  std::atomic<bool> take_offers{false};
  std::deque<router::PendingOffer> offers;
  std::vector<std::string> views;
  std::vector<CallEvent::Line> lines;
};

class PhonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nets_ = std::make_unique<nq::testing::TwoNetworks>(false);
    inside_ = std::make_unique<nq::testing::Inside>(nets_->a);
    nq::testing::RendezvousServer::Options o;
    o.wait_limit = 2s;
    server_ = std::make_unique<nq::testing::RendezvousServer>(o);
    // No server list: host candidates only, at once.
    server_->fault("ice", {500});
    manual_ = std::make_shared<runtime::ManualTimers>();
    rt_ = std::make_unique<runtime::Runtime>(runtime::Options{2, 2, manual_});
    inbox_rt_ = std::make_unique<runtime::Runtime>(runtime::Options{2, 2, nullptr});
    a_ = std::make_unique<Phone>("identity_a.nqid", *server_, *rt_, *inbox_rt_);
    b_ = std::make_unique<Phone>("identity_b.nqid", *server_, *rt_, *inbox_rt_);
    a_->inst.befriend(b_->inst, "Bea");
    b_->inst.befriend(a_->inst, "Al");
  }
  void TearDown() override {
    // The services' tasks (records among them) call back into the phones until the
    // runtime has stopped them.
    if (a_) a_->stop_inbox();
    if (b_) b_->stop_inbox();
    rt_.reset();
    a_.reset();
    b_.reset();
    inbox_rt_.reset();
    coturn_.reset();
    server_.reset();
    inside_.reset();
    nets_.reset();
  }

  // One monitor tick of the services' time. The tasks it woke get the real time they need
  // to take their turn and sleep again (a busy machine may take far more than the 10 ms):
  // a tick that came while a task was still awake would be one it never counted. A task
  // that ended sleeps no more; `done` holding ends the wait too.
  void tick(const std::function<bool()>& done = [] { return false; }) {
    const size_t asleep = manual_->sleeping();
    manual_->advance(kMonitorTick);
    std::this_thread::sleep_for(10ms);
    (void)eventually([&] { return manual_->sleeping() >= asleep || done(); }, 1s, 1ms);
  }
  // Moves the services' time on in monitor ticks until `done` holds (at most `ticks` ticks);
  // then, with the clock held, gives the threads the real time a busy machine may need.
  bool ticking(const std::function<bool()>& done, int ticks = 200) {
    for (int i = 0; i < ticks; ++i) {
      if (done()) return true;
      tick(done);
    }
    return eventually(done);
  }
  // Both sides active with the same words. The set-up runs on real time (ticks would bring
  // its deadlines closer); the words come with a monitor refresh.
  bool both_active() {
    if (!eventually([&] {
          return a_->calls->view().is<CallView::Active>() &&
                 b_->calls->view().is<CallView::Active>();
        }))
      return false;
    return ticking([&] {
      auto va = a_->calls->view(), vb = b_->calls->view();
      auto* x = va.get<CallView::Active>();
      auto* y = vb.get<CallView::Active>();
      return x && y && !x->words.empty() && x->words == y->words;
    });
  }
  // A dials B, B answers, both active.
  void connect() {
    ASSERT_TRUE(a_->calls->dial(b_->inst.key()));
    ASSERT_TRUE(b_->reaches("ringing"));
    b_->calls->answer();
    ASSERT_TRUE(both_active()) << a_->calls->view().json() << " / " << b_->calls->view().json();
  }
  // The control signals of `type` posted by `from`, opened with the other identity.
  size_t posted(signal::SignalType type, Phone& from, Phone& to) {
    return posted(type, from.link, *to.inst.identity);
  }
  size_t posted(signal::SignalType type, const std::string& from,
                const nq::identity::Identity& to) {
    size_t n = 0;
    for (const auto& seen : server_->requests()) {
      if (seen.op != "offer") continue;
      auto b = nlohmann::json::parse(seen.body, nullptr, false);
      if (!b.is_object() || !b["payload"].is_string()) continue;
      auto text = to.open_sealed(b["payload"].get<std::string>());
      if (!text) continue;
      auto m = signal::SignalMessage::decode(*text);
      if (m && m->type == type && m->from == from) ++n;
    }
    return n;
  }
  // An offer as the router hands it over: from `link`, carrying `id`'s key, sent `age_ms` ago.
  router::PendingOffer offer(const nq::identity::Identity& id, const std::string& link,
                             std::optional<std::string> call = "00000000000000c1",
                             int64_t age_ms = 0) {
    signal::SignalMessage m(signal::SignalType::Offer, link);
    m.key = id.public_key();
    m.call = std::move(call);
    return {std::move(m), server_->url(), wall() - age_ms};
  }
  // Points the server's ICE answer at coturn (started on first use).
  void serve_coturn() {
    if (!coturn_) coturn_ = nq::testing::start_coturn();
    server_->clear_faults();
    server_->ice_answer(R"({"ice_servers":[{"urls":["turn:127.0.0.1:)" +
                        std::to_string(coturn_->port) + R"(?transport=udp"],"username":")" +
                        coturn_->user + R"(","credential":")" + coturn_->password + R"("}]})");
  }
  int64_t wall() const { return manual_->clock().wall_ms(); }

  std::unique_ptr<nq::testing::TwoNetworks> nets_;
  std::unique_ptr<nq::testing::Inside> inside_;
  std::unique_ptr<nq::testing::RendezvousServer> server_;
  std::unique_ptr<nq::testing::Coturn> coturn_;
  std::shared_ptr<runtime::ManualTimers> manual_;
  std::unique_ptr<runtime::Runtime> rt_, inbox_rt_;
  std::unique_ptr<Phone> a_, b_;
};

}  // namespace quindrel::calls::service::testing
