#include "quindrel/calls/service/calls.h"

#include <gtest/gtest.h>

#include "quindrel/calls/service/phones.h"

namespace quindrel::calls::service::testing {
namespace {

using chat::store::Direction;
using signal::SignalType;

TEST_F(PhonesTest, ACallFromDialToHangUp) {
  ASSERT_TRUE(a_->calls->dial(b_->inst.key()));
  ASSERT_TRUE(b_->reaches("ringing"));
  ASSERT_TRUE(eventually([&] {
    return a_->showed(CallView(CallView::Calling{b_->inst.key(), Progress::Ringing}).json());
  }));
  b_->calls->answer();
  EXPECT_EQ(b_->phase(), "connecting");
  ASSERT_TRUE(both_active()) << a_->calls->view().json() << " / " << b_->calls->view().json();
  const auto va = a_->calls->view();
  const int64_t since = va.get<CallView::Active>()->since_ms;
  EXPECT_EQ(a_->audio->starts(AudioStart::NewCall), 1);
  EXPECT_EQ(b_->audio->starts(AudioStart::NewCall), 1);
  EXPECT_EQ(a_->audio->starts(), 1);

  // The call is the road between them: a chat text goes over it, not the relay.
  auto way = a_->inst.messenger->roads().to(b_->inst.key());
  ASSERT_EQ(way.road, roads::Road::Call);
  const size_t posts = server_->requests_of("offer");
  auto sent = a_->inst.messenger->send_text_as(b_->inst.self, "over the call", false);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(server_->requests_of("offer"), posts);
  auto b_way = b_->inst.messenger->roads().to(a_->inst.key());
  ASSERT_EQ(b_way.road, roads::Road::Call);
  EXPECT_TRUE(eventually([&] { return b_way.call->next_text().has_value(); }));

  manual_->advance(5s);
  a_->calls->hangup();
  ASSERT_TRUE(ticking([&] { return a_->phase() == "ended" && b_->phase() == "ended"; }));
  EXPECT_EQ(a_->calls->view().json(), CallView(CallView::Ended{b_->inst.key(), "Call"}).json());
  EXPECT_EQ(b_->calls->view().json(), CallView(CallView::Ended{a_->inst.key(), "Call"}).json());
  EXPECT_EQ(a_->inst.messenger->roads().to(b_->inst.key()).road, roads::Road::Relay);
  ASSERT_TRUE(a_->records(1) && b_->records(1));
  ASSERT_TRUE(eventually([&] { return a_->call_log().size() == 1 && b_->call_log().size() == 1; }));
  const auto ra = a_->call_log()[0], rb = b_->call_log()[0];
  EXPECT_EQ(ra.direction, Direction::DIALED);
  EXPECT_EQ(rb.direction, Direction::RECEIVED);
  // Whole seconds from the start up to the end each side saw.
  for (const auto& r : {ra, rb}) {
    EXPECT_GE(r.duration, 5);
    EXPECT_LE(r.duration, (wall() - since) / 1000);
  }
  EXPECT_EQ(a_->line(0).line.text, "Call");
  EXPECT_FALSE(a_->line(0).missed);
}

}  // namespace
}  // namespace quindrel::calls::service::testing
