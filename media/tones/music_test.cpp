/*
 * Runs decode_music on real files: stored tones in several formats, and WAV files written into a
 * temporary directory for exact lengths, levels and refusals. Results are judged by measuring the
 * clip, with zero crossings for pitch, a Goertzel filter for purity and the peak for level.
 * Lossless input at an unchanged rate is compared exactly, while lossy or resampled input gets a
 * tolerance. One test also watches a directory to prove that a playlist's entries are not opened.
 */
#include "media/tones/music.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace media::tones {
namespace {

// The build supplies the source directory, so the stored tones are found whatever the working
// directory.
const std::filesystem::path kData = std::filesystem::path(NQ_SOURCE_DIR) / "media/tones/testdata";

// A WAV file of interleaved samples: 16-bit integers, or 32-bit floats when `floats`.
void write_wav(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
               const std::vector<float>& interleaved, bool floats = false) {
  std::ofstream out(path, std::ios::binary);
  // Numbers are written in the host's byte order, which must be little-endian to match WAV.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint16_t bytes = floats ? 4 : 2;
  const uint32_t data = uint32_t(interleaved.size()) * bytes;
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first eight bytes: 4 for "WAVE", 24 for the format chunk and
  // 8 for the data chunk's header make 36, plus the samples.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  // Format tag 3 is floating point, 1 is integer PCM.
  u16(floats ? 3 : 1);
  u16(channels);
  u32(rate);
  // Bytes per second, then bytes per frame: 16-bit stereo at 48000 Hz gives 192000 and 4.
  u32(rate * channels * bytes);
  u16(uint16_t(channels * bytes));
  u16(uint16_t(bytes * 8));
  out.write("data", 4);
  u32(data);
  std::vector<char> body(data);
  for (size_t i = 0; i < interleaved.size(); ++i) {
    const float x = interleaved[i];
    if (floats) {
      std::memcpy(&body[i * 4], &x, 4);
    } else {
      // Scaling by 32767 on both sides makes x and -x exact opposites as integers, which the
      // cancelling stereo case relies on.
      const auto v = int16_t(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767));
      std::memcpy(&body[i * 2], &v, 2);
    }
  }
  out.write(body.data(), std::streamsize(body.size()));
}

std::vector<float> sine(double freq, uint32_t rate, size_t n, float amp = 0.5f) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = amp * float(std::sin(2 * M_PI * freq * double(i) / rate));
  return s;
}

// Crossings of zero upward per second: the frequency of a clean tone.
double frequency(const Clip& c) {
  size_t up = 0;
  // In 28800 samples at 48000 Hz, 600 upward crossings make 1000 Hz. Noise around zero would add
  // false ones, so this suits clean tones only.
  for (size_t i = 1; i < c.samples.size(); ++i) up += c.samples[i - 1] < 0 && c.samples[i] >= 0;
  return double(up) * c.rate / double(c.samples.size());
}

// How far `freq` stands above its neighbours a fifth away (Goertzel).
double dominance(const Clip& c, double freq) {
  auto power = [&](double f) {
    // The recurrence keeps just its last two states, from which the power at `f` follows without
    // complex arithmetic.
    const double k = 2 * std::cos(2 * M_PI * f / c.rate);
    double a = 0, b = 0;
    for (float x : c.samples) {
      const double n = x + k * a - b;
      b = a;
      a = n;
    }
    return a * a + b * b - k * a * b;
  };
  // For 1000 Hz the neighbours are 1500 and about 667 Hz. The small constant keeps silence from
  // dividing by zero; it scores 0.
  return power(freq) / (power(freq * 1.5) + power(freq / 1.5) + 1e-12);
}

float peak(const Clip& c) {
  float p = 0;
  // A NaN sample would be passed over here, since its comparison is false.
  for (float x : c.samples) p = std::max(p, std::fabs(x));
  return p;
}

