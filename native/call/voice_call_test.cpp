#include "native/call/voice_call.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "native/call/media_loop.h"
#include "native/call/test_identities.h"
#include "native/call/test_transports.h"
#include "native/id/fingerprint.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/tone.h"

namespace nq::call {
namespace {

using crypto::Role;
using net::PacketType;
using testing::MemoryEnd;
using testing::MemoryLink;
using testing::Packet;

const crypto::RsaPrivateKey& key(const std::string& who) {
  static const auto caller = testing::test_identity("caller");
  static const auto callee = testing::test_identity("callee");
  static const auto stranger = testing::test_identity("stranger");
  return who == "caller" ? caller : who == "callee" ? callee : stranger;
}

id::Fingerprint fingerprint(const std::string& who) {
  id::Fingerprint f;
  testing::fingerprint_of(key(who), f.bytes.data());
  return f;
}

PacketType type_of(const Packet& p) { return static_cast<PacketType>(p[0] & 0x0F); }

// A memory end that, once stepped, never waits: a receive that finds nothing moves the
// shared clock on by its time-out, so two loops driven in turn share one virtual time.
class SteppedEnd final : public net::Transport {
 public:
  SteppedEnd(std::unique_ptr<MemoryEnd> inner, nq::testing::FakeClock& clock)
      : inner_(std::move(inner)), clock_(clock) {}

  bool send(const uint8_t* data, size_t length) override { return inner_->send(data, length); }
  int recv(uint8_t* buf, size_t capacity, int timeout_ms) override {
    if (throws) throw std::runtime_error("broken transport");
    if (fails) return -1;
    if (!stepped) return inner_->recv(buf, capacity, timeout_ms);
    const int n = inner_->recv(buf, capacity, 0);
    if (n == 0) clock_.advance(std::chrono::milliseconds(timeout_ms));
    return n;
  }
  bool reliable() const override { return inner_->reliable(); }
  std::string_view name() const override { return "stepped"; }

  MemoryEnd& inner() { return *inner_; }
  bool stepped = false;
  bool throws = false;
  bool fails = false;  // every receive fails

 private:
  std::unique_ptr<MemoryEnd> inner_;
  nq::testing::FakeClock& clock_;
};

uint64_t ms_of(const nq::testing::FakeClock& c) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(c.now().time_since_epoch()).count());
}

// A caller and a callee over one memory link: handshakes on two threads in real time,
// then both media loops driven in turn on the test's thread under the fake clock, with
// an audio callback every 20 ms of that clock.
struct Duo {
  nq::testing::FakeClock clock;
  VoiceCall caller, callee;
  SteppedEnd* a = nullptr;  // the caller's end
  SteppedEnd* b = nullptr;
  HandshakeResult ra, rb;
  std::optional<MediaLoop> la, lb;
  bool a_running = false, b_running = false;
  uint64_t a_ended = 0;  // virtual time the caller's loop ended
  uint64_t next_audio = 0;
  std::function<void(uint64_t)> audio;  // fake-clock milliseconds of the frame

  explicit Duo(VoiceCall::Config caller_config = {}, VoiceCall::Config callee_config = {}) {
    auto [x, y] = MemoryLink::make(true);
    auto ea = std::make_unique<SteppedEnd>(std::move(x), clock);
    auto eb = std::make_unique<SteppedEnd>(std::move(y), clock);
    a = ea.get();
    b = eb.get();
    caller.set_clock(&clock);
    callee.set_clock(&clock);
    caller.start(std::move(ea), Role::Caller, &key("caller"), caller_config);
    callee.start(std::move(eb), Role::Callee, &key("callee"), callee_config);
  }

