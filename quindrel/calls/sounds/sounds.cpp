/*
 * Maps two consecutive call views to one cue and keeps no state. The next view picks the branch;
 * the previous one tells a fresh change from a repeat and decides which end sound fits. The two
 * settings can only turn a tone into Stop, and an incoming ring ignores them.
 */
#include "quindrel/calls/sounds/sounds.h"

#include <array>
#include <string_view>

namespace quindrel::calls::sounds {
namespace {

using negotiation::Progress;
using service::CallView;

bool ringing_out(const CallView& v) {
  const auto* c = v.get<CallView::Calling>();
  return c && c->progress == Progress::Ringing;
}

// Ends of a dial that the caller hears as the busy tone.
bool sounds_busy(std::string_view why) {
  namespace w = service::why;
  constexpr std::array<std::string_view, 7> busy = {
      w::kNoAnswer, w::kFailed,          w::kDeclined,   w::kNoConnection,
      w::kBusy,     w::kCouldNotConnect, w::kUnreachable};
  for (auto b : busy)
    if (why == b) return true;
  return false;
}

}  // namespace

Cue cue(const CallView& previous, const CallView& next, bool ringback, bool end_tone) {
  // Ended to Idle gives Keep so that the end tone plays on; without it the tone would be cut off.
  if (next.is<CallView::Idle>()) return previous.is<CallView::Ended>() ? Cue::Keep : Cue::Stop;
  if (next.is<CallView::Calling>()) {
    if (!ringing_out(next)) return Cue::Stop;
    if (ringing_out(previous)) return Cue::Keep;
    return ringback ? Cue::Ringback : Cue::Stop;
  }
  if (next.is<CallView::Ringing>()) return previous.is<CallView::Ringing>() ? Cue::Keep : Cue::Ring;
  const auto* ended = next.get<CallView::Ended>();
  if (!ended) return Cue::Stop;  // waiting, connecting, active, reconnecting
  Cue candidate;
  // Past the dial, the reason is not read: a dropped call and a finished one get the same cue.
  if (previous.is<CallView::Connecting>() || previous.is<CallView::Active>() ||
      previous.is<CallView::Reconnecting>())
    candidate = Cue::Ended;
  else if (previous.is<CallView::Calling>())
    candidate = sounds_busy(ended->why) ? Cue::Busy : Cue::Ended;
  else
    return Cue::Stop;
  return end_tone ? candidate : Cue::Stop;
}

}  // namespace quindrel::calls::sounds
