/*
 * Checks the encoder and decoder against each other and against the ffmpeg and ffprobe programs,
 * which must be on the path. Clips are generated by ffmpeg, encoded here and decoded twice, so
 * that both our pictures and the stream itself are tested. Other tests feed the decoder broken,
 * oversize or incomplete streams and expect either an error or an empty list, two outcomes the
 * caller treats differently. The last test swaps the camera backend to steer the capability probe.
 */
#include "media/h264/codec.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/h264/nal.h"
#include "media/mf/synthetic.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace media::h264;
using media::video::I420;
using media::video_policy::Tier;
using Bytes = std::vector<uint8_t>;

// Collects standard output, which may be binary, since the bytes are appended by length. The exit
// status is not looked at, so callers must check the size or content of what comes back.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

Bytes read_file(const std::string& path) {
  // A file that cannot be opened gives an empty vector, which the callers' size checks catch.
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const Bytes& b) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // another program opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Needs b to be at least as long as a. An error of one level in every sample gives about 48 dB;
// identical input would divide by zero, so it counts as 99.
double psnr(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// Pictures of a moving sequence with texture enough to cost bits.
I420 source(uint32_t w, uint32_t h, uint32_t i) { return media::video::test_pattern(w, h, i); }

// Each tier's size and rate at its highest bit rate on FFmpeg's testsrc2: the key-frame rules, the
// profile and frame types ffprobe reads, and our decoder's pictures against FFmpeg's and the
// source.
TEST(Encoder, EachTierKeyFramesProfileAndPictures) {
  for (const Tier& tier : media::video_policy::tiers()) {
    SCOPED_TRACE(tier.name);
    auto enc = Encoder::create(tier.width, tier.height, tier.fps, tier.max_bps);
    ASSERT_TRUE(enc) << enc.error().detail;
    auto dec = Decoder::create();
    ASSERT_TRUE(dec);
    // A requested key frame restarts the interval. At 30 fps the clip has 153 frames and the next
    // key frame after number 7 is due at 157, past its end.
    const uint32_t interval = tier.fps * 5, frames = interval + 3, asked = 7;
    const size_t luma = size_t{tier.width} * tier.height;
    const std::string clip =
        run("ffmpeg -v error -f lavfi -i testsrc2=s=" + std::to_string(tier.width) + "x" +
            std::to_string(tier.height) + ":r=" + std::to_string(tier.fps) + " -frames:v " +
            std::to_string(frames) + " -pix_fmt nv12 -f rawvideo -");
    // Catches a missing or failing ffmpeg before the slicing below could run past the data.
    ASSERT_EQ(clip.size(), luma * 3 / 2 * frames);
    Bytes stream;
    std::vector<I420> ours;
    std::vector<I420> sources;
    for (uint32_t i = 0; i < frames; ++i) {
      // Cuts out one picture; at 3/2 bytes per pixel, picture i starts at luma * 3 / 2 * i.
      const Bytes nv12(clip.begin() + luma * 3 / 2 * i, clip.begin() + luma * 3 / 2 * (i + 1));
      sources.push_back(*I420::from_nv12(tier.width, tier.height, std::span(nv12).first(luma),
                                         tier.width, std::span(nv12).subspan(luma), tier.width));
      auto out = enc->encode(nv12, uint64_t{i} * 1000000 / tier.fps, i == asked);
      ASSERT_TRUE(out) << out.error().detail;
      ASSERT_EQ(out->size(), 1u) << "frame " << i;
      const auto& f = (*out)[0];
      // Lists where a key frame may appear, not where it must: only frame 0 and the requested one
      // are required, and a key frame anywhere else fails.
      const bool want_key = i == 0 || i == asked || i == asked + interval || i == interval;
      if (i == 0 || i == asked) {
        EXPECT_TRUE(f.key) << i;
      }
      if (!want_key) {
        EXPECT_FALSE(f.key) << i;
      }
      if (f.key) {
        const auto units = nal_units(f.data);
        // The SPS, the PPS and at least one more unit for the picture itself.
        ASSERT_GE(units.size(), 3u);
        EXPECT_EQ(nal_type(units[0]), kSps) << i;
        EXPECT_EQ(nal_type(units[1]), kPps) << i;
      }
      EXPECT_LT(f.data.size(), kMaxFrameBytes);
      stream.insert(stream.end(), f.data.begin(), f.data.end());
      auto pics = dec->decode(f.data, i * 1000 / tier.fps);
      ASSERT_TRUE(pics) << pics.error().detail;
      for (auto& p : *pics) ours.push_back(std::move(p));
    }
    // As many pictures as frames, with no flush at the end, shows that the decoder holds none
    // back. It also makes the indexing below valid.
    ASSERT_EQ(ours.size(), frames);
    EXPECT_FALSE(enc->parameter_sets().empty());

    nq::testing::TempDir dir;
    const std::string file = dir / "tier.h264";
    write_file(file, stream);
    const std::string probe =
        run("ffprobe -v error -select_streams v -show_entries "
            "stream=profile,has_b_frames -of default=nw=1 " +
            file);
    EXPECT_NE(probe.find("profile=Constrained Baseline"), std::string::npos) << probe;
    EXPECT_NE(probe.find("has_b_frames=0"), std::string::npos) << probe;
    const std::string types =
        run("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " + file);
    // The output is one type letter per frame, so a single B anywhere would be found.
    EXPECT_EQ(types.find('B'), std::string::npos);

    run("ffmpeg -v error -y -i " + file + " -f rawvideo -pix_fmt yuv420p " +
        (dir / "ff.yuv").string());
    const Bytes theirs = read_file(dir / "ff.yuv");
    const size_t frame = size_t{tier.width} * tier.height * 3 / 2;
    ASSERT_EQ(theirs.size(), frame * frames);
    for (uint32_t i = 0; i < frames; ++i) {
      // H.264 defines decoding to the exact sample, so two correct decoders must agree byte for
      // byte. Only the comparison with the source needs a tolerance.
      ASSERT_TRUE(
          std::equal(ours[i].data().begin(), ours[i].data().end(), theirs.begin() + i * frame))
          << "picture " << i << " differs from FFmpeg's";
      // 32 dB is a mean squared error of about 41, or roughly 6 levels per sample.
      EXPECT_GT(psnr(ours[i].data(), sources[i].data()), 32.0) << "picture " << i;
    }
  }
}

// The noisy clip keeps the encoder rate-bound, so the mean follows the new target.
TEST(Encoder, SetBitrateMovesTheMeanRate) {
  const uint32_t w = 960, h = 720, fps = 30;
  FILE* clip = popen(
      "ffmpeg -v error -f lavfi -i testsrc2=s=960x720:r=30,noise=alls=40:allf=t "
      "-frames:v 120 -pix_fmt nv12 -f rawvideo -",
      "r");
  ASSERT_TRUE(clip);
  auto enc = Encoder::create(w, h, fps, 300000);
  ASSERT_TRUE(enc);
  Bytes nv12(size_t{w} * h * 3 / 2);
  size_t after = 0, biggest = 0;
  for (uint32_t i = 0; i < 120; ++i) {
    // Read from the pipe one picture at a time: each is 1036800 bytes, so the whole clip would
    // take about 124 MB.
    ASSERT_EQ(fread(nv12.data(), 1, nv12.size(), clip), nv12.size());
    if (i == 60) enc->set_bitrate(1500000);
    auto out = enc->encode(nv12, uint64_t{i} * 1000000 / fps, false);
    ASSERT_TRUE(out);
    for (const auto& f : *out) {
      biggest = std::max(biggest, f.data.size());
      // Only frames encoded after the change count, so the low-rate first half does not pull the
      // mean down.
      if (i >= 60) after += f.data.size();
    }
  }
  pclose(clip);
  // Frames 60 to 119 at 30 fps last two seconds. The target of 1.5 Mbit/s is thus 375000 bytes,
  // and the tolerance is 20% either way.
  const double bps = after * 8.0 / 2.0;
  EXPECT_NEAR(bps, 1500000, 300000);
  EXPECT_LT(biggest, kMaxFrameBytes);
}

TEST(Encoder, RefusesAFrameOfTheWrongSize) {
  auto enc = Encoder::create(320, 240, 15, 200000);
  ASSERT_TRUE(enc);
  // 320 × 240 needs 115200 bytes, so 100 are refused before x264 is called.
  EXPECT_FALSE(enc->encode(Bytes(100), 0, false));
  EXPECT_FALSE(Encoder::create(321, 240, 15, 200000));
}

// A short stream from our encoder: key frame, then P frames.
std::vector<EncodedFrame> short_stream(uint32_t frames, uint32_t key_at = UINT32_MAX) {
  auto enc = Encoder::create(320, 240, 15, 250000);
  std::vector<EncodedFrame> out;
  for (uint32_t i = 0; i < frames; ++i) {
    auto got = enc->encode(source(320, 240, i).to_nv12(), i * 66666, i == key_at);
    for (auto& f : *got) out.push_back(std::move(f));
  }
  return out;
}

TEST(Decoder, WaitsForAKeyFrameWithItsParameterSets) {
  const auto s = short_stream(6, 3);
  // The cases below rest on this layout: key frames at 0 and 3, P frames between them. Frame 0 is
  // never given to the decoder, as if the call had been joined late.
  ASSERT_TRUE(s[0].key && s[3].key && !s[1].key);
  auto dec = Decoder::create();
  // P frames before any IDR, and an IDR stripped of its SPS and PPS: no picture yet.
  for (int i : {1, 2}) {
    auto pics = dec->decode(s[i].data, i);
    ASSERT_TRUE(pics) << pics.error().detail;
    EXPECT_TRUE(pics->empty());
  }
  const auto units = nal_units(s[3].data);
  Bytes stripped;
  for (auto u : units)
    if (nal_type(u) != kSps && nal_type(u) != kPps) {
      // The unit spans come without start codes, so each one needs its own again to form an Annex
      // B stream.
      stripped.insert(stripped.end(), {0, 0, 0, 1});
      stripped.insert(stripped.end(), u.begin(), u.end());
    }
  auto pics = dec->decode(stripped, 3);
  ASSERT_TRUE(pics) << pics.error().detail;
  EXPECT_TRUE(pics->empty());
  // The next IDR with its sets starts the pictures.
  for (int i : {3, 4, 5}) {
    pics = dec->decode(s[i].data, i);
    ASSERT_TRUE(pics) << pics.error().detail;
    ASSERT_EQ(pics->size(), 1u) << i;
    EXPECT_EQ((*pics)[0].width(), 320);
    EXPECT_EQ((*pics)[0].height(), 240);
  }
}

TEST(Decoder, RefusesOversizeFramesAndRecoversWhenRebuilt) {
  auto dec = Decoder::create();
  // One byte over the limit; the size test refuses it before libavcodec sees anything.
  EXPECT_FALSE(dec->decode(Bytes(kMaxFrameBytes + 1, 0), 0));
  const auto s = short_stream(4, 2);
  // Garbage after a key frame's sets breaks the decoder; a new one starts at the next IDR.
  Bytes broken = parameter_sets(s[0].data);
  // A start code and the header of an IDR slice (type 5 in the low five bits). With the sets in
  // front, the decoder takes this for a key frame and passes it on instead of waiting.
  broken.insert(broken.end(), {0, 0, 0, 1, 0x65});
  for (int i = 0; i < 64; ++i) broken.push_back(uint8_t(i * 37 + 11));
  EXPECT_FALSE(dec->decode(broken, 0));
  dec = Decoder::create();
  // The new decoder has seen no sets, so a P frame gives an empty list rather than an error.
  EXPECT_TRUE(dec->decode(s[1].data, 1)->empty());
  EXPECT_EQ(dec->decode(s[2].data, 2)->size(), 1u);
  EXPECT_EQ(dec->decode(s[3].data, 3)->size(), 1u);
}

// A High 4:4:4 stream decodes, but its pictures are not the 4:2:0 a frame holds.
TEST(Decoder, DropsPicturesThatAreNot420) {
  const std::string cmd =
      "ffmpeg -v error -f lavfi -i testsrc2=s=64x48:r=15 -frames:v 1 "
      "-c:v libx264 -pix_fmt yuv444p -f h264 -";
  std::string s = run(cmd);
  const Bytes stream(s.begin(), s.end());
  ASSERT_TRUE(is_keyframe(stream));
  auto dec = Decoder::create();
  auto pics = dec->decode(stream, 0);
  // Success with no picture: the format check drops it, and the owner is not made to rebuild.
  ASSERT_TRUE(pics) << pics.error().detail;
  EXPECT_TRUE(pics->empty());
}

// The second field of statm counts resident pages; with 4096-byte pages each one is 4 KiB.
long rss_kb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peer's SPS chooses the picture size: 8192 × 8192 is over the cap and fails before
// the decoder allocates the picture (96 MiB). Measured in a child, whose peak starts fresh.
TEST(Decoder, PictureOverTheCapFailsWithoutALargeAllocation) {
  const Bytes big =
      read_file(std::string(NQ_SOURCE_DIR) + "/media/h264/testdata/sps_8192x8192.h264");
  ASSERT_FALSE(big.empty());
  ASSERT_LE(big.size(), kMaxFrameBytes);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The codec's libraries load with the first decoder; only the decode is measured.
    auto dec = Decoder::create();
    // Taken after the decoder exists, so the cost of loading and building it stays out of the
    // difference.
    const long before = rss_kb();
    const bool failed = dec && !dec->decode(big, 0);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // On Linux ru_maxrss is a peak in KiB, so memory freed again before this point still counts.
    const long grew[2] = {failed ? 1 : 0, u.ru_maxrss - before};
    (void)!write(fds[1], grew, sizeof grew);
    // Leaves without running exit handlers or flushing buffers copied from the parent, which would
    // otherwise print or clean up twice.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes the read below end at once
  // instead of waiting forever.
  close(fds[1]);
  long grew[2] = {0, 0};
  ASSERT_EQ(read(fds[0], grew, sizeof grew), ssize_t(sizeof grew));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(grew[0], 1) << "decoding 8192 x 8192 did not fail";
  // The limit is 32 MiB, a third of what the picture alone would take, which leaves room for small
  // allocations.
  EXPECT_LT(grew[1], 32 * 1024) << "peak grew by " << grew[1] << " KiB";
}

TEST(Capable, NeedsACamera) {
  // A backend without devices: the probe must say no although both codecs can be built.
  media::mf::install_backend(
      std::make_shared<media::mf::SyntheticBackend>(std::vector<media::mf::SyntheticDevice>{}));
  EXPECT_FALSE(capable());
  // Now the camera test passes, so the answer depends on the encoder and the decoder being built.
  media::mf::install_backend(
      std::make_shared<media::mf::SyntheticBackend>(std::vector<media::mf::SyntheticDevice>{
          {.name = "Desk camera", .modes = {{media::mf::kNv12, 640, 480, 30}}}}));
  EXPECT_TRUE(capable());
  EXPECT_EQ(media::mf::cameras(), std::vector<std::string>{"Desk camera"});
  media::mf::install_backend(nullptr);
}

}  // namespace
