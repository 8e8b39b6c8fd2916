// Where a click on the own picture asks the camera to focus, and how far a wheel turn zooms.
const clamp01 = (n) => Math.min(1, Math.max(0, n));

// The own picture is shown mirrored, so the camera's x runs the other way.
export function focusPoint(px, py, w, h) {
  if (!(w > 0) || !(h > 0)) return [0.5, 0.5];
  return [clamp01(1 - px / w), clamp01(py / h)];
}

export const wheelNotches = (deltaY) => -(Number(deltaY) || 0) / 100 || 0;
