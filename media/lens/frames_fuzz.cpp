// Fuzzes the converters that read camera and decoder buffers (NV12 with strides, padded
// I420) and the software zoom, with sizes, strides, zooms and centres from the input:
// each either refuses or gives exactly the bytes its size promises, never reading past
// the buffer it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "media/lens/lens.h"
#include "media/video/i420.h"
#include "tests/support/fuzz_check.h"

namespace {

template <class T>
T take(std::span<const uint8_t>& in) {
  T v{};
  const size_t n = in.size() < sizeof v ? in.size() : sizeof v;
  std::memcpy(&v, in.data(), n);
  in = in.subspan(n);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return -1;
  std::span<const uint8_t> in(data, size);
  const uint32_t w = take<uint16_t>(in), h = take<uint16_t>(in);
  const uint32_t y_stride = take<uint32_t>(in), uv_stride = take<uint32_t>(in);
  const uint32_t rows = take<uint32_t>(in);
  const float zoom = take<float>(in), cx = take<float>(in), cy = take<float>(in);
  const size_t split = take<uint16_t>(in) % (in.size() + 1);
  const uint64_t frame = uint64_t{w} * h * 3 / 2;

  using media::video::I420;
  if (const auto f =
          I420::from_nv12(w, h, in.first(split), y_stride, in.subspan(split), uv_stride)) {
    NQ_FUZZ_CHECK(f->data().size() == frame);
    if (y_stride == w && uv_stride == w) {
      const auto nv12 = f->to_nv12();
      NQ_FUZZ_CHECK(std::memcmp(nv12.data(), in.data(), uint64_t{w} * h) == 0);
    }
  }
  if (const auto f = I420::from_i420(w, h, in, y_stride, rows))
    NQ_FUZZ_CHECK(f->data().size() == frame);

  const auto zoomed = media::lens::zoom_nv12(in, w, h, zoom, cx, cy);
  NQ_FUZZ_CHECK(zoomed.size() == in.size() || zoomed.size() == frame);
  const auto win = media::lens::zoom_window(w, h, zoom, cx, cy);
  NQ_FUZZ_CHECK(uint64_t{win.x} + win.width <= w && uint64_t{win.y} + win.height <= h);
  return 0;
}
