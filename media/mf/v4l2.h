// The V4L2 back end: /dev/video* nodes that capture video, their modes, mmap streaming,
// conversion to NV12 of the capture size, zoom and focus. The device files are reached
// through `DeviceFiles`, so the back end also runs against a scripted ioctl table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/mf/seam.h"

namespace media::mf {

// Thread model: any thread; each descriptor is used by one thread at a time.
class DeviceFiles {
 public:
  virtual ~DeviceFiles() = default;
  virtual std::vector<std::string> nodes() = 0;   // the video nodes in number order
  virtual int open(const std::string& path) = 0;  // a descriptor, or −errno
  virtual void close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;  // 0 or −errno
  virtual void* map(int fd, size_t length, int64_t offset) = 0;     // nullptr on failure
  virtual void unmap(void* at, size_t length) = 0;
  // > 0 when a frame is ready, 0 on timeout, −errno (−ENODEV when the device went away).
  virtual int wait(int fd, int timeout_ms) = 0;
};

std::shared_ptr<DeviceFiles> system_device_files();
std::shared_ptr<Backend> v4l2_backend(std::shared_ptr<DeviceFiles> files);

// How long `read` waits for one frame before answering "no frame this time".
inline constexpr int kFrameWaitMs = 2000;
inline constexpr uint32_t kBuffers = 4;

}  // namespace media::mf
