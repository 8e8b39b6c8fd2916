/*
 * Creates 4:2:0 video frames, converts them from and to other plane layouts, and serialises them
 * behind a small header. A frame is one tightly packed buffer holding Y, then U, then V, and the
 * accessors, converters and packer all rely on that order. Each way of building a frame checks the
 * size first, then fills a buffer and moves it into the I420. The importers also check the source
 * buffer before copying, and drop its row padding on the way.
 */
#include "media/video/i420.h"

#include <cstring>
#include <stdexcept>

namespace media::video {

namespace {

// Even sides make each chroma plane exactly half as wide and half as high, and a minimum of 2
// keeps later terms such as height - 1 and height / 2 - 1 from wrapping below zero.
bool size_ok(uint32_t width, uint32_t height) {
  return width >= 2 && height >= 2 && width <= kMaxSide && height <= kMaxSide && width % 2 == 0 &&
         height % 2 == 0;
}

// Sides are at most 65534, so every plane size fits easily in 64 bits.
uint64_t frame_bytes(uint32_t width, uint32_t height) { return uint64_t{width} * height * 3 / 2; }

// a + b and a × b, false on 64-bit overflow: the decoder's row count is unbounded.
bool add(uint64_t& acc, uint64_t v) { return !__builtin_add_overflow(acc, v, &acc); }

// Writes the low byte first whatever the host's byte order: 640 in two bytes becomes 0x80, 0x02.
// At most 8 bytes may be asked for, or the shift would exceed the width of v.
void put_le(uint8_t* p, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<I420> I420::black(uint32_t width, uint32_t height) {
  if (!size_ok(width, height)) return std::nullopt;
  const uint64_t luma = uint64_t{width} * height;
  // The whole buffer gets the neutral chroma value 128, then the luma part is overwritten with 16,
  // which is black in limited-range video.
  std::vector<uint8_t> data(frame_bytes(width, height), 128);
  std::memset(data.data(), 16, luma);
  return I420(std::move(data), static_cast<uint16_t>(width), static_cast<uint16_t>(height));
}

// The span points into this frame's own storage, as do those of u and v, so it must not outlive
// the frame.
std::span<const uint8_t> I420::y() const {
  return std::span(data_).first(size_t{width_} * height_);
}

std::span<const uint8_t> I420::u() const {
  const size_t luma = size_t{width_} * height_;
  return std::span(data_).subspan(luma, luma / 4);
}

// V starts after luma and a quarter as much U: in a 4×2 frame Y is bytes 0 to 7, U is 8 and 9, V
// is 10 and 11.
std::span<const uint8_t> I420::v() const {
  const size_t luma = size_t{width_} * height_;
  return std::span(data_).subspan(luma + luma / 4, luma / 4);
}

std::vector<uint8_t> I420::to_nv12() const {
  const size_t luma = size_t{width_} * height_;
  const size_t chroma = luma / 4;
  std::vector<uint8_t> out(data_.size());
  std::memcpy(out.data(), data_.data(), luma);
  const uint8_t* u = data_.data() + luma;
  const uint8_t* v = u + chroma;
  uint8_t* uv = out.data() + luma;
  // Both layouts have the same total size; only the chroma is rearranged, so a 4×2 frame ends in
  // U0 V0 U1 V1.
  for (size_t i = 0; i < chroma; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
  return out;
}

std::optional<I420> I420::from_nv12(uint32_t width, uint32_t height, std::span<const uint8_t> y,
                                    uint32_t y_stride, std::span<const uint8_t> uv,
                                    uint32_t uv_stride) {
  if (!size_ok(width, height)) return std::nullopt;
  // An interleaved chroma row holds width / 2 pairs, which is width bytes, so both strides have
  // the same minimum.
  if (y_stride < width || uv_stride < width) return std::nullopt;
  const uint32_t ch = height / 2, cw = width / 2;
  // The last row needs only its visible bytes, not a full stride: 4×2 with a stride of 8 needs 12
  // bytes, not 16.
  if (y.size() < uint64_t{y_stride} * (height - 1) + width) return std::nullopt;
  if (uv.size() < uint64_t{uv_stride} * (ch - 1) + width) return std::nullopt;

  std::vector<uint8_t> data(frame_bytes(width, height));
  uint8_t* out = data.data();
  for (uint32_t r = 0; r < height; ++r)
    std::memcpy(out + size_t{r} * width, y.data() + size_t{r} * y_stride, width);
  uint8_t* u = out + size_t{width} * height;
  uint8_t* v = u + size_t{cw} * ch;
  for (uint32_t j = 0; j < ch; ++j) {
    const uint8_t* row = uv.data() + size_t{j} * uv_stride;
    uint8_t* ur = u + size_t{j} * cw;
    uint8_t* vr = v + size_t{j} * cw;
    for (uint32_t k = 0; k < cw; ++k) {
      ur[k] = row[2 * k];
      vr[k] = row[2 * k + 1];
    }
  }
  return I420(std::move(data), static_cast<uint16_t>(width), static_cast<uint16_t>(height));
}

std::optional<I420> I420::from_i420(uint32_t width, uint32_t height,
                                    std::span<const uint8_t> buffer, uint32_t stride,
                                    uint32_t rows) {
  if (!size_ok(width, height)) return std::nullopt;
  if (stride < width || rows < height) return std::nullopt;
  const uint64_t cstride = stride / 2;
  // Chroma starts after all allocated rows, not just the visible ones. For 4×2 with stride 8 and 4
  // rows, U is at 32, V at 40, and the last byte needed ends at 42.
  const uint64_t u_at = uint64_t{stride} * rows;  // u32 × u32 fits in 64 bits
  // The end of the last visible V row: every sum checked, as rows comes from outside.
  uint64_t v_at = u_at;
  if (!add(v_at, cstride * (rows / 2))) return std::nullopt;
  uint64_t end = v_at;
  // Checking the end of V covers the other planes too: they lie before it, and stride and rows are
  // no smaller than the visible size.
  if (!add(end, cstride * (height / 2 - 1)) || !add(end, width / 2) || buffer.size() < end)
    return std::nullopt;

  std::vector<uint8_t> data(frame_bytes(width, height));
  uint8_t* out = data.data();
  for (uint32_t r = 0; r < height; ++r)
    std::memcpy(out + size_t{r} * width, buffer.data() + uint64_t{r} * stride, width);
  const uint32_t cw = width / 2, ch = height / 2;
  uint8_t* u = out + size_t{width} * height;
  uint8_t* v = u + size_t{cw} * ch;
  for (uint32_t j = 0; j < ch; ++j) {
    std::memcpy(u + size_t{j} * cw, buffer.data() + u_at + j * cstride, cw);
    std::memcpy(v + size_t{j} * cw, buffer.data() + v_at + j * cstride, cw);
  }
  return I420(std::move(data), static_cast<uint16_t>(width), static_cast<uint16_t>(height));
}

I420 test_pattern(uint32_t width, uint32_t height, uint32_t frame) {
  // Unlike the factories above, which return nullopt, a bad size throws here because the function
  // returns a plain I420.
  if (!size_ok(width, height)) throw std::invalid_argument("test pattern of an impossible size");
  std::vector<uint8_t> data(frame_bytes(width, height));
  uint8_t* p = data.data();
  // 4 × frame in 64 bits: a frame number past 2^30 must not wrap the ramp.
  const uint64_t shift = 4 * uint64_t{frame};
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t c = 0; c < width; ++c) *p++ = static_cast<uint8_t>(16 + (shift + r + c) % 220);
  const uint32_t cw = width / 2, ch = height / 2;
  // The luma loop has advanced p by width × height, so it now points at the start of U.
  uint8_t* u = p;
  uint8_t* v = p + size_t{cw} * ch;
  for (uint32_t c = 0; c < cw; ++c) {
    // As c stays below width / 2, q runs from 0 to 3 at most, giving vertical bars with U at 64,
    // 104, 144, 184 and V at 192, 152, 112, 72.
    const uint32_t q = static_cast<uint32_t>(8 * uint64_t{c} / width);
    u[c] = static_cast<uint8_t>(64 + 40 * q);
    v[c] = static_cast<uint8_t>(192 - 40 * q);
  }
  for (uint32_t j = 1; j < ch; ++j) {
    std::memcpy(u + size_t{j} * cw, u, cw);
    std::memcpy(v + size_t{j} * cw, v, cw);
  }
  return I420(std::move(data), static_cast<uint16_t>(width), static_cast<uint16_t>(height));
}

std::vector<uint8_t> pack(const I420& frame, uint32_t sequence, uint64_t captured_us) {
  return pack_turned(frame, sequence, captured_us, 0, false);
}

// The pixels are copied as they are; rotation and mirroring are only recorded in the header for
// the reader to apply.
std::vector<uint8_t> pack_turned(const I420& frame, uint32_t sequence, uint64_t captured_us,
                                 uint8_t rotation, bool mirrored) {
  const auto planes = frame.data();
  std::vector<uint8_t> out(kPackedHeaderBytes + planes.size());
  uint8_t* p = out.data();
  put_le(p, frame.width(), 2);
  put_le(p + 2, frame.height(), 2);
  put_le(p + 4, sequence, 4);
  put_le(p + 8, captured_us, 8);
  // Only the low two bits are kept, so a rotation of 5 is stored as 1.
  p[16] = rotation & 3;
  p[17] = mirrored ? 1 : 0;
  // These bytes complete the 20 written here, so kPackedHeaderBytes must be at least 20 or the
  // planes would overwrite header fields.
  p[18] = p[19] = 0;
  std::memcpy(p + kPackedHeaderBytes, planes.data(), planes.size());
  return out;
}

}  // namespace media::video