  bool connect() {
    // A side that fails stops the other's handshake, which would wait in vain.
    bool ok_b = false;
    std::thread t([&] {
      ok_b = callee.connect(rb);
      if (!ok_b) caller.hangup();
    });
    const bool ok_a = caller.connect(ra);
    if (!ok_a) callee.hangup();
    t.join();
    if (!ok_a || !ok_b) return false;
    a->stepped = b->stepped = true;
    la.emplace(caller, ra);
    lb.emplace(callee, rb);
    a_running = b_running = true;
    next_audio = ms_of(clock);
    return true;
  }

  // Until `ms` of virtual time have passed or both loops have ended.
  void run_for(uint64_t ms) {
    const uint64_t end = ms_of(clock) + ms;
    while (ms_of(clock) < end && (a_running || b_running)) {
      while (audio && ms_of(clock) >= next_audio) {
        audio(next_audio);
        next_audio += 20;
      }
      if (a_running && !(a_running = la->pass())) {
        caller.finish();
        a_ended = ms_of(clock);
      }
      if (b_running && !(b_running = lb->pass())) callee.finish();
    }
  }
};

// Captures a tone into the call's 8 kHz or 16 kHz ring and keeps what plays out.
struct ToneSide {
  double freq;
  std::vector<int16_t> played;
  uint64_t sample = 0;

  void tick(VoiceCall& call, bool wide) {
    if (wide) {
      std::array<int16_t, 320> in, out;
      nq::testing::sine(in, freq, 16000, sample);
      sample += 320;
      call.submit_capture_wide(in.data());
      call.fill_playback_wide(out.data());
      played.insert(played.end(), out.begin(), out.end());
    } else {
      std::array<int16_t, 160> in, out;
      nq::testing::sine(in, freq, 8000, sample);
      sample += 160;
      call.submit_capture(in.data());
      call.fill_playback(out.data());
      played.insert(played.end(), out.begin(), out.end());
    }
  }
  // The share of `f` in the last `frames` frames played.
  double heard(double f, double rate, size_t frames) const {
    const size_t n = std::min(played.size(), frames * static_cast<size_t>(rate / 50));
    return nq::testing::tone_share(std::span(played).last(n), f, rate);
  }
};

TEST(VoiceCall, StartAppliesTheConfigurationLimits) {
  struct Case {
    int32_t frames, timeout;
    int32_t want_frames, want_timeout;
  };
  for (const Case c : {Case{0, 200, 1, 1000}, Case{-3, 1000, 1, 1000}, Case{11, 5000, 10, 5000},
                       Case{4, 999, 4, 1000}}) {
    VoiceCall call;
    VoiceCall::Config config;
    config.frames_per_packet = c.frames;
    config.inactivity_timeout_ms = c.timeout;
    auto [x, y] = MemoryLink::make(true);
    call.start(std::move(x), Role::Caller, &key("caller"), config);
    EXPECT_EQ(call.config().frames_per_packet, c.want_frames);
    EXPECT_EQ(call.config().inactivity_timeout_ms, c.want_timeout);
    EXPECT_EQ(call.state(), CallState::Connecting);
  }
}

TEST(VoiceCall, RunWithoutStartFails) {
  VoiceCall call;
  call.run();
  EXPECT_EQ(call.state(), CallState::Failed);
  EXPECT_EQ(call.error(), "call was not started");
  EXPECT_STREQ(call_state_name(CallState::Handshaking), "handshaking");
  EXPECT_STREQ(call_state_name(static_cast<CallState>(6)), "unknown");
}

