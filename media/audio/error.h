// The failures of the audio layer: its devices, its processing and the sessions over them.
// The players of media/tones fail with these too, since theirs are the same device failures.
#pragma once

#include <expected>

#include "util/error.h"

namespace media::audio {

enum class Failure {
  NoDevice,     // no microphone or no speaker to open
  Unsupported,  // a rate, channel count, sample format or direction the device or we cannot use
  Device,       // the sound server or the device refused or failed
  System,       // a thread or the resampler of ours could not be made, or a thread ended early
};
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;
using nq::util::fail;

}  // namespace media::audio
