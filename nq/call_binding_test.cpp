// Two binding calls, each with its own call thread and an audio thread per side, over
// UDP on loopback, over ICE host candidates in a private network and over ICE relayed
// through coturn: tones both ways in narrowband and wideband with a forced switch down,
// texts, the post-quantum rekey, video frames, and a hang-up that ends both.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "native/api/nq.h"
#include "nq/call.h"
#include "nq/ice.h"
#include "tests/fixtures/net_namespaces.h"
#include "tests/fixtures/turn_servers.h"
#include "tests/support/eventually.h"
#include "tests/support/tone.h"

namespace nq::call {
namespace {

using namespace std::chrono_literals;
using nq::ice::Ice;
using nq::identity::Identity;
using nq::testing::eventually;

// A UDP port the kernel has just handed out and released.
uint16_t ephemeral_udp_port() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sin{};
  sin.sin6_family = AF_INET6;
  socklen_t n = sizeof(sin);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &n) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? ntohs(sin.sin6_port) : 0;
}

// Answers on an ephemeral port; one taken by someone else in between makes answering
// fail, and another is tried.
std::optional<Call> answer_somewhere(const Identity& who, uint16_t& port) {
  for (int i = 0; i < 20; ++i) {
    port = ephemeral_udp_port();
    if (port == 0) continue;
    if (auto c = Call::answer(who, port)) return std::move(*c);
  }
  return std::nullopt;
}

// One side's audio device: every 20 ms it captures a frame of its tone and plays one out,
// at 8 or 16 kHz as the application chose; the test asks what it heard lately.
class AudioDevice {
 public:
  AudioDevice(Call& call, double narrow_hz, double wide_hz)
      : call_(call), narrow_hz_(narrow_hz), wide_hz_(wide_hz), thread_([this] { run(); }) {}
  ~AudioDevice() {
    stop_ = true;
    thread_.join();
  }