TEST(VoiceCall, NarrowbandToneBothWaysTextsRekeyAndHangup) {
  Duo d;
  ASSERT_TRUE(d.connect());
  ToneSide from_caller{440}, from_callee{1000};
  d.audio = [&](uint64_t) {
    from_caller.tick(d.caller, false);
    from_callee.tick(d.callee, false);
  };
  const uint64_t id = d.caller.send_text("hello from the caller");
  ASSERT_NE(id, 0u);
  d.run_for(3000);

  // Each side hears the other's tone, not its own.
  EXPECT_GT(from_callee.heard(440, 8000, 50), 0.8);
  EXPECT_LT(from_callee.heard(1000, 8000, 50), 0.05);
  EXPECT_GT(from_caller.heard(1000, 8000, 50), 0.8);
  TextMessage m;
  ASSERT_TRUE(d.callee.next_text(m));
  EXPECT_EQ(m.text, "hello from the caller");
  EXPECT_TRUE(d.caller.text_delivered(id));
  EXPECT_TRUE(d.caller.post_quantum_done());
  EXPECT_TRUE(d.callee.post_quantum_done());
  EXPECT_GT(d.caller.packets_sent(), 100u);
  EXPECT_GT(d.callee.packets_received(), 100u);
  EXPECT_EQ(d.caller.peer_display(), fingerprint("callee").to_display());
  EXPECT_EQ(d.caller.verification_words(), d.callee.verification_words());
  EXPECT_FALSE(d.caller.verification_words().empty());

  // Voice keeps flowing across the rekey: the last second is still the tone.
  d.callee.hangup();
  const uint64_t hung = ms_of(d.clock);
  d.run_for(3000);
  EXPECT_FALSE(d.a_running || d.b_running);
  EXPECT_LT(ms_of(d.clock) - hung, 200u);  // an answered bye ends both within a few ticks
  EXPECT_EQ(d.caller.state(), CallState::Ended);
  EXPECT_EQ(d.callee.state(), CallState::Ended);
  EXPECT_EQ(d.caller.error(), "");
  EXPECT_FALSE(d.caller.video_active());
  EXPECT_EQ(d.caller.video_own_share(), 0);
}

// A file crosses as one text per frame, each with its acknowledgement back: a second of the
// call's clock carries a thousand of them whole, in order, each acknowledged.
TEST(VoiceCall, AThousandTextsCrossInASecondEachAcknowledged) {
  Duo d;
  ASSERT_TRUE(d.connect());
  std::vector<uint64_t> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string text(900, static_cast<char>('a' + i % 26));
    text.replace(0, 4, std::to_string(1000 + i));
    ids.push_back(d.caller.send_text(text));
    ASSERT_NE(ids.back(), 0u);
  }
  d.run_for(1000);
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(d.caller.text_delivered(ids[i])) << i;
  TextMessage m;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(d.callee.next_text(m)) << i;
    EXPECT_EQ(m.text.substr(0, 4), std::to_string(1000 + i));
  }
  EXPECT_FALSE(d.callee.next_text(m));  // a repeat is not handed on again
}

TEST(VoiceCall, WidebandComesWithGoodReportsAndGoesWhenForbidden) {
  Duo d;
  ASSERT_TRUE(d.connect());
  for (VoiceCall* c : {&d.caller, &d.callee}) {
    c->set_wide_audio(true);
    c->set_high_allowed(true);
  }
  // 6 kHz passes only through the wideband codec; narrowband stops at 4 kHz.
  ToneSide from_caller{6000}, from_callee{700};
  bool wide = true;
  d.audio = [&](uint64_t) {
    from_caller.tick(d.caller, wide);
    from_callee.tick(d.callee, wide);
  };
  d.run_for(1500);
  EXPECT_EQ(d.caller.send_mode(), 0);  // narrowband until the controller has seen good reports
  EXPECT_LT(from_callee.heard(6000, 16000, 25), 0.1);
  EXPECT_GT(from_caller.heard(700, 16000, 25), 0.8);  // decimated narrowband voice at 16 kHz
  d.run_for(8000);
  EXPECT_EQ(d.caller.send_mode(), 1);
  EXPECT_EQ(d.callee.receive_mode(), 1);
  EXPECT_GT(from_callee.heard(6000, 16000, 25), 0.8);

  // Forced down: the caller withdraws its permission.
  d.caller.set_high_allowed(false);
  d.run_for(1000);
  EXPECT_EQ(d.caller.send_mode(), 0);
  EXPECT_EQ(d.callee.receive_mode(), 0);
  EXPECT_LT(from_callee.heard(6000, 16000, 25), 0.1);

  // And the application back to 8 kHz frames on both sides.
  wide = false;
  d.caller.set_wide_audio(false);
  d.callee.set_wide_audio(false);
  d.run_for(1000);
  EXPECT_GT(from_callee.heard(2000, 8000, 25), 0.8);  // 6 kHz captured at 8 kHz folds to 2 kHz
  EXPECT_GT(from_caller.heard(700, 8000, 25), 0.8);
  EXPECT_EQ(d.callee.receive_mode(), 0);
}

