/*
 * Runs cue over a table of view pairs with both settings, then sweeps the end reasons of a dial.
 * Each row names one change of view and the cue it must give, and the name is printed on a
 * mismatch. The views come from shared constants and two small builders, so rows differ in the
 * kind of view, the progress, the reason or a setting.
 */
#include "quindrel/calls/sounds/sounds.h"

#include <gtest/gtest.h>

#include <string>

namespace quindrel::calls::sounds {
namespace {

using negotiation::Progress;
using service::CallView;
namespace why = service::why;

// One key serves the views that need one, because cue never reads it; the same holds for the other
// fields of kActive and kReconnecting.
const std::string kKey(64, 'a');

CallView calling(Progress p) { return CallView::Calling{kKey, p}; }
CallView ended(std::string_view why) { return CallView::Ended{kKey, std::string(why)}; }
const CallView kIdle{};
const CallView kRinging = CallView::Ringing{kKey};
const CallView kConnecting = CallView::Connecting{kKey};
const CallView kActive = CallView::Active{kKey, "w", "host -> host", 1, false, ""};
const CallView kReconnecting = CallView::Reconnecting{kKey, 1, 3, false};
const CallView kWaiting = CallView::Waiting{};

TEST(CallCue, Table) {
  // The row for an incoming offer has both settings off, which shows that Ring depends on neither.
  // The rows with end_tone off repeat an end that otherwise gives Ended or Busy and expect Stop.
  const struct {
    const char* name;
    CallView previous, next;
    bool ringback, end_tone;
    Cue want;
  } cases[] = {
      {"idle after ended keeps the end tone", ended(why::kCall), kIdle, true, true, Cue::Keep},
      {"idle after ringing stops", kRinging, kIdle, true, true, Cue::Stop},
      {"ringing out starts ringback", calling(Progress::Calling), calling(Progress::Ringing), true,
       true, Cue::Ringback},
      {"ringing out without ringback", calling(Progress::Calling), calling(Progress::Ringing),
       false, true, Cue::Stop},
      {"still ringing out keeps", calling(Progress::Ringing), calling(Progress::Ringing), true,
       true, Cue::Keep},
      {"accepted stops", calling(Progress::Ringing), calling(Progress::Accepted), true, true,
       Cue::Stop},
      {"calling stops", kIdle, calling(Progress::Calling), true, true, Cue::Stop},
      {"an offer rings", kIdle, kRinging, false, false, Cue::Ring},
      {"still ringing keeps", kRinging, kRinging, true, true, Cue::Keep},
      {"waiting stops", kIdle, kWaiting, true, true, Cue::Stop},
      {"connecting stops", kRinging, kConnecting, true, true, Cue::Stop},
      {"active stops", calling(Progress::Accepted), kActive, true, true, Cue::Stop},
      {"reconnecting stops", kActive, kReconnecting, true, true, Cue::Stop},
      {"end of a call", kActive, ended(why::kCall), true, true, Cue::Ended},
      {"end while connecting", kConnecting, ended(why::kMissed), true, true, Cue::Ended},
      {"end while reconnecting", kReconnecting, ended(why::kDropped), true, true, Cue::Ended},
      {"end of a call, no end tone", kActive, ended(why::kCall), true, false, Cue::Stop},
      {"dial canceled", calling(Progress::Ringing), ended(why::kCanceled), true, true, Cue::Ended},
      {"dial canceled, no end tone", calling(Progress::Ringing), ended(why::kCanceled), true, false,
       Cue::Stop},
      {"no answer sounds busy", calling(Progress::Ringing), ended(why::kNoAnswer), true, true,
       Cue::Busy},
      {"no answer, no end tone", calling(Progress::Ringing), ended(why::kNoAnswer), true, false,
       Cue::Stop},
      {"ringing to ended stops even with the end tone", kRinging, ended(why::kMissed), true, true,
       Cue::Stop},
      {"idle to ended stops", kIdle, ended(why::kFailed), true, true, Cue::Stop},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cue(c.previous, c.next, c.ringback, c.end_tone), c.want) << c.name;
  // Progress is Calling and ringback is off, so Busy follows from the reason alone, not from the
  // far side having rung. The list mirrors the seven entries of sounds_busy; a change there needs
  // the same change here.
  for (auto w : {why::kNoAnswer, why::kFailed, why::kDeclined, why::kNoConnection, why::kBusy,
                 why::kCouldNotConnect, why::kUnreachable})
    EXPECT_EQ(cue(calling(Progress::Calling), ended(w), false, true), Cue::Busy) << w;
  // The same dial with a reason outside that list: kBusy gives Busy above, kCanceled gives Ended
  // here.
  for (auto w : {why::kCanceled, why::kCall, why::kDropped, why::kMissed})
    EXPECT_EQ(cue(calling(Progress::Calling), ended(w), false, true), Cue::Ended) << w;
}

}  // namespace
}  // namespace quindrel::calls::sounds
