// Call sounds synthesised from short sine notes at the output device's rate, and the volume
// curve the player applies. Single precision throughout: sample positions and values are
// part of what the sounds are, so this code is built without fast-math or contraction.
// Pure computation; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace media::tones {

enum class Tone : uint8_t { Classic = 0, Chime = 1, Pulse = 2, Marimba = 3, Bell = 4 };

// Exact, case-sensitive match of "classic", "chime", "pulse", "marimba", "bell".
std::optional<Tone> tone_from_id(std::string_view id);
std::string_view id_of(Tone t);

// A finished mono sound; every sample within -1..1 when built here.
struct Clip {
  std::vector<float> samples;
  uint32_t rate = 0;
  bool looping = false;
};

enum class Envelope : uint8_t { Flat = 0, SlowDecay = 1, FastDecay = 2, Tremolo = 3 };

// One sine component of a note: frequency in Hz and amplitude.
struct Partial {
  float freq = 0;
  float amp = 0;
};

// The work area one clip is built in.
struct Buffer {
  std::vector<float> samples;
  uint32_t rate = 0;

  explicit Buffer(uint32_t r) : rate(r) {}
  // Mixes one note of one or two partials in by addition, with a 10 ms rise and a 20 ms fall.
  void note(float start, float length, std::initializer_list<Partial> partials, Envelope env);
  // Pads to `length` seconds (never shortens), clamps once, and hands the samples over.
  Clip into_clip(float length, bool looping) &&;
};

Clip ringtone(Tone style, uint32_t rate);
Clip ringback(uint32_t rate);
Clip busy(uint32_t rate);
Clip ended(uint32_t rate);

// The factor every output sample is multiplied by: a square law of the volume (0..100,
// more counts as 100); with `louder`, a quarter of that at first, rising linearly to all of
// it over 20 s of playing time.
float gain(uint8_t volume, bool louder, std::chrono::nanoseconds elapsed);

}  // namespace media::tones
