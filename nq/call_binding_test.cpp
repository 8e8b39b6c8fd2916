#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "native/api/nq.h"
#include "nq/call.h"
#include "tests/support/tone.h"

namespace nq::call {
namespace {

using namespace std::chrono_literals;

// Two identities calling each other over UDP on loopback, each with its own call thread,
// and an audio thread per side that feeds a tone every 20 ms and keeps what plays out.
TEST(BindingCall, ToneAndTextCrossOverUdpAndHangupEndsBoth) {
  auto alice = nq::identity::Identity::generate();
  auto bob = nq::identity::Identity::generate();
  ASSERT_TRUE(alice && bob);
  auto callee = Call::answer(*bob, 47311);
  ASSERT_TRUE(callee);
  auto caller = Call::dial(*alice, "127.0.0.1:47311", 0, bob->fingerprint());
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->state(), State::Connecting);
  callee->start();
  caller->start();
  caller->start();  // a second start does nothing

  std::vector<int16_t> heard_by_callee, heard_by_caller;
  auto audio = [](Call& c, double freq, std::vector<int16_t>& heard) {
    std::array<int16_t, kNarrowFrame> in, out;
    uint64_t sample = 0;
    for (int i = 0; i < 150; ++i) {
      nq::testing::sine(in, freq, 8000, sample);
      sample += in.size();
      c.submit_capture(in);
      c.fill_playback(out);
      heard.insert(heard.end(), out.begin(), out.end());
      std::this_thread::sleep_for(20ms);
    }
  };
  std::thread ta([&] { audio(*caller, 440, heard_by_caller); });
  std::thread tb([&] { audio(*callee, 1000, heard_by_callee); });
  while (caller->state() < State::Active) std::this_thread::sleep_for(5ms);
  auto id = caller->send_text("over udp");
  ASSERT_TRUE(id);
  ta.join();
  tb.join();

  EXPECT_EQ(caller->state(), State::Active);
  EXPECT_EQ(caller->peer(), bob->fingerprint());
  EXPECT_EQ(callee->peer(), alice->fingerprint());
  EXPECT_EQ(caller->verification_words(), callee->verification_words());
  EXPECT_EQ(callee->next_text(), "over udp");
  EXPECT_TRUE(caller->text_delivered(*id));
  EXPECT_TRUE(caller->post_quantum());
  auto last_second = [](const std::vector<int16_t>& v) {
    return std::span(v).last(std::min<size_t>(v.size(), 8000));
  };
  EXPECT_GT(nq::testing::tone_share(last_second(heard_by_callee), 440, 8000), 0.7);
  EXPECT_GT(nq::testing::tone_share(last_second(heard_by_caller), 1000, 8000), 0.7);
  EXPECT_GT(caller->counters().sent, 50u);

  callee->hangup();
  for (int i = 0; i < 200 && (caller->state() != State::Ended || callee->state() != State::Ended);
       ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(caller->state(), State::Ended);
  EXPECT_EQ(callee->state(), State::Ended);
  EXPECT_EQ(caller->error(), "");
}

TEST(BindingCall, NeverStartedCallIsFreedWithoutWaiting) {
  auto me = nq::identity::Identity::generate();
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

  auto me = nq::identity::Identity::generate();
  ASSERT_TRUE(me);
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