TEST(VoiceCall, VideoFramesCrossWholeOnceTheShareIsAccepted) {
  Duo d;
  ASSERT_TRUE(d.connect());
  size_t largest = 0;
  d.a->inner().on_send = [&](const Packet& p) {
    if (type_of(p) == PacketType::VideoFragment) largest = std::max(largest, p.size());
    return true;
  };
  for (VoiceCall* c : {&d.caller, &d.callee}) {
    c->set_video_capable(true);
    c->set_video_allowed(true);
  }
  d.caller.set_video_sending(true);
  for (int i = 0; i < 100 && d.callee.video_peer_share() != 1; ++i) d.run_for(20);
  ASSERT_EQ(d.callee.video_peer_share(), 1);  // asked
  ASSERT_TRUE(d.callee.answer_video_share(true));
  for (int i = 0; i < 100 && !d.caller.video_active(); ++i) d.run_for(20);
  ASSERT_TRUE(d.caller.video_active());
  EXPECT_EQ(d.caller.video_own_share(), 3);  // accepted

  // Many full fragments and a short tail; then a frame that ends on a fragment boundary.
  std::vector<std::vector<uint8_t>> frames{std::vector<uint8_t>(video::kFragmentPayload * 12 + 5),
                                           std::vector<uint8_t>(video::kFragmentPayload * 3)};
  for (size_t f = 0; f < frames.size(); ++f) {
    for (size_t k = 0; k < frames[f].size(); ++k)
      frames[f][k] = static_cast<uint8_t>(k * 13 + k / 251 + f);
    ASSERT_TRUE(d.caller.submit_video_frame(frames[f].data(), frames[f].size(), f == 0,
                                            static_cast<uint8_t>(2 + f),
                                            static_cast<uint32_t>(1000 + f)));
    d.run_for(1000);
  }
  for (size_t f = 0; f < frames.size(); ++f) {
    std::vector<uint8_t> bytes;
    video::FrameInfo info;
    ASSERT_TRUE(d.callee.next_video_frame(bytes, info)) << f;
    EXPECT_EQ(bytes, frames[f]) << f;
    EXPECT_EQ(info.timestamp, 1000 + f);
    EXPECT_EQ(info.rotation, 2 + f);
    EXPECT_EQ(info.keyframe, f == 0);
  }
  EXPECT_EQ(largest, video::kMaxPacketBytes);  // a full fragment went out whole
  EXPECT_TRUE(d.callee.video_peer_sending());
  EXPECT_EQ(d.caller.video_stats().frames_sent, 2u);
  EXPECT_EQ(d.callee.video_stats().frames_received, 2u);

  d.caller.hangup();
  d.run_for(1000);
  EXPECT_EQ(d.callee.state(), CallState::Ended);
  EXPECT_FALSE(d.caller.video_active());
  EXPECT_FALSE(d.callee.video_peer_sending());
  EXPECT_EQ(d.caller.video_own_share(), 0);
  EXPECT_EQ(d.callee.video_peer_share(), 0);
}

