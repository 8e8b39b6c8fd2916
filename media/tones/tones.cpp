/*
 * Builds call sounds by mixing sine notes into a Buffer and turning it into a Clip, and computes
 * the playback volume factor. Each sound takes the same path: a Buffer is created at the given
 * rate, note adds tones to it, and into_clip consumes it, adding trailing silence and clamping the
 * sum. Calls share no state, and a rate of 0 yields an empty clip.
 */
#include "media/tones/tones.h"

#include <algorithm>
#include <cmath>

#include "util/saturate.h"

namespace media::tones {
namespace {

constexpr float kTwoPi = 6.2831855f;

// The product is single precision and its fraction is dropped, so a length can fall one sample
// short of the decimal value: 48000 × 2.1f is 100799.99 and gives 100799.
uint64_t samples_at(uint32_t rate, float seconds) {
  return nq::util::saturating_cast<uint64_t>(static_cast<float>(rate) * seconds);
}

}  // namespace

// Searches through id_of, so each spelling lives in one place; a new Tone must join this list as
// well as that switch.
std::optional<Tone> tone_from_id(std::string_view id) {
  for (Tone t : {Tone::Classic, Tone::Chime, Tone::Pulse, Tone::Marimba, Tone::Bell})
    if (id == id_of(t)) return t;
  return std::nullopt;
}

std::string_view id_of(Tone t) {
  switch (t) {
    case Tone::Classic:
      return "classic";
    case Tone::Chime:
      return "chime";
    case Tone::Pulse:
      return "pulse";
    case Tone::Marimba:
      return "marimba";
    case Tone::Bell:
      return "bell";
  }
  return "classic";
}

void Buffer::note(float start, float length, std::initializer_list<Partial> partials,
                  Envelope env) {
  const float r = static_cast<float>(rate);
  const uint64_t s0 = samples_at(rate, start);
  const uint64_t n = samples_at(rate, length);
  // This comes before the empty check, so a zero-length note still extends the buffer to its
  // start.
  if (samples.size() < s0 + n) samples.resize(s0 + n, 0.0f);
  // At rate 0 this return is taken before anything is divided by r, rise or fall.
  if (n == 0) return;
  const float rise = 0.01f * r;
  const float fall = 0.02f * r;
  const float nf = static_cast<float>(n);
  for (uint64_t i = 0; i < n; ++i) {
    const float fi = static_cast<float>(i);
    // Time counts from the note's own start, so its sines begin at phase 0 and its decay at full
    // strength wherever the note sits.
    const float t = fi / r;
    float e = 1.0f;
    switch (env) {
      case Envelope::Flat:
        break;
      case Envelope::SlowDecay:
        // Falls to about 4% by the end of a 0.9 s chime note, as FastDecay does over a 0.35 s
        // marimba note: both exponents reach -3.15.
        e = expf(-3.5f * t);
        break;
      case Envelope::FastDecay:
        e = expf(-9.0f * t);
        break;
      case Envelope::Tremolo:
        e = 0.6f + 0.4f * cosf(kTwoPi * 20.0f * t);
        break;
    }
    float v = 0.0f;
    for (const Partial& p : partials) v += p.amp * sinf(kTwoPi * p.freq * t);
    // n - i counts the current sample, so the last one is scaled by 1/fall, not 0.
    const float ramp = std::min({fi / rise, (nf - fi) / fall, 1.0f});
    samples[s0 + i] += ramp * e * v;
  }
}

Clip Buffer::into_clip(float length, bool looping) && {
  const uint64_t target = samples_at(rate, length);
  if (samples.size() < target) samples.resize(target, 0.0f);
  for (float& s : samples) s = std::clamp(s, -1.0f, 1.0f);
  return Clip{std::move(samples), rate, looping};
}

Clip ringtone(Tone style, uint32_t rate) {
  Buffer b(rate);
  switch (style) {
    case Tone::Classic:
      b.note(0.0f, 0.4f, {{440, 0.6f}}, Envelope::Flat);
      b.note(0.45f, 0.4f, {{480, 0.6f}}, Envelope::Flat);
      return std::move(b).into_clip(3.0f, true);
    case Tone::Chime:
      b.note(0.0f, 0.9f, {{1046.5f, 0.45f}, {2888.34f, 0.08f}}, Envelope::SlowDecay);
      b.note(0.3f, 0.9f, {{1318.5f, 0.45f}, {3639.06f, 0.08f}}, Envelope::SlowDecay);
      b.note(0.6f, 0.9f, {{1568, 0.45f}, {4327.68f, 0.08f}}, Envelope::SlowDecay);
      return std::move(b).into_clip(3.0f, true);
    case Tone::Pulse:
      for (float g : {0.0f, 0.9f})
        for (int k = 0; k < 4; ++k)
          b.note(g + static_cast<float>(k) * 0.14f, 0.08f, {{1200, 0.5f}}, Envelope::Flat);
      return std::move(b).into_clip(2.5f, true);
    case Tone::Marimba: {
      const Partial notes[][2] = {{{784, 0.55f}, {3136, 0.06f}},
                                  {{1046.5f, 0.55f}, {4186, 0.06f}},
                                  {{1318.5f, 0.55f}, {5274, 0.06f}},
                                  {{1174.7f, 0.55f}, {4698.8f, 0.06f}},
                                  {{1046.5f, 0.55f}, {4186, 0.06f}}};
      const float starts[] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f};
      for (int k = 0; k < 5; ++k)
        b.note(starts[k], 0.35f, {notes[k][0], notes[k][1]}, Envelope::FastDecay);
      return std::move(b).into_clip(3.0f, true);
    }
    case Tone::Bell:
      for (float s : {0.0f, 0.6f})
        b.note(s, 0.4f, {{1300, 0.35f}, {1750, 0.25f}}, Envelope::Tremolo);
      return std::move(b).into_clip(3.0f, true);
  }
  // Reached only for a value outside the enumerators; Classic returns from the switch, so the
  // recursion goes one level deep.
  return ringtone(Tone::Classic, rate);
}

Clip ringback(uint32_t rate) {
  Buffer b(rate);
  b.note(0.0f, 1.0f, {{425, 0.35f}}, Envelope::Flat);
  return std::move(b).into_clip(5.0f, true);
}

Clip busy(uint32_t rate) {
  Buffer b(rate);
  for (float s : {0.0f, 0.7f, 1.4f}) b.note(s, 0.35f, {{425, 0.35f}}, Envelope::Flat);
  // The last note ends at 1.75 s, so padding to 2.1 s gives it a pause as long as the other two.
  return std::move(b).into_clip(2.1f, false);
}

Clip ended(uint32_t rate) {
  Buffer b(rate);
  b.note(0.0f, 0.15f, {{620, 0.4f}}, Envelope::Flat);
  b.note(0.22f, 0.18f, {{460, 0.4f}}, Envelope::Flat);
  return std::move(b).into_clip(0.5f, false);
}

float gain(uint8_t volume, bool louder, std::chrono::nanoseconds elapsed) {
  const float v = static_cast<float>(std::min<uint8_t>(volume, 100)) / 100.0f;
  const float base = v * v;
  if (!louder) return base;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = (elapsed - whole).count();
  // Volume 50 after 10 s: base is 0.25 and s is 0.5, so the result is 0.25 × 0.625 = 0.15625.
  const float s = (static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1e9f) / 20.0f;
  return base * (std::min(s, 1.0f) * 0.75f + 0.25f);
}

}  // namespace media::tones
