/*
 * Finds the camera nodes the kernel offers and turns an opened one into a stream of NV12 samples,
 * with zoom and focus where the driver has them. System calls go through a shared `DeviceFiles`:
 * the backend probes nodes with it, then hands an open descriptor to a source, which owns it until
 * destruction. `start` settles a format, maps and queues the driver's buffers and turns streaming
 * on; after that `read` takes one filled buffer at a time, converts it and queues it again. The
 * format, stride and sizes stored by `start` steer every later conversion. Results are negative
 * errno values inside and become `Error` at the interface.
 */
#include "media/mf/v4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "media/mf/convert.h"

namespace media::mf {

namespace {

// Bounds the enumeration loops of a driver that never ends its lists.
constexpr uint32_t kMaxEntries = 64;
// Larger than any camera mode; keeps a confused driver from sizing our buffers.
constexpr uint32_t kMaxNativeSide = 8192;

class SystemFiles : public DeviceFiles {
 public:
  // Sorting pairs by number first puts video2 before video10, which a sort of the names would not.
  // If /dev cannot be opened, `ec` takes the error and the list comes back empty.
  std::vector<std::string> nodes() override {
    std::vector<std::pair<unsigned long, std::string>> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
      const std::string name = e.path().filename();
      // At least one digit must follow "video" and nothing else may, so `stoul` below always has
      // digits to parse.
      if (name.size() <= 5 || name.compare(0, 5, "video") != 0 ||
          !std::all_of(name.begin() + 5, name.end(), ::isdigit))
        continue;
      found.emplace_back(std::stoul(name.substr(5)), e.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }
  int open(const std::string& path) override {
    // With O_NONBLOCK a dequeue without a ready buffer gives EAGAIN instead of hanging, so `wait`
    // is the one place that blocks, and it has a timeout.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  void close(int fd) override { ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
  }
  void* map(int fd, size_t length, int64_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return p == MAP_FAILED ? nullptr : p;
  }
  void unmap(void* at, size_t length) override { ::munmap(at, length); }
  int wait(int fd, int timeout_ms) override {
    pollfd p{fd, POLLIN, 0};
    int r;
    // A signal restarts the wait with the full timeout, so it can last longer than `timeout_ms`.
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) return -errno;
    // Checked before the ready answer: an error or hang-up wins even if POLLIN is set too, and
    // `read` reports it as a stopped camera.
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -ENODEV;
    return r;
  }
};

// `capabilities` describes the whole device and `device_caps` just this node. A metadata node can
// therefore show video capture in the first while lacking it in the second.
uint32_t caps_of(const v4l2_capability& cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// The length is bounded by the array, so a name that fills it without a terminating zero is still
// read correctly.
std::string card_of(const v4l2_capability& cap) {
  const auto* c = reinterpret_cast<const char*>(cap.card);
  return std::string(c, strnlen(c, sizeof cap.card));
}

Error stopped() { return {Failure::Stopped, "the camera stopped"}; }

uint32_t control_id(LensControl c) {
  return c == LensControl::Zoom ? V4L2_CID_ZOOM_ABSOLUTE : V4L2_CID_FOCUS_ABSOLUTE;
}

// Takes over the descriptor. When `start` fails halfway it returns at once and leaves the clean-up
// to the destructor, which undoes just what `buffers_` and `streaming_` record.
class V4l2Source : public Source {
 public:
  V4l2Source(std::shared_ptr<DeviceFiles> files, int fd) : files_(std::move(files)), fd_(fd) {}
  ~V4l2Source() override {
    // The order matters: the stream stops before its memory is unmapped, and the mappings go
    // before the request with count 0 asks the driver to free the buffers. The descriptor closes
    // last because the earlier steps need it.
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      files_->ioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    for (auto& b : buffers_) files_->unmap(b.at, b.length);
    if (!buffers_.empty()) {
      v4l2_requestbuffers req{};
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      files_->ioctl(fd_, VIDIOC_REQBUFS, &req);
    }
    files_->close(fd_);
  }

  // Gives one entry per format, size and rate, limited to the three formats `convert` can handle.
  // A rate of 0 means the driver named none.
  std::vector<NativeMode> modes() override {
    std::vector<NativeMode> out;
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
      v4l2_fmtdesc fmt{};
      fmt.index = i;
      fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (files_->ioctl(fd_, VIDIOC_ENUM_FMT, &fmt) != 0) break;
      if (fmt.pixelformat != kNv12 && fmt.pixelformat != kYuyv && fmt.pixelformat != kMjpeg)
        continue;
      for (const Size s : sizes(fmt.pixelformat))
        for (const uint32_t fps : rates(fmt.pixelformat, s))
          out.push_back({fmt.pixelformat, s.width, s.height, fps});
    }
    return out;
  }

  // To be called once per source, since mappings are appended to `buffers_` and must line up with
  // the driver's indexes. The returned size is what `read` will deliver, which need not be the
  // size asked for.
  Result<Size> start(const NativeMode& mode, uint32_t width, uint32_t height,
                     uint32_t fps) override {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = mode.width;
    f.fmt.pix.height = mode.height;
    f.fmt.pix.pixelformat = mode.format;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may succeed with other values than those asked for and writes them back into `f`,
    // so format, size and stride are taken from there and checked again.
    if (int r = files_->ioctl(fd_, VIDIOC_S_FMT, &f)) return std::unexpected(system_error(-r));
    format_ = f.fmt.pix.pixelformat;
    if (format_ != kNv12 && format_ != kYuyv && format_ != kMjpeg)
      return std::unexpected(Error{Failure::NoMode, failed("no camera mode", kInvalidMediaType)});
    native_ = {f.fmt.pix.width, f.fmt.pix.height};
    if (native_.width > kMaxNativeSide || native_.height > kMaxNativeSide ||
        f.fmt.pix.bytesperline > kMaxNativeSide * 4)
      return std::unexpected(Error{Failure::NoMode, failed("no camera mode", kInvalidMediaType)});
    bytes_per_line_ = f.fmt.pix.bytesperline;
    // A driver that settled on another size than the mode's delivers that size unscaled.
    out_ = (native_.width == mode.width && native_.height == mode.height) ? Size{width, height}
                                                                          : native_;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, fps ? fps : 30};
    files_->ioctl(fd_, VIDIOC_S_PARM, &parm);  // a camera with a fixed rate keeps its own

    v4l2_requestbuffers req{};
    req.count = kBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver writes the number of buffers it granted into `req.count`, which can differ from
    // `kBuffers`; the loop below follows the granted number.
    if (int r = files_->ioctl(fd_, VIDIOC_REQBUFS, &req)) return std::unexpected(system_error(-r));
    if (req.count == 0 || req.count > 32) return std::unexpected(system_error(ENOMEM));
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      // This fills in the buffer's length and the offset by which `map` names it.
      if (int r = files_->ioctl(fd_, VIDIOC_QUERYBUF, &b)) return std::unexpected(system_error(-r));
      void* at = files_->map(fd_, b.length, b.m.offset);
      if (!at) return std::unexpected(system_error(ENOMEM));
      // Recorded before queueing, so a failing QBUF still leaves the mapping for the destructor to
      // undo.
      buffers_.push_back({static_cast<uint8_t*>(at), b.length});
      // Buffers are queued before STREAMON so that the driver has somewhere to put the first
      // frames.
      if (int r = files_->ioctl(fd_, VIDIOC_QBUF, &b)) return std::unexpected(system_error(-r));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int r = files_->ioctl(fd_, VIDIOC_STREAMON, &type))
      return std::unexpected(system_error(-r));
    streaming_ = true;
    return out_;
  }

