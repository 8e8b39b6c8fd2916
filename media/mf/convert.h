// Camera pictures to tight NV12 of the capture size: YUYV, NV12 with row padding and MJPEG
// (libturbojpeg) in, scaled and converted by libswscale.
//
// Thread model: one owner; the scaler context is reused while sizes stay the same.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct SwsContext;
typedef void* tjhandle;

namespace media::mf {

class Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter();

  // Each gives false, and leaves `out` alone, when the input is shorter than its frame.
  bool yuyv(std::span<const uint8_t> in, uint32_t stride, uint32_t width, uint32_t height,
            uint32_t out_width, uint32_t out_height, std::vector<uint8_t>& out);
  bool nv12(std::span<const uint8_t> in, uint32_t stride, uint32_t width, uint32_t height,
            uint32_t out_width, uint32_t out_height, std::vector<uint8_t>& out);
  // Also false when the picture is not width × height or not 4:2:0, 4:2:2 or 4:4:4.
  bool mjpeg(std::span<const uint8_t> in, uint32_t width, uint32_t height, uint32_t out_width,
             uint32_t out_height, std::vector<uint8_t>& out);

 private:
  bool scale(int format, bool full_range, const uint8_t* const planes[3], const int strides[3],
             uint32_t width, uint32_t height, uint32_t out_width, uint32_t out_height,
             std::vector<uint8_t>& out);
  SwsContext* sws_ = nullptr;
  bool full_range_ = false;
  tjhandle jpeg_ = nullptr;
  std::vector<uint8_t> planes_;
};

}  // namespace media::mf
