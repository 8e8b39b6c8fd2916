/*
 * Turns a camera buffer into tight NV12 of the asked size. Each public call first checks that the
 * buffer holds a full frame, then hands plane pointers and strides to `scale`, which runs
 * libswscale. MJPEG takes a step more, being decoded by TurboJPEG into planar YUV first, while
 * NV12 already of the right size skips the scaler and is copied by rows. The scaler context, the
 * JPEG handle and the plane buffer are kept between calls, so a steady stream does not set them up
 * for every frame.
 */
#include "media/mf/convert.h"

#include <turbojpeg.h>

#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace media::mf {

namespace {
// Row strides beyond this are no camera's (and would not fit swscale's int strides).
constexpr uint32_t kMaxStride = 1u << 18;
}  // namespace

Converter::~Converter() {
  sws_freeContext(sws_);
  if (jpeg_) tjDestroy(jpeg_);
}

// `format` is an AVPixelFormat passed as int, which keeps the swscale headers out of convert.h.
bool Converter::scale(int format, bool full_range, const uint8_t* const planes[3],
                      const int strides[3], uint32_t width, uint32_t height, uint32_t out_width,
                      uint32_t out_height, std::vector<uint8_t>& out) {
  // Below 2 there would be no whole chroma sample; the upper limit keeps the int casts and buffer
  // sizes in range.
  if (width < 2 || height < 2 || out_width < 2 || out_height < 2 || width > 16384 ||
      height > 16384 || out_width > 16384 || out_height > 16384)
    return false;
  SwsContext* was = sws_;
  // When a size or the format differs, swscale frees the old context and returns a new one, so the
  // result must replace `sws_` at once. After a failure it is null and the next call starts
  // afresh.
  sws_ = sws_getCachedContext(sws_, int(width), int(height), AVPixelFormat(format), int(out_width),
                              int(out_height), AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr,
                              nullptr);
  if (!sws_) return false;
  if (sws_ != was || full_range != full_range_) {
    // JPEG samples are full range; the frames we hand on are video range.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    // Both sides use the BT.601 matrix; only the range differs, so full-range luma 0..255 lands in
    // 16..235. 1 << 16 is 1.0 in 16.16 fixed point, leaving contrast and saturation unchanged.
    sws_setColorspaceDetails(sws_, coefficients, full_range ? 1 : 0, coefficients, 0, 0, 1 << 16,
                             1 << 16);
    full_range_ = full_range;
  }
  out.resize(size_t{out_width} * out_height * 3 / 2);
  uint8_t* dst[4] = {out.data(), out.data() + size_t{out_width} * out_height, nullptr, nullptr};
  const int dst_strides[4] = {int(out_width), int(out_width), 0, 0};
  return sws_scale(sws_, planes, strides, 0, int(height), dst, dst_strides) == int(out_height);
}

bool Converter::yuyv(std::span<const uint8_t> in, uint32_t stride, uint32_t width, uint32_t height,
                     uint32_t out_width, uint32_t out_height, std::vector<uint8_t>& out) {
  // YUYV packs two bytes per pixel: 640x480 needs a stride of at least 1280 and 614400 bytes. The
  // 64-bit products keep huge sizes from wrapping and passing the check.
  if (stride < uint64_t{width} * 2 || stride > kMaxStride || in.size() < uint64_t{stride} * height)
    return false;
  const uint8_t* planes[3] = {in.data(), nullptr, nullptr};
  const int strides[3] = {int(stride), 0, 0};
  return scale(AV_PIX_FMT_YUYV422, false, planes, strides, width, height, out_width, out_height,
               out);
}

bool Converter::nv12(std::span<const uint8_t> in, uint32_t stride, uint32_t width, uint32_t height,
                     uint32_t out_width, uint32_t out_height, std::vector<uint8_t>& out) {
  if (stride < width || stride > kMaxStride || in.size() < uint64_t{stride} * height * 3 / 2)
    return false;
  if (width == out_width && height == out_height) {
    out.resize(size_t{width} * height * 3 / 2);
    // Luma and interleaved chroma rows are equally long, so one loop strips the padding of both
    // planes: 720 rows for a height of 480.
    for (size_t r = 0; r < size_t{height} * 3 / 2; ++r)
      std::memcpy(out.data() + r * width, in.data() + r * stride, width);
    return true;
  }
  // Chroma starts after `height` padded rows, so its offset uses the stride, not the width.
  const uint8_t* planes[3] = {in.data(), in.data() + size_t{stride} * height, nullptr};
  const int strides[3] = {int(stride), int(stride), 0};
  return scale(AV_PIX_FMT_NV12, false, planes, strides, width, height, out_width, out_height, out);
}

bool Converter::mjpeg(std::span<const uint8_t> in, uint32_t width, uint32_t height,
                      uint32_t out_width, uint32_t out_height, std::vector<uint8_t>& out) {
  if (!jpeg_ && !(jpeg_ = tjInitDecompress())) return false;
  if (in.empty() || in.size() > (1u << 30)) return false;
  int w = 0, h = 0, sub = 0, space = 0;
  // The header is read before decoding, because the plane sizes depend on it and a picture of
  // another size than the mode's is turned away here.
  if (tjDecompressHeader3(jpeg_, in.data(), static_cast<unsigned long>(in.size()), &w, &h, &sub,
                          &space) != 0 ||
      uint32_t(w) != width || uint32_t(h) != height)
    return false;
  int format;
  switch (sub) {
    case TJSAMP_420:
      format = AV_PIX_FMT_YUV420P;
      break;
    case TJSAMP_422:
      format = AV_PIX_FMT_YUV422P;
      break;
    case TJSAMP_444:
      format = AV_PIX_FMT_YUV444P;
      break;
    default:
      return false;
  }
  int strides[3];
  size_t offsets[3], total = 0;
  // Lays the three planes end to end. For 640x480 in 4:2:2 the offsets are 0, 307200 and 460800,
  // with a total of 614400. TurboJPEG answers -1 for sizes it can't handle, hence the check before
  // adding.
  for (int p = 0; p < 3; ++p) {
    strides[p] = tjPlaneWidth(p, w, sub);
    const int rows = tjPlaneHeight(p, h, sub);
    if (strides[p] <= 0 || rows <= 0) return false;
    offsets[p] = total;
    total += size_t(strides[p]) * rows;
  }
  planes_.resize(total);
  // Taken after the resize, which may move the buffer.
  unsigned char* dst[3] = {planes_.data() + offsets[0], planes_.data() + offsets[1],
                           planes_.data() + offsets[2]};
  if (tjDecompressToYUVPlanes(jpeg_, in.data(), static_cast<unsigned long>(in.size()), dst, w,
                              strides, h, 0) != 0)
    return false;
  const uint8_t* planes[3] = {dst[0], dst[1], dst[2]};
  return scale(format, true, planes, strides, width, height, out_width, out_height, out);
}

}  // namespace media::mf
