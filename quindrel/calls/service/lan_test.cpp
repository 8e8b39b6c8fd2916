// Two call services on the two ends of a veth pair, each runtime made inside its own
// namespace so that the fixed port is free on both; no server takes part in the calls.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quindrel/calls/service/calls.h"
#include "quindrel/calls/service/phones.h"
#include "tests/fixtures/veth_pair.h"

namespace quindrel::calls::service::testing {
namespace {

using chat::store::Direction;
using nq::testing::VethPair;

// Side 0 is a_, side 1 is b_. Both call runtimes share one manual clock, so one advance moves
// dialler and waiter alike. Only a_ has the other as a contact at first, which lets the tests use
// b_ as the side that does not know its caller.
class LanCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<VethPair>();
    server_ = std::make_unique<nq::testing::RendezvousServer>();
    manual_ = std::make_shared<runtime::ManualTimers>();
    for (int side = 0; side < 2; ++side)
      net_->in(side, [&] {
        // On Linux a new thread starts in its creator's network namespace, so workers started here
        // open their sockets on this side of the pair.
        rts_[side] = std::make_unique<runtime::Runtime>(runtime::Options{2, 2, manual_});
      });
    inbox_rt_ = std::make_unique<runtime::Runtime>(runtime::Options{1, 1, nullptr});
    a_ = std::make_unique<Phone>("identity_a.nqid", *server_, *rts_[0], *inbox_rt_);
    b_ = std::make_unique<Phone>("identity_b.nqid", *server_, *rts_[1], *inbox_rt_);
    a_->inst.befriend(b_->inst, "Bea");
  }
  void TearDown() override {
    if (a_) a_->stop_inbox();
    if (b_) b_->stop_inbox();
    for (auto& rt : rts_) rt.reset();
    a_.reset();
    b_.reset();
    inbox_rt_.reset();
    server_.reset();
    net_.reset();
  }

  // Moves time on in handshake polls, with a moment of real time after each; then, with the
  // clock held, gives the threads real time to get there, as a busy machine may need.
  bool polling(const std::function<bool()>& done, int polls = 1000) {
    // The condition is tried before the advance, so one already met leaves the clock alone. The
    // default 1000 rounds sleep at least 2 s of real time before the last wait.
    for (int i = 0; i < polls; ++i) {
      if (done()) return true;
      manual_->advance(kHandshakePoll);
      std::this_thread::sleep_for(2ms);
    }
    return eventually(done);
  }
  std::string b_address() const { return std::string(VethPair::address(1)) + ":7000"; }
  bool both_active() {
    return polling([&] { return a_->phase() == "active" && b_->phase() == "active"; });
  }
  // b_ has to know a_, or wait_task would hang up on it, and is waiting before a_ dials.
  void connect() {
    b_->inst.befriend(a_->inst, "Al");
    ASSERT_TRUE(b_->calls->wait_for_call());
    EXPECT_EQ(b_->phase(), "waiting");
    ASSERT_TRUE(a_->calls->dial_nearby(a_key_of_b(), b_address()));
    ASSERT_TRUE(both_active()) << a_->calls->view().json() << " / " << b_->calls->view().json();
  }
  std::string a_key_of_b() const { return b_->inst.key(); }

  std::unique_ptr<VethPair> net_;
  std::unique_ptr<nq::testing::RendezvousServer> server_;
  std::shared_ptr<runtime::ManualTimers> manual_;
  std::unique_ptr<runtime::Runtime> rts_[2], inbox_rt_;
  std::unique_ptr<Phone> a_, b_;
};

