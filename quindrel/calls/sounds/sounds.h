// Which call sound a change of the call view asks for.
#pragma once

#include <cstdint>

#include "quindrel/calls/service/view.h"

namespace quindrel::calls::sounds {

// Ring, Ringback, Ended and Busy are the call sounds of those names; Stop silences the
// call sound, Keep leaves whatever plays.
enum class Cue : uint8_t { Ring = 0, Ringback = 1, Ended = 2, Busy = 3, Stop = 4, Keep = 5 };

// `ringback` and `end_tone` are the user's settings. Pure; any thread.
Cue cue(const service::CallView& previous, const service::CallView& next, bool ringback,
        bool end_tone);

}  // namespace quindrel::calls::sounds
