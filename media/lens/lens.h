// Zoom arithmetic: the button's levels, the wheel, the label, a camera's own zoom range,
// and the software zoom that cuts a window out of an NV12 frame and scales it back up.
// Zoom factors are floats, 1 (none) to 4; NaN and infinities are clamped like any other
// value out of range (NaN to the lower bound).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace media::lens {

inline constexpr std::array<float, 3> kZoomSteps = {1.0f, 2.0f, 4.0f};
inline constexpr float kMaxZoom = 4.0f;

// The part of a frame, in luma pixels, that is enlarged to the whole frame; all even.
struct ZoomWindow {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ZoomWindow&) const = default;
};

// The zoom after one press of the button: the next level in range, wrapping round.
float next_zoom_step(float current, float lowest, float highest);

// current × 1.1^notches, clamped into [lowest, max(lowest, highest)].
float wheel_zoom(float current, float notches, float lowest, float highest);

// "1×", "1.5×": tenths, halves rounded away from zero.
std::string zoom_label(float zoom);

// The camera control value for a zoom factor, within the camera's range [min, max].
int32_t hardware_zoom(float zoom, int32_t min, int32_t max);

// The window for a zoom (clamped to 1…4) around a centre (fractions, clamped to 0…1).
ZoomWindow zoom_window(uint32_t width, uint32_t height, float zoom, float cx, float cy);

// Tight NV12 zoomed into a frame of the same size; a copy when the zoom is not above 1
// or the input cannot be zoomed (too short, an odd or zero side).
std::vector<uint8_t> zoom_nv12(std::span<const uint8_t> nv12, uint32_t width, uint32_t height,
                               float zoom, float cx, float cy);

// Bilinear scaling of one plane's window (samples_per_pixel 1 for Y, 2 for interleaved
// UV) into out_width × out_height pixels written without row padding. False, and nothing
// written, when the window reaches past the source or the destination is too small.
bool scale_plane(std::span<const uint8_t> src, size_t stride, ZoomWindow window,
                 uint32_t samples_per_pixel, std::span<uint8_t> dst, uint32_t out_width,
                 uint32_t out_height);

}  // namespace media::lens
