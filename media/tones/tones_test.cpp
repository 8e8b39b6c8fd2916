/*
 * Checks the synthesised sounds sample by sample, then the gain curve, the Cursor that plays a
 * Clip and the integer conversions. Most expectations are exact, since note positions come from
 * single-precision products and silence is true zero. Pitch is judged by comparing the power of
 * two frequencies over the same stretch. The tests need no audio device and share no state with
 * one another.
 */
#include "media/tones/tones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "media/tones/player.h"

namespace media::tones {
namespace {

using namespace std::chrono_literals;

// Power of one frequency in a stretch of samples (Goertzel).
double power(const std::vector<float>& s, size_t from, size_t n, double freq, double rate) {
  // The result is not normalised by n, so it is only meaningful as a ratio against another
  // frequency over a stretch of equal length.
  const double w = 2 * M_PI * freq / rate, k = 2 * std::cos(w);
  double a = 0, b = 0;
  for (size_t i = from; i < from + n; ++i) {
    const double c = s[i] + k * a - b;
    b = a;
    a = c;
  }
  return a * a + b * b - k * a * b;
}

// Compares with exact zero, not a threshold, over [from, to); to must not exceed the size, and an
// empty range counts as silent.
bool silent(const std::vector<float>& s, size_t from, size_t to) {
  return std::all_of(s.begin() + ptrdiff_t(from), s.begin() + ptrdiff_t(to),
                     [](float x) { return x == 0.0f; });
}

TEST(Tones, Identifiers) {
  const struct {
    const char* id;
    std::optional<Tone> want;
  } cases[] = {{"classic", Tone::Classic}, {"chime", Tone::Chime},   {"pulse", Tone::Pulse},
               {"marimba", Tone::Marimba}, {"bell", Tone::Bell},     {"Classic", std::nullopt},
               {"", std::nullopt},         {"custom", std::nullopt}, {"bell ", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(tone_from_id(c.id), c.want) << c.id;
}

TEST(Tones, LengthsAndLooping) {
  const struct {
    const char* name;
    Clip clip;
    size_t samples;
    bool looping;
  } cases[] = {
      {"classic", ringtone(Tone::Classic, 48000), 144000, true},
      {"chime", ringtone(Tone::Chime, 48000), 144000, true},
      {"pulse", ringtone(Tone::Pulse, 48000), 120000, true},
      {"marimba", ringtone(Tone::Marimba, 48000), 144000, true},
      {"bell", ringtone(Tone::Bell, 48000), 144000, true},
      {"ringback", ringback(48000), 240000, true},
      {"busy", busy(48000), 100799, false},  // 48000 x 2.1f rounds to 100799.99
      {"ended", ended(48000), 24000, false},
      {"classic at 44.1 kHz", ringtone(Tone::Classic, 44100), 132300, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.clip.samples.size(), c.samples) << c.name;
    EXPECT_EQ(c.clip.looping, c.looping) << c.name;
    EXPECT_EQ(c.clip.samples.front(), 0.0f) << c.name << ": a note starts at exactly 0";
    EXPECT_LE(*std::max_element(c.clip.samples.begin(), c.clip.samples.end()), 1.0f) << c.name;
    EXPECT_GE(*std::min_element(c.clip.samples.begin(), c.clip.samples.end()), -1.0f) << c.name;
  }
  // At rate 0 every length is 0 samples, so the builders must return empty clips without dividing
  // by the rate.
  for (Tone t : {Tone::Classic, Tone::Chime, Tone::Pulse, Tone::Marimba, Tone::Bell})
    EXPECT_TRUE(ringtone(t, 0).samples.empty());
  EXPECT_TRUE(ringback(0).samples.empty());
  EXPECT_TRUE(busy(0).samples.empty());
  EXPECT_TRUE(ended(0).samples.empty());
}

TEST(Tones, ClassicNotesWhereTheyBelong) {
  // At 48 kHz the first note covers samples 0 to 19199 and the second, starting at 0.45 s, covers
  // 21600 to 40799.
  const auto s = ringtone(Tone::Classic, 48000).samples;
  EXPECT_EQ(s[21600], 0.0f);
  EXPECT_NE(s[1], 0.0f);
  EXPECT_NE(s[19199], 0.0f);  // the last sample is scaled by 1/960, not 0
  EXPECT_TRUE(silent(s, 19200, 21600));
  EXPECT_NE(s[21601], 0.0f);
  EXPECT_NE(s[40799], 0.0f);
  EXPECT_TRUE(silent(s, 40800, s.size()));
  // The 0.4 s window holds 176 whole cycles of 440 Hz and 192 of 480 Hz, so little of one tone
  // leaks into the other's measurement.
  EXPECT_GT(power(s, 0, 19200, 440, 48000), 1000 * power(s, 0, 19200, 480, 48000));
  EXPECT_GT(power(s, 21600, 19200, 480, 48000), 1000 * power(s, 21600, 19200, 440, 48000));
}

TEST(Tones, PulseBurstsAtTheirSinglePrecisionStarts) {
  const auto s = ringtone(Tone::Pulse, 48000).samples;
  // Bursts start 0.14 s (6720 samples) apart in two groups, the second at 0.9 s. The last two
  // starts round down in single precision: 1.18 s would be 56640 but lands on 56639.
  const size_t starts[] = {0, 6720, 13440, 20160, 43200, 49920, 56639, 63359};
  size_t sounding = 0;
  for (float x : s) sounding += x != 0.0f;
  // The 1200 Hz sine crosses zero every 20 samples, but the rounded float phase does not give an
  // exact 0 there, so only the first sample of each 3840-sample burst is missing from the count.
  EXPECT_EQ(sounding, 8u * 3839u);  // every burst but its first sample
  for (size_t b : starts) {
    EXPECT_EQ(s[b], 0.0f) << b;
    EXPECT_NE(s[b + 1], 0.0f) << b;
    EXPECT_NE(s[b + 3839], 0.0f) << b;
    EXPECT_EQ(s[b + 3840], 0.0f) << b;
  }
}

TEST(Tones, NotesAddUpBeforeOneClamp) {
  const struct {
    const char* name;
    std::vector<float> amps;  // notes of 1 kHz from 0.0, mixed in this order
    float peak;
  } cases[] = {
      {"two loud notes clip at 1", {0.6f, 0.6f}, 1.0f},
      {"clamped only after every note", {0.9f, 0.9f, -0.9f}, 0.9f},
      {"one quiet note", {0.5f}, 0.5f},
  };
  for (const auto& c : cases) {
    Buffer b(48000);
    for (float a : c.amps) b.note(0.0f, 0.1f, {{1000, a}}, Envelope::Flat);
    const auto clip = std::move(b).into_clip(0.0f, false);
    ASSERT_EQ(clip.samples.size(), 4800u) << c.name << ": a longer buffer is not cut";
    // A 1 kHz cycle is 48 samples long, so sample 12 falls on the crest and the measured peak is
    // the amplitude itself.
    EXPECT_NEAR(*std::max_element(clip.samples.begin(), clip.samples.end()), c.peak, 1e-4)
        << c.name;
  }
  Buffer one(48000);
  one.note(0.5f, 1.0f / 48000, {{1000, 1}}, Envelope::Flat);  // one sample: contributes nothing
  // The note starts at sample 24000 and is one sample long. Its rise is 0 there, so the buffer
  // grows but stays silent.
  EXPECT_EQ(one.samples.size(), 24001u);
  EXPECT_TRUE(silent(one.samples, 0, one.samples.size()));
}

TEST(Tones, Gain) {
  const struct {
    uint8_t volume;
    bool louder;
    std::chrono::nanoseconds elapsed;
    float want;
  } cases[] = {
      {255, false, 0s, 1.0f},    {100, false, 0s, 1.0f}, {50, false, 0s, 0.25f},
      {0, false, 0s, 0.0f},      {0, true, 30s, 0.0f},   {100, true, 0s, 0.25f},
      {100, true, 10s, 0.625f},  {100, true, 20s, 1.0f}, {100, true, 3600s, 1.0f},
      {50, true, 10s, 0.15625f},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(gain(c.volume, c.louder, c.elapsed), c.want)
        << int(c.volume) << " " << c.louder << " " << c.elapsed.count();
}

TEST(Tones, CursorRiseCountsAcrossLoopsAndAClipOnceEnds) {
  auto done = std::make_shared<Done>();
  Cursor loop(Clip{{1.0f, 1.0f}, 10, true}, done, 100, true);  // 0.2 s, looped
  std::vector<float> out;
  // At 10 samples a second, index 100 is 10 s and index 200 is 20 s. A rise restarted on each 0.2
  // s pass would stay close to 0.25.
  for (int i = 0; i <= 200; ++i) out.push_back(loop.next());
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_FLOAT_EQ(out[100], 0.625f);
  EXPECT_FLOAT_EQ(out[200], 1.0f);
  EXPECT_FALSE(done->flag);

  Cursor once(Clip{{0.5f, -0.5f}, 10, false}, done, 100, false);
  EXPECT_EQ(once.next(), 0.5f);
  EXPECT_EQ(once.next(), -0.5f);
  EXPECT_FALSE(done->flag);
  // The flag is raised by the call after the last sample, not by the one that returns it; that
  // call yields silence.
  EXPECT_EQ(once.next(), 0.0f);
  EXPECT_TRUE(done->flag);

  // A fresh Done is needed, because the previous cursor has already set the other one.
  auto empty_done = std::make_shared<Done>();
  Cursor empty(Clip{{}, 48000, true}, empty_done, 100, false);
  EXPECT_EQ(empty.next(), 0.0f);
  EXPECT_TRUE(empty_done->flag) << "an empty looping clip ends too";
}

TEST(Tones, IntegerSamples) {
  const struct {
    float x;
    int16_t i16;
    // Fractions are dropped: 0.5 × 32767 = 16383.5 becomes 16383. Full scale is symmetric at
    // ±32767, so -32768 appears only for input below -1, and NaN must give 0.
    uint16_t u16;
  } cases[] = {{1.0f, 32767, 65535}, {-1.0f, -32767, 0}, {0.0f, 0, 32767},    {2.0f, 32767, 65535},
               {-2.0f, -32768, 0},   {NAN, 0, 0},        {0.5f, 16383, 49151}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_i16(c.x), c.i16) << c.x;
    EXPECT_EQ(to_u16(c.x), c.u16) << c.x;
  }
}

}  // namespace
}  // namespace media::tones
