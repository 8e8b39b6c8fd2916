// The V4L2 back end against a scripted ioctl table: a UVC-like camera (YUYV 640 × 480 and
// MJPEG 1280 × 720 at 30, NV12 stepwise), its metadata node, controls with ranges and
// DQBUF handing out the committed frames.
#include "media/mf/v4l2.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "media/mf/mf.h"

namespace {

using namespace media::mf;
using Bytes = std::vector<uint8_t>;

// A missing file fails the test by name but does not end it; the caller then gets empty bytes.
Bytes testdata(const std::string& name) {
  std::ifstream f(std::string(NQ_SOURCE_DIR) + "/media/mf/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// One pixel format the fake driver offers. When `stepwise` is set, the size enumeration answers
// with that range and ignores `sizes`.
struct Format {
  uint32_t fourcc;
  std::vector<Size> sizes;  // discrete, unless stepwise is set
  std::optional<v4l2_frmsize_stepwise> stepwise;
  uint32_t fps = 30;
};

struct Control {
  int32_t min, max, step, def;
};

// Plays the driver in memory. Tests change the public fields, even while a camera is open, and the
// next call sees the change. The private state follows the real order of calls: S_FMT fixes the
// image size, REQBUFS allocates by it, QBUF and DQBUF pass buffer indexes through a queue.
class ScriptedFiles : public DeviceFiles {
 public:
  std::vector<Format> formats = {{kYuyv, {{640, 480}}},
                                 {kMjpeg, {{1280, 720}}},
                                 {kNv12, {}, v4l2_frmsize_stepwise{320, 1280, 16, 240, 720, 8}}};
  std::map<uint32_t, Control> controls = {{V4L2_CID_ZOOM_ABSOLUTE, {100, 500, 10, 100}},
                                          {V4L2_CID_FOCUS_ABSOLUTE, {0, 250, 5, 30}},
                                          {V4L2_CID_FOCUS_AUTO, {0, 1, 1, 1}},
                                          {V4L2_CID_AUTO_FOCUS_START, {0, 0, 0, 0}}};
  std::optional<Size> driver_size;  // the size S_FMT settles on instead of the asked one
  // Must hold at least one frame before the first DQBUF, which picks by remainder and starts over
  // after the last one.
  std::vector<Bytes> frames;        // DQBUF fills the buffer with these, in turn
  // Replaces just the byte count DQBUF reports; the copied data stays the same. This is how a test
  // makes a short frame.
  std::optional<uint32_t> bytes_used;
  bool gone = false;
  std::vector<std::string> log;  // S_FMT and S_CTRL calls
  // `streaming_fd` is the descriptor that holds the buffers, or −1. While it is set, S_FMT and
  // REQBUFS from another descriptor answer EBUSY, and closing the holder releases it.
  int opened = 0, closed = 0, streaming_fd = -1;

  std::vector<std::string> nodes() override {
    return {"/dev/video0", "/dev/video1", "/dev/video2"};
  }
  // The third node refuses to open and is not counted, so `opened` and `closed` match when every
  // successful open is closed.
  int open(const std::string& path) override {
    if (path == "/dev/video2") return -EACCES;
    ++opened;
    fds_[next_fd_] = path;
    return next_fd_++;
  }
  void close(int fd) override {
    ++closed;
    fds_.erase(fd);
    if (fd == streaming_fd) streaming_fd = -1;
  }
  void* map(int, size_t length, int64_t offset) override {
    // QUERYBUF hands out the buffer's index as its offset, so here the offset selects the buffer.
    // A length other than the one reported fails like a bad mapping.
    if (size_t(offset) >= buffers_.size() || buffers_[offset].size() != length) return nullptr;
    return buffers_[offset].data();
  }
  // The memory belongs to `buffers_`, so unmapping is merely counted.
  void unmap(void*, size_t) override { ++unmapped; }
  int wait(int, int) override { return gone ? -ENODEV : 1; }
  int unmapped = 0;

  int ioctl(int fd, unsigned long req, void* arg) override {
    const bool meta = fds_[fd] == "/dev/video1";
    switch (req) {
      case VIDIOC_QUERYCAP: {
        auto& c = *static_cast<v4l2_capability*>(arg);
        std::snprintf(reinterpret_cast<char*>(c.card), sizeof c.card, "%s",
                      meta ? "USB Camera: meta" : "USB Camera");
        // Both nodes claim video capture for the device as a whole; only `device_caps` tells the
        // camera from its metadata node. A back end that read `capabilities` alone would list
        // both.
        c.capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE |
                         V4L2_CAP_STREAMING;
        c.device_caps =
            (meta ? V4L2_CAP_META_CAPTURE : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto& f = *static_cast<v4l2_fmtdesc*>(arg);
        if (f.index >= formats.size()) return -EINVAL;
        f.pixelformat = formats[f.index].fourcc;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto& s = *static_cast<v4l2_frmsizeenum*>(arg);
        const Format* f = find(s.pixel_format);
        if (!f) return -EINVAL;
        if (f->stepwise) {
          // A stepwise range is a single entry, so any index after 0 ends the list.
          if (s.index) return -EINVAL;
          s.type = V4L2_FRMSIZE_TYPE_STEPWISE;
          s.stepwise = *f->stepwise;
          return 0;
        }
        if (s.index >= f->sizes.size()) return -EINVAL;
        s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s.discrete = {f->sizes[s.index].width, f->sizes[s.index].height};
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto& i = *static_cast<v4l2_frmivalenum*>(arg);
        const Format* f = find(i.pixel_format);
        if (!f || i.index > 1) return -EINVAL;
        i.type = V4L2_FRMIVAL_TYPE_DISCRETE;
        // Each size has two rates, the format's own and 15, so the mode choice has a slower one to
        // pass over.
        i.discrete = {1, i.index == 0 ? f->fps : 15};
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto& p = static_cast<v4l2_format*>(arg)->fmt.pix;
        if (streaming_fd >= 0 && streaming_fd != fd) return -EBUSY;
        // Logged before `driver_size` takes effect, so the log shows the size that was asked for.
        // The four bytes of the pixel format read as text, such as YUYV.
        log.push_back("S_FMT " + std::string(reinterpret_cast<char*>(&p.pixelformat), 4) + " " +
                      std::to_string(p.width) + "x" + std::to_string(p.height));
        if (driver_size) p.width = driver_size->width, p.height = driver_size->height;
        format_ = p.pixelformat;
        size_ = {p.width, p.height};
        // Compressed MJPEG has no fixed row length and reports 0.
        p.bytesperline = format_ == kYuyv ? p.width * 2 : format_ == kNv12 ? p.width : 0;
        p.sizeimage = format_ == kYuyv   ? p.width * p.height * 2
                      : format_ == kNv12 ? p.width * p.height * 3 / 2
                                         : 2 * 1024 * 1024;
        return 0;
      }
      case VIDIOC_S_PARM:
        return 0;
      case VIDIOC_REQBUFS: {
        auto& r = *static_cast<v4l2_requestbuffers*>(arg);
        if (streaming_fd >= 0 && streaming_fd != fd) return -EBUSY;
        // Freeing the buffers leaves `streaming_fd` set; the descriptor gives the camera up when
        // it is closed.
        if (r.count == 0) {
          buffers_.clear();
          return 0;
        }
        const size_t image = format_ == kYuyv   ? size_t{size_.width} * size_.height * 2
                             : format_ == kNv12 ? size_t{size_.width} * size_.height * 3 / 2
                                                : 2 * 1024 * 1024;
        // Grants three buffers whatever was asked, so the code under test has to follow the
        // returned count and not its own `kBuffers`.
        r.count = 3;
        buffers_.assign(3, Bytes(image));
        streaming_fd = fd;
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto& b = *static_cast<v4l2_buffer*>(arg);
        if (b.index >= buffers_.size()) return -EINVAL;
        b.length = uint32_t(buffers_[b.index].size());
        b.m.offset = b.index;
        return 0;
      }
      case VIDIOC_QBUF:
        queued_.push_back(static_cast<v4l2_buffer*>(arg)->index);
        return 0;
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF:
        log.push_back(req == VIDIOC_STREAMON ? "STREAMON" : "STREAMOFF");
        return 0;
      case VIDIOC_DQBUF: {
        // With no buffer queued there is nothing to fill. A back end that failed to queue its
        // buffers again would end up here after three frames.
        if (queued_.empty()) return -EAGAIN;
        auto& b = *static_cast<v4l2_buffer*>(arg);
        b.index = queued_.front();
        queued_.erase(queued_.begin());
        const Bytes& f = frames[served_++ % frames.size()];
        auto& into = buffers_[b.index];
        // The copy is cut to the buffer's size, so a frame larger than the agreed format cannot
        // write past it.
        std::memcpy(into.data(), f.data(), std::min(f.size(), into.size()));
        b.bytesused = bytes_used.value_or(uint32_t(std::min(f.size(), into.size())));
        b.timestamp = {12, 500000};
        return 0;
      }
      case VIDIOC_QUERYCTRL: {
        auto& q = *static_cast<v4l2_queryctrl*>(arg);
        const auto it = controls.find(q.id);
        if (it == controls.end()) return -EINVAL;
        q.minimum = it->second.min, q.maximum = it->second.max, q.step = it->second.step;
        q.default_value = it->second.def;
        return 0;
      }
      case VIDIOC_S_CTRL: {
        auto& c = *static_cast<v4l2_control*>(arg);
        // A focus value is accepted even while automatic focus is on; the tests check the order of
        // the writes through the log instead.
        if (!controls.count(c.id)) return -EINVAL;
        log.push_back("S_CTRL " + name_of(c.id) + " " + std::to_string(c.value));
        return 0;
      }
    }
    return -ENOTTY;
  }

 private:
  // The first entry with the format wins, so a test that adds a second NV12 entry has to remove
  // the stepwise one to have its sizes seen.
  const Format* find(uint32_t fourcc) const {
    for (const auto& f : formats)
      if (f.fourcc == fourcc) return &f;
    return nullptr;
  }
  static std::string name_of(uint32_t id) {
    switch (id) {
      case V4L2_CID_ZOOM_ABSOLUTE:
        return "ZOOM_ABSOLUTE";
      case V4L2_CID_FOCUS_ABSOLUTE:
        return "FOCUS_ABSOLUTE";
      case V4L2_CID_FOCUS_AUTO:
        return "FOCUS_AUTO";
      case V4L2_CID_AUTO_FOCUS_START:
        return "AUTO_FOCUS_START";
    }
    return "?";
  }
  std::map<int, std::string> fds_;
  int next_fd_ = 3;
  uint32_t format_ = 0;
  Size size_;
  std::vector<Bytes> buffers_;
  std::vector<uint32_t> queued_;
  size_t served_ = 0;
};

// Puts the scripted driver in place for one test. `files` is initialised before the constructor
// body uses it, and a camera declared after the table is destroyed first, while the driver is
// still there to count its calls.
struct Table {
  Table() { install_backend(v4l2_backend(files)); }
  ~Table() { install_backend(nullptr); }
  std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
};

const media::video_policy::Tier& tier(size_t i) { return media::video_policy::tiers()[i]; }

// Compares as many bytes as `a` has, so `b` must be at least as long. Equal data gives 99 in place
// of an infinite value; a mean squared error of 1 gives about 48 dB.
double psnr(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// Runs the ffmpeg program for an independent reference picture, so it must be installed where the
// tests run. If it cannot run, the result is empty.
Bytes ffmpeg_nv12(const std::string& input_args, uint32_t w, uint32_t h) {
  const std::string cmd = "ffmpeg -v error " + input_args + " -vf scale=" + std::to_string(w) +
                          ":" + std::to_string(h) + ":flags=bilinear -pix_fmt nv12 -f rawvideo -";
  Bytes out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65536];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  if (p) pclose(p);
  return out;
}

TEST(V4l2, ListsCaptureNodesByCard) {
  Table t;
  EXPECT_EQ(cameras(), std::vector<std::string>{"USB Camera"});
  // Probing opens nodes merely to ask what they are, and each must be closed again.
  EXPECT_EQ(t.files->opened, t.files->closed);
}

TEST(V4l2, OpensTheTierModeAndConvertsYuyv) {
  Table t;
  // The stepwise NV12 range also covers 640 × 480, so it has to go for YUYV to be chosen.
  t.files->formats.pop_back();  // YUYV and MJPEG only
  t.files->frames = {testdata("testsrc2_640x480.yuyv")};
  {
    auto cam = Camera::open_named(tier(1), std::nullopt);
    ASSERT_TRUE(cam) << cam.error().detail;
    EXPECT_EQ(t.files->log.at(0), "S_FMT YUYV 640x480");
    EXPECT_EQ(cam->width(), 640u);
    auto frame = cam->read();
    ASSERT_TRUE(frame && *frame);
    // The scripted timestamp of 12.5 s in units of 100 ns.
    EXPECT_EQ((*frame)->time, 125000000);
    const Bytes& yuyv = t.files->frames[0];
    const Bytes& nv12 = (*frame)->data;
    ASSERT_EQ(nv12.size(), 460800u);
    // In YUYV every second byte is luma, and without scaling it must arrive unchanged. Chroma is
    // resampled, so the whole picture is compared with ffmpeg's below and may differ slightly.
    for (size_t i = 0; i < 640 * 480; ++i) ASSERT_EQ(nv12[i], yuyv[i * 2]) << "luma " << i;
    EXPECT_GT(psnr(nv12, ffmpeg_nv12("-f rawvideo -pix_fmt yuyv422 -s 640x480 -i " +
                                         std::string(NQ_SOURCE_DIR) +
                                         "/media/mf/testdata/testsrc2_640x480.yuyv",
                                     640, 480)),
              40.0);
    // A buffer shorter than its format's size gives no frame.
    t.files->bytes_used = 640 * 480 * 2 - 1;
    frame = cam->read();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(*frame);
  }
  // The camera went out of scope just above, so its destructor has stopped the stream, unmapped
  // the three granted buffers and closed the descriptor.
  EXPECT_EQ(t.files->log.back(), "STREAMOFF");
  EXPECT_EQ(t.files->unmapped, 3);
  EXPECT_EQ(t.files->opened, t.files->closed);
}

TEST(V4l2, MjpegIsDecodedAndScaledToTheCaptureSize) {
  Table t;
  t.files->formats = {{kMjpeg, {{1280, 720}}}};
  const std::string file =
      std::string(NQ_SOURCE_DIR) + "/media/mf/testdata/testsrc2_1280x720.mjpeg";
  t.files->frames = {testdata("testsrc2_1280x720.mjpeg")};
  auto cam = Camera::open_named(tier(1), std::nullopt);
  ASSERT_TRUE(cam) << cam.error().detail;
  EXPECT_EQ(t.files->log.at(0), "S_FMT MJPG 1280x720");
  // Scaling 1280 × 720 to a height of 480 gives a width of 853.3, and the camera uses the even
  // 852. The 4:3 crop of that height is 640 wide.
  EXPECT_EQ(cam->width(), 852u);
  EXPECT_EQ(cam->height(), 480u);
  EXPECT_EQ(cam->crop_width(), 640u);
  auto frame = cam->read();
  ASSERT_TRUE(frame && *frame);
  const Bytes theirs = ffmpeg_nv12("-i " + file, 852, 480);
  ASSERT_EQ(theirs.size(), 852u * 480 * 3 / 2);
  // The reference is still 852 wide, so it gets the same crop before the two are compared.
  const auto cut = crop_nv12(theirs, 852, 480, 640, 480);
  EXPECT_GT(psnr((*frame)->data, *cut), 45.0);
  // A broken picture is no frame, not a failure.
  t.files->frames = {Bytes(5000, 0xFF)};
  frame = cam->read();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(*frame);
}

TEST(V4l2, PrefersNv12AndOffersTierSizesOfStepwiseRanges) {
  Table t;
  t.files->formats.push_back({kNv12, {{640, 480}}});  // beside YUYV 640 × 480 at 30
  // Removes the stepwise entry at index 2, leaving NV12 and YUYV with the same size and rate, so
  // the pixel format alone decides.
  t.files->formats.erase(t.files->formats.begin() + 2);
  t.files->frames = {Bytes(640 * 480 * 3 / 2, 90)};
  EXPECT_TRUE(Camera::open_named(tier(1), std::nullopt));
  EXPECT_EQ(t.files->log.at(0), "S_FMT NV12 640x480");

  Table s;
  s.files->formats = {{kNv12, {}, v4l2_frmsize_stepwise{320, 1280, 16, 240, 720, 8}}};
  s.files->frames = {Bytes(960 * 720 * 3 / 2, 90)};
  auto cam = Camera::open_named(tier(2), std::nullopt);
  ASSERT_TRUE(cam);
  // 960 × 720 lies on the grid: 640 above the minimum width in steps of 16, and 480 above the
  // minimum height in steps of 8.
  EXPECT_EQ(s.files->log.at(0), "S_FMT NV12 960x720");
  EXPECT_EQ((*cam->read())->data, Bytes(960 * 720 * 3 / 2, 90));
}

TEST(V4l2, TheDriversOwnSizeIsCutTo4By3) {
  Table t;
  t.files->driver_size = Size{1280, 720};
  t.files->formats = {{kNv12, {{640, 480}}}};
  Bytes frame(1280 * 720 * 3 / 2);
  // Each luma byte holds its column modulo 256, so the first byte of a row shows where the crop
  // began.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i % 1280);
  t.files->frames = {frame};
  auto cam = Camera::open_named(tier(1), std::nullopt);
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->width(), 1280u);
  // At a height of 720 a 4:3 picture is 960 wide, which leaves 160 columns to cut on each side of
  // 1280.
  EXPECT_EQ(cam->crop_width(), 960u);
  EXPECT_EQ(cam->crop_height(), 720u);
  auto got = cam->read();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->data[0], 160) << "cut from x0 160";
  // Column 1119 wraps to 95 in a byte; the cast makes the expected value wrap in the same way.
  EXPECT_EQ((*got)->data[959], uint8_t(160 + 959));
}

TEST(V4l2, ControlsRangesAndFocusModes) {
  Table t;
  t.files->controls[V4L2_CID_ZOOM_ABSOLUTE] = {100, 100, 1, 100};
  t.files->frames = {testdata("testsrc2_640x480.yuyv")};
  auto cam = Camera::open_named(tier(1), std::nullopt);
  ASSERT_TRUE(cam);
  // Drops the entries made while opening, so that the checks below see control writes alone.
  t.files->log.clear();
  // Minimum and maximum are both 100, which leaves nothing to adjust, so the control counts as
  // missing.
  EXPECT_FALSE(cam->range(LensControl::Zoom));
  EXPECT_FALSE(cam->set(LensControl::Zoom, 100));
  EXPECT_TRUE(t.files->log.empty()) << "no ioctl for a control without a range";
  EXPECT_EQ(cam->range(LensControl::Focus), (ControlRange{0, 250, 5, 30, true}));
  EXPECT_TRUE(cam->set(LensControl::Focus, 400));
  EXPECT_TRUE(cam->automatic(LensControl::Focus));
  // 400 is clamped to the maximum of 250. Automatic focus goes off before the value is written,
  // and going back to automatic also starts a focusing run.
  EXPECT_EQ(t.files->log,
            (std::vector<std::string>{"S_CTRL FOCUS_AUTO 0", "S_CTRL FOCUS_ABSOLUTE 250",
                                      "S_CTRL FOCUS_AUTO 1", "S_CTRL AUTO_FOCUS_START 1"}));
  // The range changes while the camera is open and the new one is seen, so it is not kept from
  // opening. A step of 0 is reported as 1.
  t.files->controls[V4L2_CID_ZOOM_ABSOLUTE] = {100, 500, 0, 100};
  EXPECT_EQ(cam->range(LensControl::Zoom), (ControlRange{100, 500, 1, 100, false}));
  EXPECT_FALSE(cam->automatic(LensControl::Zoom)) << "zoom has no automatic mode";
  EXPECT_TRUE(cam->set(LensControl::Zoom, 50));
  EXPECT_EQ(t.files->log.back(), "S_CTRL ZOOM_ABSOLUTE 100");
}

TEST(V4l2, AHeldCameraIsBusyAndAGoneOneStops) {
  Table t;
  t.files->frames = {testdata("testsrc2_640x480.yuyv")};
  auto cam = Camera::open_named(tier(1), std::nullopt);
  ASSERT_TRUE(cam);
  auto second = Camera::open_named(tier(1), std::nullopt);
  // The first camera still holds the buffers, so the second fails at S_FMT with EBUSY, which is 16
  // or 0x10.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().detail, "Device or resource busy (0x10)");
  t.files->gone = true;
  auto frame = cam->read();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().detail, "the camera stopped");
}

}  // namespace