  // Switches the device and the call together, as the application does.
  void set_wide(bool on) {
    call_.set_wide_audio(on);
    wide_ = on;
  }
  // The share of `hz` in the last half second played out.
  double heard(double hz) const {
    std::lock_guard lock(mu_);
    const double rate = played_wide_ ? 16000 : 8000;
    const size_t n = std::min(played_.size(), static_cast<size_t>(rate / 2));
    return nq::testing::tone_share(std::span(played_).last(n), hz, rate);
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    uint64_t sample = 0;
    while (!stop_) {
      const bool wide = wide_;
      if (wide) {
        std::array<int16_t, kWideFrame> in, out;
        nq::testing::sine(in, wide_hz_, 16000, sample);
        call_.submit_capture_wide(in);
        call_.fill_playback_wide(out);
        keep(wide, out);
      } else {
        std::array<int16_t, kNarrowFrame> in, out;
        nq::testing::sine(in, narrow_hz_, 8000, sample);
        call_.submit_capture(in);
        call_.fill_playback(out);
        keep(wide, out);
      }
      sample += wide ? kWideFrame : kNarrowFrame;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }
  void keep(bool wide, std::span<const int16_t> frame) {
    std::lock_guard lock(mu_);
    if (wide != played_wide_) played_.clear();
    played_wide_ = wide;
    played_.insert(played_.end(), frame.begin(), frame.end());
  }

  Call& call_;
  const double narrow_hz_, wide_hz_;
  std::atomic<bool> wide_{false}, stop_{false};
  mutable std::mutex mu_;
  std::vector<int16_t> played_;
  bool played_wide_ = false;
  std::thread thread_;
};

enum class Road { Udp, IceHost, IceRelay };

struct Case {
  const char* name;
  Road road;
  bool callee_hangs_up;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each agent learns the other's credentials and candidates, then both check at once.
bool connect_agents(Ice& a, Ice& b) {
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    if (!x->set_remote_credentials(y->local_ufrag(), y->local_password())) return false;
    for (const auto& line : y->candidates())
      if (!x->add_remote_candidate(line)) return false;
  }
  auto run = [](Ice& ice) {
    for (int i = 0; i < 100 && !ice.connected(); ++i)
      if (!ice.check(50ms)) return;
    ice.check(100ms);  // lets the peer's last checks be answered
  };
  std::thread tb([&] { run(b); });
  run(a);
  tb.join();
  return a.connected() && b.connected();
}

class CallRoads : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    alice_ = new Identity(std::move(*Identity::generate()));
    bob_ = new Identity(std::move(*Identity::generate()));
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
  }

  // The caller is alice (expecting bob), the callee bob.
  void make_calls(Road road) {
    if (road == Road::Udp) {
      uint16_t port = 0;
      callee_ = answer_somewhere(*bob_, port);
      ASSERT_TRUE(callee_);
      auto c = Call::dial(*alice_, "127.0.0.1:" + std::to_string(port), 0, bob_->fingerprint());
      ASSERT_TRUE(c);
      caller_.emplace(std::move(*c));
      return;
    }
    auto a = Ice::create(), b = Ice::create();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->set_controlling(true));
    auto gather = [](Ice& ice) { return ice.gather(3s, [](const nq::ice::Gathered&) {}); };
    if (road == Road::IceHost) {
      nets_.emplace(false);
      nq::testing::Inside in(nets_->a);
      ASSERT_TRUE(gather(*a));
      ASSERT_TRUE(gather(*b));
    } else {
      turn_ = nq::testing::start_coturn();
      const std::string server = "turn:127.0.0.1:" + std::to_string(turn_->port);
      for (Ice* ice : {&*a, &*b}) {
        ASSERT_TRUE(ice->set_servers(server));
        ASSERT_TRUE(ice->set_turn_credentials(turn_->user, turn_->password));
        ASSERT_TRUE(ice->set_relay_only(true));
        ASSERT_TRUE(gather(*ice));
      }
    }
    ASSERT_TRUE(connect_agents(*a, *b));
    const char* kind = road == Road::IceHost ? "host " : "relay ";
    EXPECT_EQ(a->selected().find(kind), 0u) << a->selected();
    auto x = Call::over_ice(*alice_, *a, true, bob_->fingerprint());
    auto y = Call::over_ice(*bob_, *b, false);
    ASSERT_TRUE(x && y);
    caller_.emplace(std::move(*x));
    callee_.emplace(std::move(*y));
  }  // the calls share the agents, so the wrappers may go first

  static Identity* alice_;
  static Identity* bob_;
  std::optional<nq::testing::TwoNetworks> nets_;
  std::unique_ptr<nq::testing::Coturn> turn_;
  std::optional<Call> caller_, callee_;
};

Identity* CallRoads::alice_ = nullptr;
Identity* CallRoads::bob_ = nullptr;

