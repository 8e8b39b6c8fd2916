// Uncompressed video: planar 4:2:0 frames, their conversions from the camera's NV12 and
// the decoder's padded I420, a synthetic test picture, and the packed frame the page reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace media::video {

// Even sides from 2 to this; 65535 would be odd, so it is excluded too.
inline constexpr uint32_t kMaxSide = 65534;
// Bytes of the packed frame's header before the Y plane.
inline constexpr size_t kPackedHeaderBytes = 20;

// One frame: Y (width × height), U and V (width/2 × height/2 each) back to back, no row
// padding, video-range samples. The buffer always holds exactly width × height × 3 / 2
// bytes; the samples may be written, the size never changes.
class I420 {
 public:
  // Video-range black (Y 16, U and V 128); nothing when the size rule fails. Also the
  // test of whether a size can be made.
  static std::optional<I420> black(uint32_t width, uint32_t height);

  // NV12 given as two planes, each with its own row stride (tight input passes width
  // for both). Nothing for a bad size, a stride below width or a plane too short.
  static std::optional<I420> from_nv12(uint32_t width, uint32_t height, std::span<const uint8_t> y,
                                       uint32_t y_stride, std::span<const uint8_t> uv,
                                       uint32_t uv_stride);

  // Crops a decoder's padded I420 (luma stride, luma rows held, chroma strides half of
  // it) to the visible width × height. Nothing for a bad size or a buffer too short.
  static std::optional<I420> from_i420(uint32_t width, uint32_t height,
                                       std::span<const uint8_t> buffer, uint32_t stride,
                                       uint32_t rows);

  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }
  std::span<const uint8_t> data() const { return data_; }
  std::span<uint8_t> samples() { return data_; }
  std::vector<uint8_t> take() && { return std::move(data_); }

  std::span<const uint8_t> y() const;
  std::span<const uint8_t> u() const;
  std::span<const uint8_t> v() const;

  // Tight NV12 of the same size: Y, then U and V interleaved.
  std::vector<uint8_t> to_nv12() const;

 private:
  friend I420 test_pattern(uint32_t width, uint32_t height, uint32_t frame);
  I420(std::vector<uint8_t> data, uint16_t width, uint16_t height)
      : data_(std::move(data)), width_(width), height_(height) {}
  std::vector<uint8_t> data_;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
};

// Picture `frame` of a moving test sequence: a diagonal luma ramp that moves by 4 samples
// per frame over four colour bands. A size black refuses is a caller's error (throws).
I420 test_pattern(uint32_t width, uint32_t height, uint32_t frame);

// The packed frame: width, height (u16), sequence (u32), capture time in microseconds
// since the epoch (u64), rotation in quarter turns (u8, stored & 3), mirrored (u8 0/1),
// two zero bytes, then Y, U and V. Little-endian; nothing after the V plane.
std::vector<uint8_t> pack(const I420& frame, uint32_t sequence, uint64_t captured_us);
std::vector<uint8_t> pack_turned(const I420& frame, uint32_t sequence, uint64_t captured_us,
                                 uint8_t rotation, bool mirrored);

}  // namespace media::video