TEST_F(LanCallsTest, AContactDialsTheWaitingSideAndHangsUp) {
  connect();
  for (Phone* p : {a_.get(), b_.get()}) {
    const auto v = p->calls->view();
    EXPECT_EQ(v.get<CallView::Active>()->route, "host -> host");
    EXPECT_EQ(p->audio->starts(AudioStart::NewCall), 1);
  }
  EXPECT_EQ(a_->calls->view().get<CallView::Active>()->key, b_->inst.key());
  // The waiting side named nobody beforehand: this key came from the peer of the finished
  // handshake.
  EXPECT_EQ(b_->calls->view().get<CallView::Active>()->key, a_->inst.key());

  a_->calls->hangup();
  // Only a_ hangs up; b_ has to learn of it over the network.
  ASSERT_TRUE(polling([&] { return a_->phase() == "ended" && b_->phase() == "ended"; }));
  EXPECT_EQ(a_->calls->view().json(), CallView(CallView::Ended{b_->inst.key(), "Call"}).json());
  EXPECT_EQ(b_->calls->view().json(), CallView(CallView::Ended{a_->inst.key(), "Call"}).json());
  ASSERT_TRUE(eventually([&] { return a_->call_log().size() == 1 && b_->call_log().size() == 1; }));
  EXPECT_EQ(a_->call_log()[0].direction, Direction::DIALED);
  EXPECT_EQ(b_->call_log()[0].direction, Direction::RECEIVED);
  ASSERT_TRUE(a_->records(1) && b_->records(1));
  EXPECT_EQ(a_->line(0).line.text, "Call");
  EXPECT_EQ(b_->line(0).line.text, "Call");
}

// With no call id the drop of a local-network call ends it at once.
TEST_F(LanCallsTest, ADroppedCallEndsWithoutReconnecting) {
  connect();
  a_->road(b_->inst.key())->call().abandon();
  ASSERT_TRUE(polling([&] { return a_->phase() == "ended"; }));
  EXPECT_EQ(a_->calls->view().json(),
            CallView(CallView::Ended{b_->inst.key(), "Call dropped"}).json());
  // Looks at the views shown so far, not just the last, so even a brief reconnecting one would
  // fail the test.
  for (const auto& v : a_->shown()) EXPECT_EQ(v.find("reconnecting"), std::string::npos) << v;
}

// Waiting rings nothing, so only a contact may come straight into a live call.
TEST_F(LanCallsTest, AStrangerOrABlockedCallerIsHungUp) {
  // The stranger goes first because b_ learns of a_ in the second pass. There a_ is a contact and
  // blocked, so the block alone gets it hung up.
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "stranger");
    if (blocked) {
      b_->inst.befriend(a_->inst, "Al");
      ASSERT_TRUE(b_->inst.session->block(a_->inst.key()));
    }
    ASSERT_TRUE(b_->calls->wait_for_call());
    ASSERT_TRUE(a_->calls->dial_nearby(b_->inst.key(), b_address()));
    // wait_for_call shows Waiting before it returns, so idle here is the end of the wait and not
    // the state before it.
    ASSERT_TRUE(polling([&] { return b_->phase() == "idle"; })) << b_->calls->view().json();
    EXPECT_TRUE(b_->showed(CallView(CallView::Waiting{}).json()));
    for (const auto& v : b_->shown()) EXPECT_EQ(v.find("active"), std::string::npos) << v;
    ASSERT_TRUE(polling([&] { return a_->phase() == "ended"; })) << a_->calls->view().json();
    // Let a record that should not exist have its chance.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(b_->recorded().empty());
    EXPECT_TRUE(b_->call_log().empty());
  }
}