TEST(VoiceCall, HangupWithAnUnreachablePeerRepeatsByesAndEndsAfterOneAndAHalfSeconds) {
  Duo d;
  ASSERT_TRUE(d.connect());
  std::vector<uint64_t> byes;
  d.a->inner().on_send = [&](const Packet& p) {
    if (type_of(p) == PacketType::Bye) byes.push_back(ms_of(d.clock));
    return false;  // nothing reaches the callee
  };
  d.b_running = false;  // and the callee is gone
  d.caller.hangup();
  const uint64_t start = ms_of(d.clock);
  d.run_for(5000);
  EXPECT_FALSE(d.a_running);
  EXPECT_EQ(d.caller.state(), CallState::Ended);
  EXPECT_EQ(d.caller.error(), "");
  // At 0, 300, 600, 900, 1200 and, when the tick lands exactly there, 1500 ms.
  ASSERT_GE(byes.size(), 5u);
  ASSERT_LE(byes.size(), 6u);
  for (size_t i = 1; i < byes.size(); ++i) {
    EXPECT_GE(byes[i] - byes[i - 1], 300u);
    EXPECT_LE(byes[i] - byes[i - 1], 320u);
  }
  EXPECT_GE(ms_of(d.clock) - start, 1500u);
  EXPECT_LE(ms_of(d.clock) - start, 1540u);
}

// A receive that fails ends the call at once: as a failure while nobody hangs up, as an
// ordinary end during a hang-up.
TEST(VoiceCall, AFailingReceiveEndsTheCall) {
  for (const bool hanging_up : {false, true}) {
    SCOPED_TRACE(hanging_up ? "hanging up" : "talking");
    Duo d;
    ASSERT_TRUE(d.connect());
    d.run_for(200);
    if (hanging_up) d.caller.hangup();
    d.a->fails = true;
    d.b_running = false;
    const uint64_t start = ms_of(d.clock);
    d.run_for(3000);
    EXPECT_FALSE(d.a_running);
    EXPECT_LT(d.a_ended - start, 100u);
    EXPECT_EQ(d.caller.state(), hanging_up ? CallState::Ended : CallState::Failed);
    EXPECT_EQ(d.caller.error(), hanging_up ? "" : "the network connection dropped");
  }
}

// Several frames to a packet: fewer packets, the same tone.
TEST(VoiceCall, PacketsOfSeveralFramesCarryTheTone) {
  VoiceCall::Config three;
  three.frames_per_packet = 3;
  Duo d(three, three);
  ASSERT_TRUE(d.connect());
  ToneSide from_caller{440}, from_callee{1000};
  d.audio = [&](uint64_t) {
    from_caller.tick(d.caller, false);
    from_callee.tick(d.callee, false);
  };
  d.run_for(3000);
  EXPECT_GT(from_callee.heard(440, 8000, 50), 0.8);
  EXPECT_GT(from_caller.heard(1000, 8000, 50), 0.8);
  EXPECT_LT(d.caller.frames_concealed(), 10u);
  // 150 frames in three seconds, three to a packet, beside a few reports and the rekey.
  EXPECT_GE(d.caller.packets_sent(), 45u);
  EXPECT_LE(d.caller.packets_sent(), 75u);
}

// Nothing captured on either side, and the callee's empty report that ends its rekey is
// lost: its only packets under the new keys are then its echoes of the caller's empty
// keep-alive reports, and they complete the caller's rekey.
TEST(VoiceCall, AMutedCallCompletesTheRekeyOnEchoedKeepAlives) {
  Duo d;
  ASSERT_TRUE(d.connect());
  size_t empty_reports = 0;
  d.b->inner().on_send = [&](const Packet& p) {
    // An empty report is a header and a tag only; the first is dropped.
    return !(type_of(p) == PacketType::Report && p.size() == 12 && empty_reports++ == 0);
  };
  d.run_for(5000);
  EXPECT_TRUE(d.a_running && d.b_running);
  EXPECT_TRUE(d.callee.post_quantum_done());
  EXPECT_TRUE(d.caller.post_quantum_done());
  EXPECT_GE(empty_reports, 2u);
}