  // There are three outcomes: a sample, an empty optional when this round gave no usable frame and
  // the caller may try again, or an error.
  Result<std::optional<Sample>> read() override {
    const int w = files_->wait(fd_, kFrameWaitMs);
    if (w == -ENODEV) return std::unexpected(stopped());
    if (w < 0) return std::unexpected(system_error(-w));
    if (w == 0) return std::nullopt;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (int r = files_->ioctl(fd_, VIDIOC_DQBUF, &b)) {
      if (r == -EAGAIN) return std::nullopt;
      if (r == -ENODEV || r == -EPIPE) return std::unexpected(stopped());
      return std::unexpected(system_error(-r));
    }
    // The index comes from the driver, so it is checked before it picks a mapping.
    if (b.index >= buffers_.size()) return std::unexpected(system_error(EINVAL));
    const auto& buf = buffers_[b.index];
    const std::span<const uint8_t> bytes(buf.at, std::min<size_t>(b.bytesused, buf.length));
    Sample s;
    // Seconds and microseconds become units of 100 ns: 12 s and 500000 µs give 125000000.
    s.time = int64_t(b.timestamp.tv_sec) * 10000000 + int64_t(b.timestamp.tv_usec) * 10;
    // Conversion must finish before the QBUF below, because the driver may overwrite the buffer
    // once it is queued. A frame flagged as damaged is not converted.
    const bool ok = !(b.flags & V4L2_BUF_FLAG_ERROR) && convert(bytes, s.nv12);
    // Queued again even when conversion failed; otherwise each bad frame would cost the driver a
    // buffer until none were left.
    if (int r = files_->ioctl(fd_, VIDIOC_QBUF, &b))
      return std::unexpected(r == -ENODEV ? stopped() : system_error(-r));
    if (!ok) return std::nullopt;
    return s;
  }

