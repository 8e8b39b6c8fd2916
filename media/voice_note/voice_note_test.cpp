// Voice notes written with FFmpeg's encoder and muxer, checked with ffprobe as the oracle and
// read back through the whitelisted reader.
#include "media/voice_note/voice_note.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace media::voice_note {
namespace {

// Loads headerless 16-bit samples; an odd last byte is dropped by the division. A file that can't
// be opened gives an empty vector, which the callers' resize turns into zeros, and SpeechComesBack
// then fails because silence leaves its best match at 0.
std::vector<int16_t> speech() {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/media/audio/testdata/near.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// ffprobe's view of the file's first stream and its duration.
nlohmann::json probe(const std::filesystem::path& file) {
  const std::string cmd = "ffprobe -v error -show_streams -show_format -of json '" +
                          file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads until the pipe is drained, since one read may return only part of the JSON.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return nlohmann::json::parse(out);
}

TEST(VoiceNote, ChunksOf1024WithTheirTimes) {
  struct Case {
    size_t samples;
    std::vector<Chunk> chunks;
  };
  // A full chunk lasts 1024 * 625 = 640'000 units, so with 1025 samples the last one starts at
  // 640'000 and lasts 625. An exact multiple such as 2048 must not add an empty third chunk.
  const Case cases[] = {
      {0, {}},
      {1, {{0, 625, 0, 1}}},
      {1024, {{0, 640'000, 0, 1024}}},
      {1025, {{0, 640'000, 0, 1024}, {640'000, 625, 1024, 1}}},
      {2048, {{0, 640'000, 0, 1024}, {640'000, 640'000, 1024, 1024}}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunks(c.samples), c.chunks) << c.samples;
}

TEST(VoiceNote, OneSecondIsAnAacLcMonoFileOfOneSecond) {
  nq::testing::TempDir dir;
  const auto file = dir.path() / "note.m4a";
  auto s = speech();
  // 16'000 samples are exactly one second at kRate; resize cuts a longer recording and pads a
  // shorter one with zeros.
  s.resize(16'000);
  ASSERT_TRUE(encode(s, file).has_value());
  const auto j = probe(file);
  ASSERT_EQ(j["streams"].size(), 1u);
  const auto& st = j["streams"][0];
  EXPECT_EQ(st["codec_name"], "aac");
  EXPECT_EQ(st["profile"], "LC");
  EXPECT_EQ(st["sample_rate"], "16000");
  EXPECT_EQ(st["channels"], 1);
  // The tolerance of 10 ms is 160 samples, well below the 64 ms of one encoder frame, so a
  // duration that counted a whole frame of padding would fail.
  EXPECT_NEAR(std::stod(j["format"]["duration"].get<std::string>()), 1.0, 0.01);
  // ffprobe names this container family with a comma-separated list, so the test looks for one
  // entry in it.
  EXPECT_NE(j["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
}

// Three seconds come back as three seconds of the same speech: the waveform matches at the
// best small lag.
TEST(VoiceNote, SpeechComesBack) {
  nq::testing::TempDir dir;
  const auto file = dir.path() / "note.m4a";
  auto s = speech();
  s.resize(48'000);
  ASSERT_TRUE(encode(s, file).has_value());
  EXPECT_NEAR(std::stod(probe(file)["format"]["duration"].get<std::string>()), 3.0, 0.01);
  // About 24 kbit/s (3000 bytes a second), far from the encoder's own 128 kbit/s; a short
  // note runs above the average while the rate control settles.
  const auto size = std::filesystem::file_size(file);
  std::fprintf(stderr, "3 s of speech: %ju bytes\n", uintmax_t(size));
  // The limit is 18'000 bytes, twice the average for three seconds; 128 kbit/s would give about
  // 48'000.
  EXPECT_LT(size, 3u * 3000 * 2);
  auto got = decode(file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->channels, 1);
  EXPECT_EQ(got->rate, 16'000);
  ASSERT_NEAR(double(got->samples.size()), 48'000.0, 1024.0);
  double best = 0;
  // Normalised correlation, so a change in loudness doesn't matter. The lags reach a little past
  // one 1024-sample frame, enough to absorb a shift of that size.
  for (int lag = -1100; lag <= 1100; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 2000; i + 2000 < s.size(); ++i) {
      const auto j = ptrdiff_t(i) + lag;
      // With 48'000 samples in, i ends at 45'999 and j at 47'099, while the decoded note may be as
      // short as 46'976, so the upper bound is needed.
      if (j < 0 || size_t(j) >= got->samples.size()) continue;
      const double x = s[i], y = got->samples[size_t(j)];
      xy += x * y, xx += x * x, yy += y * y;
    }
    // An overlap that is all zeros on either side would divide by zero.
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GT(best, 0.8);
}

TEST(VoiceNote, Failures) {
  nq::testing::TempDir dir;
  const std::vector<int16_t> none, some(2000, 100);

  const auto empty = dir.path() / "empty.m4a";
  auto e = encode(none, empty);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, Failure::NothingRecorded);
  EXPECT_EQ(e.error().text(), "nothing was recorded");
  EXPECT_FALSE(std::filesystem::exists(empty));

  // The samples pass the empty check, so the failure comes from the missing parent directories,
  // which encode doesn't create.
  auto m = encode(some, dir.path() / "no" / "such" / "note.m4a");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, Failure::EncodingFailed);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(m.error().text().rfind("the AAC encoder failed: ", 0), 0u) << m.error().text();
  EXPECT_GT(m.error().detail.size(), 0u);

  const auto text = dir.path() / "note.m4a";
  std::ofstream(text) << "this is not a voice note, only a few words of text\n";
  auto t = decode(text);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, Failure::NotPlayable);
  EXPECT_EQ(t.error().text().rfind("not a playable voice note: ", 0), 0u);

  // 151 s of eight channels: more samples than any voice note holds.
  auto long_note = decode(std::filesystem::path(NQ_SOURCE_DIR) /
                          "media/voice_note/testdata/eight_channels_151s.m4a");
  // kMaxDecoded is 57'600'000 values counted over all channels; at 48 kHz, eight channels reach
  // that after 150 s.
  ASSERT_FALSE(long_note.has_value());
  EXPECT_EQ(long_note.error().kind, Failure::NotPlayable);
  EXPECT_EQ(long_note.error().text(), "not a playable voice note: longer than a voice note");

  // A file that can't be opened is Io with the system's own text, not NotPlayable.
  auto missing = decode(dir.path() / "gone.m4a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Failure::Io);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace media::voice_note