TEST(Music, EveryFormatBecomesALoopingClip) {
  const struct {
    const char* file;
    size_t tolerance;  // lossy coders pad and trim a little
  } cases[] = {{"tone.wav", 0},    {"tone.flac", 0},   {"tone.ogg", 1500},
               {"tone.mp3", 2500}, {"tone.aac", 2500}, {"tone.m4a", 2500}};
  for (const auto& c : cases) {
    auto clip = decode_music(kData / c.file, 48000);
    ASSERT_TRUE(clip) << c.file << ": " << clip.error().text();
    EXPECT_EQ(clip->rate, 48000u);
    EXPECT_TRUE(clip->looping);
    // The stored tones last 0.6 seconds, which is 28800 samples at 48000 Hz.
    EXPECT_NEAR(double(clip->samples.size()), 28800, double(c.tolerance)) << c.file;
    EXPECT_GT(dominance(*clip, 1000), 1000) << c.file;
    EXPECT_LE(peak(*clip), 1.0f);
  }
}

TEST(Music, Lengths) {
  nq::testing::TempDir dir;
  const struct {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    size_t frames;
    bool opposite;               // right channel = -left
    std::optional<size_t> want;  // none: too short
  } cases[] = {
      {"a fifth of a second", 8000, 1, 1600, false, std::nullopt},
      {"one sample short of a quarter", 8000, 1, 1999, false, std::nullopt},
      {"exactly a quarter", 8000, 1, 2000, false, 12000},
      {"left and right cancel", 48000, 2, 48000, true, 48000},
      {"ten minutes at 48 kHz", 48000, 1, 600 * 48000, false, 2'880'000},
      {"ten minutes at 44.1 kHz", 44100, 1, 600 * 44100, false, 2'880'000},
  };
  for (const auto& c : cases) {
    auto mono = sine(440, c.rate, c.frames);
    std::vector<float> s;
    if (c.channels == 1) {
      s = std::move(mono);
    } else {
      for (float x : mono) s.insert(s.end(), {x, c.opposite ? -x : x});
    }
    write_wav(dir / "song.wav", c.rate, c.channels, s);
    auto clip = decode_music(dir / "song.wav", 48000);
    if (!c.want) {
      ASSERT_FALSE(clip) << c.name;
      EXPECT_EQ(clip.error().kind, ToneFailure::TooShort) << c.name;
      EXPECT_EQ(clip.error().text(), "too short to ring with");
      continue;
    }
    ASSERT_TRUE(clip) << c.name << ": " << clip.error().text();
    EXPECT_EQ(clip->samples.size(), *c.want) << c.name;
    if (c.opposite) {
      // Exactly zero, not merely small: each pair of samples cancels before any scaling, and equal
      // rates skip the resampler.
      EXPECT_EQ(peak(*clip), 0.0f) << c.name;
    }
  }
}

TEST(Music, PeaksAboveOneAreScaledQuietStaysQuiet) {
  nq::testing::TempDir dir;
  // The 1.25 spike makes the whole clip shrink by 1.25, so the spike lands on 1; the 0.5 one is
  // left as it is. Float WAV is needed to store a value above 1, and the equal rates keep the
  // spike at index 1000.
  for (float p : {0.5f, 1.25f}) {
    auto s = sine(480, 48000, 24000, 0.3f);
    s[1000] = p;
    write_wav(dir / "song.wav", 48000, 1, s, true);
    auto clip = decode_music(dir / "song.wav", 48000);
    ASSERT_TRUE(clip) << clip.error().text();
    EXPECT_EQ(peak(*clip), std::min(p, 1.0f));
    EXPECT_EQ(clip->samples[1000], std::min(p, 1.0f));
  }
  auto s = sine(480, 48000, 24000);
  // A cycle is 100 samples long and first peaks at index 25, so replacing samples 10 and 20 leaves
  // the true peak of 0.5 in place.
  s[10] = NAN;
  s[20] = INFINITY;
  write_wav(dir / "odd.wav", 48000, 1, s, true);
  auto clip = decode_music(dir / "odd.wav", 48000);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->samples[10], 0.0f);
  EXPECT_EQ(clip->samples[20], 0.0f);
  EXPECT_NEAR(peak(*clip), 0.5f, 1e-3) << "a non-finite sample is silence, not the peak";
}