  std::optional<RawRange> control_range(LensControl c) override {
    const auto q = query(control_id(c));
    if (!q) return std::nullopt;
    RawRange r{q->minimum, q->maximum, q->step, q->default_value, false};
    r.automatic = c == LensControl::Focus && query(V4L2_CID_FOCUS_AUTO).has_value();
    return r;
  }

  // The value is passed on without clamping. The result depends on the final write alone, not on
  // whether automatic focus could be turned off.
  bool control_set(LensControl c, int32_t value) override {
    // A focus value is refused while the camera focuses by itself.
    if (c == LensControl::Focus && query(V4L2_CID_FOCUS_AUTO)) write(V4L2_CID_FOCUS_AUTO, 0);
    return write(control_id(c), value);
  }

  bool control_auto(LensControl c) override {
    if (c != LensControl::Focus || !write(V4L2_CID_FOCUS_AUTO, 1)) return false;
    write(V4L2_CID_AUTO_FOCUS_START, 1);  // a new focusing run where the camera has one
    return true;
  }

 private:
  struct Mapped {
    uint8_t* at;
    size_t length;
  };

  std::vector<Size> sizes(uint32_t format) {
    std::vector<Size> out;
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
      v4l2_frmsizeenum fs{};
      fs.index = i;
      fs.pixel_format = format;
      if (files_->ioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &fs) != 0) break;
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        out.push_back({fs.discrete.width, fs.discrete.height});
        continue;
      }
      // Stepwise or continuous: the tier sizes that fit the range.
      const auto& sw = fs.stepwise;
      // `v >= lo` is tested first so the unsigned subtraction cannot wrap. From 320 to 1280 in
      // steps of 16, 960 fits (640 is a multiple of 16) and 852 does not (532 leaves 4).
      const auto fits = [](uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
        return v >= lo && v <= hi && (step <= 1 || (v - lo) % step == 0);
      };
      for (const auto& t : video_policy::tiers())
        if (fits(t.width, sw.min_width, sw.max_width, sw.step_width) &&
            fits(t.height, sw.min_height, sw.max_height, sw.step_height))
          out.push_back({t.width, t.height});
      break;
    }
    return out;
  }

  std::vector<uint32_t> rates(uint32_t format, Size s) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
      v4l2_frmivalenum fi{};
      fi.index = i;
      fi.pixel_format = format;
      fi.width = s.width;
      fi.height = s.height;
      if (files_->ioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &fi) != 0) break;
      // Stepwise: the fastest rate the range allows.
      const v4l2_fract f = fi.type == V4L2_FRMIVAL_TYPE_DISCRETE ? fi.discrete : fi.stepwise.min;
      // An interval is turned into whole frames per second, rounded down: 1/30 gives 30 and
      // 1001/30000 gives 29. A zero numerator gives 0 instead of a division by zero.
      out.push_back(f.numerator ? f.denominator / f.numerator : 0);
      if (fi.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
    }
    // Without this entry `modes` would drop a size whose intervals the driver does not list.
    if (out.empty()) out.push_back(0);
    return out;
  }

  bool convert(std::span<const uint8_t> bytes, std::vector<uint8_t>& nv12) {
    const uint32_t w = native_.width, h = native_.height;
    if (h == 0) return false;
    // YUYV takes two bytes per pixel, so a 640-pixel row needs at least 1280. The maximum replaces
    // a stride the driver left at 0 or set too small; NV12 does the same with one byte per pixel.
    if (format_ == kYuyv)
      return conv_.yuyv(bytes, std::max<uint32_t>(bytes_per_line_, w * 2), w, h, out_.width,
                        out_.height, nv12);
    if (format_ == kNv12)
      return conv_.nv12(bytes, std::max(bytes_per_line_, w), w, h, out_.width, out_.height, nv12);
    return conv_.mjpeg(bytes, w, h, out_.width, out_.height, nv12);
  }

  // A control the driver lacks and one it has disabled look the same to callers: no value.
  std::optional<v4l2_queryctrl> query(uint32_t id) {
    v4l2_queryctrl q{};
    q.id = id;
    if (files_->ioctl(fd_, VIDIOC_QUERYCTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED))
      return std::nullopt;
    return q;
  }

  bool write(uint32_t id, int32_t value) {
    v4l2_control c{id, value};
    return files_->ioctl(fd_, VIDIOC_S_CTRL, &c) == 0;
  }

  std::shared_ptr<DeviceFiles> files_;
  int fd_;
  uint32_t format_ = 0;
  uint32_t bytes_per_line_ = 0;
  // `native_` is the size the driver delivers, `out_` the size `convert` produces.
  Size native_, out_;
  bool streaming_ = false;
  std::vector<Mapped> buffers_;
  Converter conv_;
};