TEST_P(CallRoads, ToneTextsRekeyBandsVideoAndHangup) {
  ASSERT_NO_FATAL_FAILURE(make_calls(GetParam().road));
  Call& caller = *caller_;
  Call& callee = *callee_;
  EXPECT_EQ(caller.state(), State::Connecting);
  callee.start();
  caller.start();
  caller.start();  // a second start does nothing
  // Caller: 440 Hz narrowband, 6 kHz wideband; callee: 1 kHz and 5.5 kHz. Above 4 kHz
  // only the wideband codec carries a tone.
  AudioDevice at_caller(caller, 440, 6000), at_callee(callee, 1000, 5500);
  ASSERT_TRUE(eventually(
      [&] { return caller.state() == State::Active && callee.state() == State::Active; }, 10s))
      << caller.error() << " / " << callee.error();
  EXPECT_EQ(caller.peer(), bob_->fingerprint());
  EXPECT_EQ(callee.peer(), alice_->fingerprint());
  EXPECT_EQ(caller.verification_words(), callee.verification_words());
  EXPECT_FALSE(caller.verification_words().empty());

  // Narrowband both ways, texts both ways, the rekey.
  auto to_callee = caller.send_text("from the caller");
  auto to_caller = callee.send_text("from the callee, ünïcode");
  ASSERT_TRUE(to_callee && to_caller);
  EXPECT_TRUE(
      eventually([&] { return at_callee.heard(440) > 0.7 && at_caller.heard(1000) > 0.7; }, 5s))
      << at_callee.heard(440) << " " << at_caller.heard(1000);
  EXPECT_LT(at_callee.heard(1000), 0.05);  // its own tone does not come back
  EXPECT_TRUE(eventually([&] { return caller.text_delivered(*to_callee); }, 3s));
  EXPECT_TRUE(eventually([&] { return callee.text_delivered(*to_caller); }, 3s));
  // A buffer one byte short of the longest text is refused, and the text stays queued.
  std::vector<char> short_buffer(927);
  EXPECT_EQ(nq_call_next_text(callee.handle(), short_buffer.data(), 927), -1);
  EXPECT_EQ(callee.next_text(), "from the caller");
  EXPECT_EQ(caller.next_text(), "from the callee, ünïcode");
  EXPECT_EQ(caller.next_text(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return caller.post_quantum() && callee.post_quantum(); }, 5s));

  // Wideband once both allow it and the reports are good; then forced down again.
  for (Call* c : {&caller, &callee}) c->set_high_allowed(true);
  at_caller.set_wide(true);
  at_callee.set_wide(true);
  EXPECT_TRUE(eventually(
      [&] {
        return caller.send_mode() && callee.receive_mode() && callee.send_mode() &&
               caller.receive_mode() && at_callee.heard(6000) > 0.7 && at_caller.heard(5500) > 0.7;
      },
      15s))
      << at_callee.heard(6000) << " " << at_caller.heard(5500);
  caller.set_high_allowed(false);
  EXPECT_TRUE(eventually(
      [&] { return !caller.send_mode() && !callee.receive_mode() && at_callee.heard(6000) < 0.1; },
      5s));

  // Video from the caller once the callee accepts the share.
  for (Call* c : {&caller, &callee}) {
    c->video_set_capable(true);
    c->video_set_allowed(true);
  }
  caller.video_set_sending(true);
  ASSERT_TRUE(eventually([&] { return callee.video_peer_share() == 1; }, 5s));
  ASSERT_TRUE(callee.video_answer_share(true));
  ASSERT_TRUE(eventually([&] { return caller.video_active(); }, 5s));
  std::vector<std::vector<uint8_t>> frames;
  for (uint8_t i = 0; i < 4; ++i) {
    frames.emplace_back(3000 + 1000 * i);
    for (size_t k = 0; k < frames.back().size(); ++k)
      frames.back()[k] = static_cast<uint8_t>(k * 7 + i);
    ASSERT_TRUE(caller.video_submit(frames.back(), i == 0, 1, 9000 + i));
    std::this_thread::sleep_for(40ms);
  }
  std::vector<VideoFrame> got;
  std::vector<uint8_t> scratch;
  EXPECT_TRUE(eventually(
      [&] {
        while (auto f = callee.video_next(scratch)) got.push_back(std::move(*f));
        return got.size() >= frames.size();
      },
      5s));
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, frames[i]) << i;
    EXPECT_EQ(got[i].timestamp, 9000 + i);
    EXPECT_EQ(got[i].rotation, 1);
    EXPECT_EQ(got[i].key_frame, i == 0);
  }
  EXPECT_TRUE(callee.video_peer_sending());
  EXPECT_GE(caller.video_stats().frames_sent, frames.size());

  const Counters before = caller.counters();
  EXPECT_GT(before.sent, 100u);
  EXPECT_GT(before.received, 100u);

  (GetParam().callee_hangs_up ? callee : caller).hangup();
  EXPECT_TRUE(eventually(
      [&] { return caller.state() == State::Ended && callee.state() == State::Ended; }, 3s));
  EXPECT_EQ(caller.error(), "");
  EXPECT_EQ(callee.error(), "");
  EXPECT_FALSE(caller.video_active());
  EXPECT_EQ(caller.video_share(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, CallRoads,
                         ::testing::Values(Case{"Udp", Road::Udp, true},
                                           Case{"IceHost", Road::IceHost, false},
                                           Case{"IceRelayOnly", Road::IceRelay, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The call thread's failure comes back through the binding as state and text.
TEST(BindingCall, ACalleeNobodyCallsFailsWithTheHandshakeText) {
  auto bob = Identity::generate();
  ASSERT_TRUE(bob);
  auto callee = Call::answer_ex(*bob, 0, 300);
  ASSERT_TRUE(callee);
  callee->start();
  ASSERT_TRUE(eventually([&] { return callee->state() == State::Failed; }, 5s))
      << static_cast<int>(callee->state());
  EXPECT_EQ(callee->error(), "timed out waiting for the peer");
  EXPECT_FALSE(callee->peer());
  EXPECT_EQ(callee->verification_words(), "");
}

// Over UDP a hello from another key is passed over (a stranger's datagram must not end
// the call), but when nothing else comes the caller is told within seconds who answered,
// not after the whole hello phase.
TEST(BindingCall, DiallingTheWrongPeerOverUdpSaysSoWithinSeconds) {
  auto alice = Identity::generate(), bob = Identity::generate(), carol = Identity::generate();
  ASSERT_TRUE(alice && bob && carol);
  uint16_t port = 0;
  auto callee = answer_somewhere(*carol, port);
  ASSERT_TRUE(callee);
  auto caller = Call::dial(*alice, "127.0.0.1:" + std::to_string(port), 0, bob->fingerprint());
  ASSERT_TRUE(caller);
  const auto t0 = std::chrono::steady_clock::now();
  callee->start();
  caller->start();
  ASSERT_TRUE(eventually([&] { return caller->state() == State::Failed; }, 10s))
      << static_cast<int>(caller->state());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_EQ(caller->error(), "the peer is not who we called: expected " +
                                 bob->fingerprint().display() + ", got " +
                                 carol->fingerprint().display());
  EXPECT_FALSE(caller->peer());
  callee->hangup();
}

TEST(BindingCall, NeverStartedCallIsFreedWithoutWaiting) {
  auto me = Identity::generate();
  ASSERT_TRUE(me);
  auto c = Call::answer_ex(*me, 0, -5);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state(), State::Connecting);
  EXPECT_FALSE(c->peer());
  EXPECT_EQ(c->error(), "");
  EXPECT_EQ(Call::dial(*me, std::string_view("127.0.0.1\0:1", 12), 0).error().code(), -1);
}

TEST(FlatCall, ArgumentChecks) {
  EXPECT_STREQ(nq_call_state_name(6), "unknown");
  EXPECT_STREQ(nq_call_state_name(3), "active");
  EXPECT_EQ(nq_call_get_state(nullptr), 5);
  nq_call* out = reinterpret_cast<nq_call*>(1);
  EXPECT_EQ(nq_call_dial(nullptr, "127.0.0.1:1", 0, nullptr, &out), -1);

  auto me = Identity::generate();
  ASSERT_TRUE(me);
  EXPECT_EQ(nq_call_over_ice(me->handle(), nullptr, 1, nullptr, &out), -1);
  auto ice = Ice::create();
  ASSERT_TRUE(ice);
  EXPECT_EQ(nq_call_over_ice(me->handle(), ice->handle(), 1, nullptr, &out), -8);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Call::over_ice(*me, *ice, false).error().code(), -8);

  nq_call* c = nullptr;
  ASSERT_EQ(nq_call_answer(me->handle(), 0, &c), 0);
  std::vector<char> text(928);
  EXPECT_EQ(nq_call_next_text(c, text.data(), 927), -1);
  EXPECT_EQ(nq_call_next_text(c, text.data(), 928), -1);  // none waiting
  std::vector<uint8_t> frame(524288);
  EXPECT_EQ(nq_call_video_next(c, frame.data(), 524287, nullptr), -1);
  EXPECT_EQ(nq_call_video_next(c, frame.data(), 524288, nullptr), 0);
  struct Submit {
    int32_t size, rotation, want;
  };
  for (const Submit s : {Submit{0, 0, -1}, Submit{524289, 0, -1}, Submit{10, 4, -1},
                         Submit{524288, 3, -8}})  // passed on, refused while not sending
    EXPECT_EQ(nq_call_video_submit(c, frame.data(), s.size, 0, s.rotation, 0), s.want) << s.size;
  uint64_t id = 7;
  EXPECT_EQ(nq_call_send_text(c, "", &id), -1);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(nq_call_next_failed_text(c), 0u);
  uint8_t fp[32];
  EXPECT_EQ(nq_call_peer_fingerprint(c, fp), -8);
  nq_call_free(c);
}

}  // namespace
}  // namespace nq::call
