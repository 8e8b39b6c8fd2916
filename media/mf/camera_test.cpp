/*
 * Drives the camera door end to end without hardware: a test scripts devices, installs them as the
 * back end, opens a Camera and compares its reads, errors and controls with worked-out values. The
 * back end's record of calls shows what reached the device, such as the chosen mode or a clamped
 * focus value. Two plain helpers, the mode list and the NV12 crop, are also tested directly. The
 * installed back end and the settings' camera choice are shared by the whole process, so a test
 * that changes them puts them back before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/devices/devices.h"
#include "media/mf/mf.h"
#include "media/mf/seam.h"
#include "media/mf/synthetic.h"
#include "media/video/i420.h"

namespace {

using namespace media::mf;
using media::video_policy::Tier;
using Bytes = std::vector<uint8_t>;

const Tier& medium() { return media::video_policy::medium(); }

// Installs a synthetic camera set for one test and takes it away again.
struct Installed {
  explicit Installed(std::vector<SyntheticDevice> devices)
      : backend(std::make_shared<SyntheticBackend>(std::move(devices))) {
    install_backend(backend);
  }
  // Brings back V4L2, not whatever was installed before, so two of these must not overlap in one
  // test. Where a test needs two sets, the first sits in its own block.
  ~Installed() { install_backend(nullptr); }
  std::shared_ptr<SyntheticBackend> backend;
};

SyntheticDevice device(std::string name, std::vector<NativeMode> modes = {{kNv12, 640, 480, 30}}) {
  return {.name = std::move(name), .modes = std::move(modes)};
}

// Matches the whole recorded text, so the caller spells out format, sizes and rate exactly.
bool recorded(const Installed& i, const std::string& call) {
  const auto calls = i.backend->calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The centred cut of a tight NV12 picture, done the slow way.
Bytes cut(const Bytes& nv12, uint32_t w, uint32_t h, uint32_t cw, uint32_t ch, uint32_t x0,
          uint32_t y0) {
  // Builds the expected picture row by row from tight input, apart from the code under test.
  // Offsets must be even, or the chroma would start inside a U,V pair.
  Bytes out;
  for (uint32_t r = 0; r < ch; ++r)
    out.insert(out.end(), nv12.begin() + (y0 + r) * w + x0, nv12.begin() + (y0 + r) * w + x0 + cw);
  // Chroma has half the rows but as many bytes per row as luma, since one U,V pair spans two
  // pixels. So x0 and cw apply unchanged while y0 is halved: for 480x640 cut at y0 140, chroma
  // starts at 307200 + 70 * 480 = 340800.
  for (uint32_t r = 0; r < ch / 2; ++r) {
    const size_t at = size_t{w} * h + (y0 / 2 + r) * w + x0;
    out.insert(out.end(), nv12.begin() + at, nv12.begin() + at + cw);
  }
  return out;
}

TEST(Failed, CodeInLowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(failed("no camera", kNotFound), "no camera (0xc00d36d5)");
  EXPECT_EQ(failed("no camera mode", kInvalidMediaType), "no camera mode (0xc00d36b4)");
  EXPECT_EQ(failed("x", 0), "x (0x0)");
  // A negative code is cut to its low 32 bits; printed from the 64-bit value it would show eight
  // more f digits.
  EXPECT_EQ(failed("x", -22), "x (0xffffffea)");
  EXPECT_EQ(system_error(16).detail, "Device or resource busy (0x10)");
}

// Trace: NV12 640x480@30 takes the first slot from YUYV, and the later MJPEG of that size and rate
// is dropped. YUYV 1280x720@30 takes the second slot from MJPEG. The 15 fps mode differs in rate
// and gets its own entry; the one of height 0 is ignored.
TEST(Modes, SameSizeAndRateKeepsThePreferredFormatInPlace) {
  std::vector<NativeMode> modes;
  for (const NativeMode& m : std::vector<NativeMode>{{kYuyv, 640, 480, 30},
                                                     {kMjpeg, 1280, 720, 30},
                                                     {kNv12, 640, 480, 30},
                                                     {kMjpeg, 640, 480, 30},
                                                     {kYuyv, 640, 480, 15},
                                                     {kNv12, 320, 0, 30},
                                                     {kYuyv, 1280, 720, 30}})
    add_mode(modes, m);
  EXPECT_EQ(modes, (std::vector<NativeMode>{
                       {kNv12, 640, 480, 30}, {kYuyv, 1280, 720, 30}, {kYuyv, 640, 480, 15}}));
  EXPECT_EQ(preference(kNv12), 0);
  EXPECT_EQ(preference(kYuyv), 1);
  EXPECT_EQ(preference(kMjpeg), 2);
}

TEST(Camera, OpensTheWantedNameElseTheFirst) {
  Installed cams({device("Front"), device("Back")});
  EXPECT_EQ(cameras(), (std::vector<std::string>{"Front", "Back"}));
  EXPECT_TRUE(camera_present());
  struct Case {
    std::optional<std::string> wanted;
    std::string opened;
  };
  // Names compare by case, so "back" falls to the first device. Each camera is dropped at the end
  // of its turn; otherwise the third case would find "Front" still held.
  for (const Case& c : {Case{"Back", "Back"}, Case{"back", "Front"}, Case{std::nullopt, "Front"}}) {
    auto cam = Camera::open_named(medium(), c.wanted);
    ASSERT_TRUE(cam) << cam.error().detail;
    EXPECT_EQ(cam->name(), c.opened);
  }
  // `open` takes the settings' choice.
  media::devices::choose(std::nullopt, std::nullopt, "Back");
  EXPECT_EQ(Camera::open(medium())->name(), "Back");
  // The choice outlives this test, so it is cleared for those that follow.
  media::devices::choose(std::nullopt, std::nullopt, std::nullopt);
}

TEST(Camera, NoDeviceNoModeAndAHeldDevice) {
  {
    Installed none({});
    EXPECT_TRUE(cameras().empty());
    EXPECT_FALSE(camera_present());
    auto cam = Camera::open_named(medium(), std::nullopt);
    ASSERT_FALSE(cam);
    EXPECT_EQ(cam.error().kind, Failure::NoCamera);
    EXPECT_EQ(cam.error().detail, "no camera (0xc00d36d5)");
  }
  // Neither mode of "Zero" has both a width and a height, so the device opens but offers nothing
  // to start.
  Installed cams({device("Zero", {{kNv12, 640, 0, 30}, {kYuyv, 0, 480, 30}}), device("Ok")});
  auto cam = Camera::open_named(medium(), "Zero");
  ASSERT_FALSE(cam);
  EXPECT_EQ(cam.error().detail, "no camera mode (0xc00d36b4)");
  {
    // While `first` lives the device is held, and the second open fails with errno 16, EBUSY. The
    // block ends before the last check so that the same device can be opened again.
    auto first = Camera::open_named(medium(), "Ok");
    ASSERT_TRUE(first);
    auto second = Camera::open_named(medium(), "Ok");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Failure::System);
    EXPECT_EQ(second.error().detail, "Device or resource busy (0x10)");
  }
  EXPECT_TRUE(Camera::open_named(medium(), "Ok")) << "dropping the camera lets the device go";
}

// At 5 fps all three modes are too slow for the plan, so area decides: 800x600 beats 640x360 and
// 320x240, although MJPEG is the least preferred format.
TEST(Camera, ModesThePlanRejectsStillOpenTheLargest) {
  Installed cams(
      {device("Slow", {{kYuyv, 320, 240, 5}, {kMjpeg, 800, 600, 5}, {kNv12, 640, 360, 5}})});
  auto cam = Camera::open_named(medium(), std::nullopt);
  ASSERT_TRUE(cam) << cam.error().detail;
  EXPECT_TRUE(recorded(cams, "start MJPG 800x600@5 -> 640x480"));
  EXPECT_EQ(cam->crop_width(), 640u);
  EXPECT_EQ(cam->crop_height(), 480u);
}

// A device that delivers another size than the plan asked: the cut follows what arrives.
TEST(Camera, CropFollowsTheDeliveredSize) {
  struct Case {
    Size delivered;
    uint32_t crop_w, crop_h, x0, y0;
  };
  // A picture wider than 4:3 loses its sides: 720 * 4 / 3 = 960, and (1280 - 960) / 2 = 160. A
  // taller one loses top and bottom: 480 * 3 / 4 = 360, and (640 - 360) / 2 = 140. One already 4:3
  // stays whole.
  for (const Case& c : {Case{{1280, 720}, 960, 720, 160, 0}, Case{{480, 640}, 480, 360, 0, 140},
                        Case{{640, 480}, 640, 480, 0, 0}}) {
    SyntheticDevice d = device("Cam");
    d.delivers = c.delivered;
    // Padding makes the 1280 wide rows 1312 bytes apart, so a crop that took the width for the
    // stride would shear the picture.
    d.row_padding = 32;
    Installed cams({d});
    auto cam = Camera::open_named(medium(), std::nullopt);
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->width(), c.delivered.width);
    EXPECT_EQ(cam->height(), c.delivered.height);
    ASSERT_EQ(cam->crop_width(), c.crop_w);
    ASSERT_EQ(cam->crop_height(), c.crop_h);
    auto frame = cam->read();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->width, c.crop_w);
    EXPECT_EQ((*frame)->height, c.crop_h);
    // Pattern number 0 is what the source draws for its first read, so the two can be compared
    // byte for byte.
    const Bytes whole =
        media::video::test_pattern(c.delivered.width, c.delivered.height, 0).to_nv12();
    EXPECT_EQ((*frame)->data,
              cut(whole, c.delivered.width, c.delivered.height, c.crop_w, c.crop_h, c.x0, c.y0));
    // 10000000 / 24 is 416666.67, cut to a whole number of 100-nanosecond units.
    EXPECT_EQ((*cam->read())->time, 416666) << "the second frame at the tier's 24 fps";
  }
}

TEST(Crop, StrideFollowsTheLengthAndShortBuffersGiveNothing) {
  const Bytes tight = media::video::test_pattern(640, 480, 2).to_nv12();
  ASSERT_EQ(tight.size(), 460800u);
  EXPECT_EQ(crop_nv12(tight, 640, 480, 640, 480), tight);
  // One byte under 640 * 480 * 3 / 2 = 460800 is already too short.
  EXPECT_FALSE(crop_nv12(std::span(tight).first(460799), 640, 480, 640, 480));
  EXPECT_FALSE(crop_nv12(tight, 640, 0, 0, 0));
  // A cut wider than the picture is refused, since its rows would run into their neighbours.
  EXPECT_FALSE(crop_nv12(tight, 640, 480, 642, 480));
  // A short frame from the device reads as "no frame this time".
  SyntheticDevice d = device("Short");
  d.clip = {Bytes(1000, 16)};
  Installed cams({d});
  auto cam = Camera::open_named(medium(), std::nullopt);
  auto frame = cam->read();
  // The read itself succeeds and holds no frame, so a caller can tell a bad frame from a stopped
  // camera and go on reading.
  ASSERT_TRUE(frame);
  EXPECT_FALSE(*frame);
}

Bytes committed_clip(const std::string& name) {
  std::ifstream f(std::string(NQ_SOURCE_DIR) + "/media/mf/testdata/" + name, std::ios::binary);
  // A file that can't be opened marks the test failed and yields no bytes; the caller's size check
  // then stops it before the clip is split.
  EXPECT_TRUE(f) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(Camera, PlaysACommittedClipInTurn) {
  const Bytes clip = committed_clip("testsrc2_320x240x2.nv12");
  const size_t frame = 320 * 240 * 3 / 2;
  ASSERT_EQ(clip.size(), 2 * frame);
  SyntheticDevice d = device("Clip", {{kNv12, 320, 240, 15}});
  d.clip = {Bytes(clip.begin(), clip.begin() + frame), Bytes(clip.begin() + frame, clip.end())};
  Installed cams({d});
  auto cam = Camera::open_named(media::video_policy::low(), std::nullopt);
  ASSERT_TRUE(cam);
  // The third read wraps round to the first picture. The bytes match uncut because 320x240 is
  // already 4:3.
  for (int i : {0, 1, 0}) {
    auto f = cam->read();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->data, d.clip[i]) << i;
  }
}

// A paced test camera hands frames at the started rate, as a device does: a reader that
// loops on it cannot flood what it feeds.
TEST(Camera, APacedDeviceDeliversAtItsRate) {
  SyntheticDevice d = device("Paced");
  d.paced = true;
  Installed cams({d});
  auto cam = Camera::open_named(medium(), std::nullopt);
  ASSERT_TRUE(cam);
  const auto start = std::chrono::steady_clock::now();
  // The reads are due at 0, 41.7, 83.3 and 125 ms on the source's clock. That clock started inside
  // the open, slightly before `start`, so the bound sits a little under 125.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(cam->read());
  // Frames 0..3 at 24 fps: the last is due 125 ms after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(124));
}

TEST(Camera, StopsWithItsText) {
  SyntheticDevice d = device("Once");
  // The first read passes with no frames counted yet; the second finds one counted and stops.
  d.stops_after = 1;
  Installed cams({d});
  auto cam = Camera::open_named(medium(), std::nullopt);
  EXPECT_TRUE(cam->read());
  auto gone = cam->read();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Failure::Stopped);
  EXPECT_EQ(gone.error().detail, "the camera stopped");
}

TEST(Camera, LensControlsClampAndNeedARange) {
  SyntheticDevice d = device("Lens");
  // With min equal to max there is nothing to adjust, so even setting the one valid value, 100, is
  // refused.
  d.controls[LensControl::Zoom] = {100, 100, 0, 100, false};  // one value only: no range
  d.controls[LensControl::Focus] = {0, 250, 0, 30, true};
  Installed cams({d});
  auto cam = Camera::open_named(medium(), std::nullopt);
  ASSERT_TRUE(cam);
  EXPECT_FALSE(cam->range(LensControl::Zoom));
  EXPECT_FALSE(cam->set(LensControl::Zoom, 100));
  EXPECT_FALSE(cam->automatic(LensControl::Zoom));
  // The device reported step 0, which the door turns into 1.
  EXPECT_EQ(cam->range(LensControl::Focus), (ControlRange{0, 250, 1, 30, true}));
  EXPECT_TRUE(cam->set(LensControl::Focus, 999));
  EXPECT_TRUE(cam->set(LensControl::Focus, -5));
  EXPECT_TRUE(cam->automatic(LensControl::Focus));
  const auto calls = cams.backend->calls();
  std::vector<std::string> lens;
  // Leaves out the open and start records. That no zoom entry remains shows the refused calls
  // never reached the device.
  for (const auto& c : calls)
    if (c.starts_with("set") || c.starts_with("auto")) lens.push_back(c);
  EXPECT_EQ(lens, (std::vector<std::string>{"set focus 250", "set focus 0", "auto focus"}));
}

}  // namespace