class V4l2Backend : public Backend {
 public:
  explicit V4l2Backend(std::shared_ptr<DeviceFiles> files) : files_(std::move(files)) {}

  Result<std::vector<std::string>> names() override {
    std::vector<std::string> out;
    for (const auto& n : capture_nodes()) out.push_back(n.second);
    return out;
  }

  // The nodes are scanned again, so `index` matches a list from `names` only while the set of
  // usable nodes stays the same.
  Result<std::unique_ptr<Source>> open(size_t index) override {
    const auto nodes = capture_nodes();
    if (index >= nodes.size()) return std::unexpected(system_error(ENODEV));
    const int fd = files_->open(nodes[index].first);
    if (fd < 0) return std::unexpected(system_error(-fd));
    return std::make_unique<V4l2Source>(files_, fd);
  }

 private:
  // Nodes that capture video (a UVC camera also makes a metadata node) with their card.
  std::vector<std::pair<std::string, std::string>> capture_nodes() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& path : files_->nodes()) {
      const int fd = files_->open(path);
      // A node that cannot be opened is left out and takes no index.
      if (fd < 0) continue;
      v4l2_capability cap{};
      if (files_->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
          (caps_of(cap) & V4L2_CAP_VIDEO_CAPTURE) && (caps_of(cap) & V4L2_CAP_STREAMING))
        out.emplace_back(path, card_of(cap));
      files_->close(fd);
    }
    return out;
  }

  std::shared_ptr<DeviceFiles> files_;
};

}  // namespace

std::shared_ptr<DeviceFiles> system_device_files() { return std::make_shared<SystemFiles>(); }

std::shared_ptr<Backend> v4l2_backend(std::shared_ptr<DeviceFiles> files) {
  return std::make_shared<V4l2Backend>(std::move(files));
}

}  // namespace media::mf