// A socket on the fixed port that never answers: the dialler's handshake never completes.
class Silent {
 public:
  explicit Silent(VethPair& net) {
    // A socket stays in the namespace it was created in, so this one holds the port on b_'s side
    // although the test thread works outside it.
    fd_ = net.in(1, [] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kLanPort);
      at.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::close(fd);
      return fd;
    });
  }
  ~Silent() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST_F(LanCallsTest, AHandshakeThatNeverCompletes) {
  Silent silent(*net_);
  struct Case {
    const char* name;
    bool hang_up;
    // The text in the ended view: a timeout reports NoConnection, a hang-up Canceled.
    const char* why;
  };
  for (const Case& c :
       {Case{"60 s pass", false, "Couldn't connect"}, Case{"hang-up", true, "Call canceled"}}) {
    SCOPED_TRACE(c.name);
    const size_t before = a_->call_log().size();
    ASSERT_TRUE(a_->calls->dial_nearby(b_->inst.key(), b_address()));
    // The dial must be asleep in its poll, with its deadline already taken from the clock; an
    // earlier advance would push the deadline back as well.
    ASSERT_TRUE(manual_->wait_for_sleepers(1));
    if (c.hang_up) {
      a_->calls->hangup();
    } else {
      // With a limit of 60 s the dial is still calling at 59.95 s and fails at 60 s, since
      // handshaken counts reaching the deadline as too late.
      manual_->advance(kLanDialLimit - 50ms);
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(a_->phase(), "calling");
      manual_->advance(50ms);
    }
    // The handshake notices a hang-up when its poll wakes, and on a manual clock that takes an
    // advance.
    ASSERT_TRUE(polling([&] { return a_->phase() == "ended"; }, 40));
    EXPECT_EQ(a_->calls->view().json(), CallView(CallView::Ended{b_->inst.key(), c.why}).json());
    ASSERT_TRUE(eventually([&] { return a_->call_log().size() == before + 1; }));
    EXPECT_EQ(a_->call_log().back().direction, Direction::DIALED);
  }
}

TEST_F(LanCallsTest, NobodyCallsWithin61Seconds) {
  ASSERT_TRUE(b_->calls->wait_for_call());
  ASSERT_TRUE(manual_->wait_for_sleepers(1));
  manual_->advance(kLanWait - 50ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b_->phase(), "waiting");
  manual_->advance(50ms);
  // No more advances: the clock already stands at the deadline, so the threads only need real time
  // to get there.
  ASSERT_TRUE(eventually([&] { return b_->phase() == "idle"; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(b_->recorded().empty());
  // After an ended call, waiting is allowed again; so after an idle one.
  EXPECT_TRUE(b_->calls->wait_for_call());
  b_->calls->hangup();
  // Hanging up a wait leads to idle, not to ended.
  ASSERT_TRUE(polling([&] { return b_->phase() == "idle"; }, 40));
}

TEST_F(LanCallsTest, RefusalsOfWaitingAndDialling) {
  ASSERT_TRUE(b_->calls->wait_for_call());
  EXPECT_EQ(b_->calls->wait_for_call().error(), DialRefused::InACall);  // already waiting
  // b_ is waiting, yet the contact check answers first; the address is not used, so nothing has to
  // be there.
  EXPECT_EQ(b_->calls->dial_nearby(a_->inst.key(), "192.0.2.1:7000").error(),
            DialRefused::NotAContact);
  // The dial's refusals in their order, before the state is looked at.
  EXPECT_EQ(a_->calls->dial_nearby("not a key", b_address()).error(), DialRefused::NoSuchPerson);
  ASSERT_TRUE(a_->inst.session->block(b_->inst.key()));
  EXPECT_EQ(a_->calls->dial_nearby(b_->inst.key(), b_address()).error(), DialRefused::Blocked);
  ASSERT_TRUE(a_->inst.session->unblock(b_->inst.key()));
  // connect() starts its own wait, which would be refused while this one lasts.
  b_->calls->hangup();
  ASSERT_TRUE(polling([&] { return b_->phase() == "idle"; }, 40));

  connect();
  EXPECT_EQ(b_->calls->wait_for_call().error(), DialRefused::InACall);  // active
  EXPECT_EQ(a_->calls->wait_for_call().error(), DialRefused::InACall);
  // b_ is an unblocked contact again, so the state is the only thing left to refuse the dial.
  EXPECT_EQ(a_->calls->dial_nearby(b_->inst.key(), b_address()).error(), DialRefused::InACall);
}

}  // namespace
}  // namespace quindrel::calls::service::testing