TEST(Music, Refusals) {
  nq::testing::TempDir dir;
  std::ofstream(dir / "words.mp3") << std::string(3000, 'a') << "\nnot music at all\n";
  // 4000 Hz is under the lowest accepted rate and nine channels are one too many. Both files last
  // at least half a second, so they cannot fail as too short instead.
  write_wav(dir / "slow.wav", 4000, 1, sine(440, 4000, 4000));
  write_wav(dir / "wide.wav", 48000, 9, std::vector<float>(9 * 24000, 0.1f));

  auto missing = decode_music(dir / "none.mp3", 48000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ToneFailure::Unreadable);
  EXPECT_EQ(missing.error().text(), "could not read the file: No such file or directory");

  for (const char* name : {"words.mp3", "slow.wav", "wide.wav"}) {
    auto r = decode_music(dir / name, 48000);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ToneFailure::NotSound) << name;
    EXPECT_FALSE(r.error().detail.empty()) << name;
    EXPECT_EQ(r.error().text().rfind("not a sound this app can play: ", 0), 0u) << name;
  }
}

TEST(Music, APlaylistOpensNothingElse) {
  nq::testing::TempDir dir;
  std::filesystem::create_directories(dir / "other");
  std::filesystem::copy_file(kData / "tone.mp3", dir / "other/part.mp3");
  std::ofstream(dir / "list.mp3") << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n"
                                     "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10.0,\n"
                                  << (dir / "other/part.mp3").string()
                                  << "\n#EXTINF:10.0,\nfile:" << (dir / "other/part.mp3").string()
                                  << "\n#EXT-X-ENDLIST\n";
  // The watch starts after the copy above, so only opens made during decoding are counted.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, (dir / "other").c_str(), IN_OPEN | IN_ACCESS), 0);
  auto r = decode_music(dir / "list.mp3", 48000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ToneFailure::NotSound);
  char buf[4096];
  // With a non-blocking descriptor, a read that fails means no event is queued.
  EXPECT_LT(::read(fd, buf, sizeof buf), 0) << "the listed file was opened";
  ::close(fd);
}

TEST(Music, WithoutAnExtensionTheProbeHasNoHint) {
  nq::testing::TempDir dir;
  for (const char* f : {"tone.flac", "tone.ogg"}) {
    // Each copy replaces the last under a name with no extension, leaving only the content to
    // identify the format.
    std::filesystem::copy_file(kData / f, dir / "song",
                               std::filesystem::copy_options::overwrite_existing);
    auto clip = decode_music(dir / "song", 44100);
    ASSERT_TRUE(clip) << f << ": " << clip.error().text();
    EXPECT_NEAR(frequency(*clip), 1000, 30);
  }
}

TEST(Music, Resample) {
  const auto in = sine(1000, 44100, 44100);
  auto same = resample(in, 44100, 44100);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, in);
  auto up = resample(in, 44100, 48000);
  ASSERT_TRUE(up) << up.error().detail;
  ASSERT_EQ(up->size(), 48000u);
  // The first 1000 samples are left out so the resampler's start does not disturb the count.
  EXPECT_NEAR(frequency(Clip{std::vector<float>(up->begin() + 1000, up->end()), 48000, true}), 1000,
              5);
  float tail = 0;
  // The last 100 samples span just over two cycles of 48, so a tail that survived must reach close
  // to the full 0.5.
  for (size_t i = 47900; i < 48000; ++i) tail = std::max(tail, std::fabs((*up)[i]));
  EXPECT_GT(tail, 0.4f) << "the tail is flushed, not silence";
}

}  // namespace
}  // namespace media::tones