TEST(VoiceCall, SilentPeerEndsTheCallByInactivity) {
  Duo d;
  ASSERT_TRUE(d.connect());
  d.b->inner().on_send = [](const Packet&) { return false; };
  const uint64_t start = ms_of(d.clock);
  d.run_for(12000);
  EXPECT_FALSE(d.a_running);
  EXPECT_EQ(d.caller.state(), CallState::Failed);
  EXPECT_EQ(d.caller.error(), "the connection was lost: nothing arrived for 10 seconds");
  EXPECT_GE(d.a_ended - start, 10000u);
  EXPECT_LE(d.a_ended - start, 10100u);
}

TEST(VoiceCall, APeerWithoutReportsGetsExactlyThree) {
  VoiceCall::Config quiet;
  quiet.quality_reports = false;
  quiet.post_quantum = false;  // no empty keep-alive reports either
  VoiceCall::Config plain;
  plain.post_quantum = false;
  Duo d(plain, quiet);
  ASSERT_TRUE(d.connect());
  d.caller.set_wide_audio(true);
  d.callee.set_wide_audio(true);
  std::vector<uint64_t> reports;
  d.a->inner().on_send = [&](const Packet& p) {
    if (type_of(p) == PacketType::Report && p.size() == 12 + 12) reports.push_back(ms_of(d.clock));
    return true;
  };
  d.run_for(8000);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1] - reports[0], 1000u);
  EXPECT_EQ(reports[2] - reports[1], 1000u);
  EXPECT_EQ(d.caller.reports_sent(), 3u);
}

TEST(VoiceCall, AbandonFailsAtOnce) {
  Duo d;
  ASSERT_TRUE(d.connect());
  d.run_for(100);
  d.callee.abandon();
  d.run_for(100);
  EXPECT_FALSE(d.b_running);
  EXPECT_EQ(d.callee.state(), CallState::Failed);
  EXPECT_EQ(d.callee.error(), "the call was abandoned: the network moved underneath it");
}

TEST(VoiceCall, WrongPeerFailsWithBothDisplayCodes) {
  VoiceCall::Config expect;
  expect.expect_peer = true;
  testing::fingerprint_of(key("stranger"), expect.expected_peer.data());
  Duo d(expect, {});
  EXPECT_FALSE(d.connect());
  EXPECT_EQ(d.caller.state(), CallState::Failed);
  EXPECT_EQ(d.caller.error(), "the peer is not who we called: expected " +
                                  fingerprint("stranger").to_display() + ", got " +
                                  fingerprint("callee").to_display());
  uint8_t fp[32];
  EXPECT_FALSE(d.caller.peer_fingerprint(fp));
}

TEST(VoiceCall, HangupDuringTheHandshakeEndsItPromptly) {
  VoiceCall call;
  auto [x, y] = MemoryLink::make(false);
  call.start(std::move(y), Role::Callee, &key("callee"), {});
  std::thread t([&] { call.run(); });
  const bool shaking =
      nq::testing::eventually([&] { return call.state() == CallState::Handshaking; });
  const auto t0 = std::chrono::steady_clock::now();
  call.hangup();
  t.join();
  // Well before the minute the handshake waits for a hello, even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(shaking);
  EXPECT_EQ(call.state(), CallState::Failed);
  EXPECT_EQ(call.error(), "the call was ended");
}

TEST(VoiceCall, AnExceptionOnTheCallThreadEndsTheCallWithItsText) {
  nq::testing::FakeClock clock;
  auto [x, y] = MemoryLink::make(true);
  auto end = std::make_unique<SteppedEnd>(std::move(x), clock);
  end->throws = true;
  VoiceCall call;
  call.start(std::move(end), Role::Caller, &key("caller"), {});
  call.run();
  EXPECT_EQ(call.state(), CallState::Failed);
  EXPECT_EQ(call.error(), "the call stopped on an internal error");
}

}  // namespace
}  // namespace nq::call
