import { describe, expect, it } from 'vitest';
import { displaySize, frameKeeper, parseFrame } from '../../src/video/frame.js';
import { convert, isSoftwareGl, stepFor } from '../../src/video/render.js';
import { focusPoint, wheelNotches } from '../../src/video/pointer.js';

// A packed frame as the program writes it, with the planes filled by index.
function packed(width, height, { sequence = 0, capturedUs = 0n, rotation = 0, mirror = 0, extra = 0 } = {}) {
  const bytes = new Uint8Array(20 + (width * height * 3) / 2 + extra);
  const v = new DataView(bytes.buffer);
  v.setUint16(0, width, true);
  v.setUint16(2, height, true);
  v.setUint32(4, sequence, true);
  v.setBigUint64(8, capturedUs, true);
  bytes[16] = rotation;
  bytes[17] = mirror;
  for (let i = 20; i < bytes.length; i++) bytes[i] = i & 0xff;
  return bytes;
}

describe('frame parser', () => {
  it('reads the header and gives the planes as views into the message', () => {
    const bytes = packed(4, 2, { sequence: 0xfffffffe, capturedUs: 1_765_000_000_123_456n, rotation: 3, mirror: 1 });
    const f = parseFrame(bytes);
    expect([f.width, f.height, f.sequence, f.capturedUs, f.rotation, f.mirrored]).toEqual([4, 2, 0xfffffffe, 1_765_000_000_123_456, 3, true]);
    expect([f.y.byteOffset, f.y.length, f.u.byteOffset, f.u.length, f.v.byteOffset, f.v.length]).toEqual([20, 8, 28, 2, 30, 2]);
    expect(f.y.buffer).toBe(bytes.buffer);
    expect(displaySize(f)).toEqual([2, 4]);
  });

  it('keeps the low two bits of the rotation and mirrors only for exactly 1', () => {
    const f = parseFrame(packed(2, 2, { rotation: 5, mirror: 2 }));
    expect([f.rotation, f.mirrored]).toEqual([1, false]);
    expect(displaySize(parseFrame(packed(4, 2, { rotation: 2 })))).toEqual([4, 2]);
  });

  it('refuses messages short of the header or the planes, and takes longer ones', () => {
    expect(() => parseFrame(new Uint8Array(19))).toThrow(/^video frame too short for its header$/);
    const full = packed(640, 480);
    expect(full.length).toBe(460_820);
    expect(() => parseFrame(full.subarray(0, full.length - 1))).toThrow(/^video frame too short for 640x480$/);
    expect(parseFrame(packed(640, 480, { extra: 7 })).width).toBe(640);
    // A message in the middle of a batch reads its own bytes only.
    const batch = new Uint8Array(full.length + 9);
    batch.set(full, 5);
    expect(parseFrame(batch.subarray(5, 5 + full.length)).y.byteOffset).toBe(25);
  });

  it('keeps a frame past its lent bytes, in one store, and keeps it through a broken message', () => {
    const keep = frameKeeper();
    const lent = new Uint8Array(200);
    const big = packed(8, 4, { sequence: 1 });
    lent.set(big);
    const first = keep(lent.subarray(0, big.length));
    lent.fill(0);
    expect([first.sequence, first.width, first.y[0], first.v[7]]).toEqual([1, 8, 20, 67]);
    expect(() => keep(new Uint8Array(19))).toThrow();
    expect([first.sequence, first.y[0]]).toEqual([1, 20]);
    // A smaller frame goes into the same memory; the kept one is the new one.
    const second = keep(packed(4, 2, { sequence: 2 }));
    expect(second.y.buffer).toBe(first.y.buffer);
    expect([second.sequence, second.width, second.y.length, second.v[1]]).toEqual([2, 4, 8, 31]);
  });
});

describe('cpu conversion', () => {
  it.each([
    // Y, U, V -> red, green, blue (rounded to the nearest, clamped)
    [16, 128, 128, [0, 0, 0]],
    [235, 128, 128, [255, 255, 255]],
    [0, 128, 128, [0, 0, 0]],
    [255, 255, 255, [255, 125, 255]],
    [126, 128, 128, [128, 128, 128]],
    [81, 90, 240, [254, 0, 0]],
  ])('Y %d U %d V %d', (y, u, v, rgb) => {
    const out = new Uint8ClampedArray(4);
    convert({ width: 2, height: 2, y: [y], u: [u], v: [v] }, out);
    expect([...out]).toEqual([...rgb, 255]);
  });

  it('takes each chroma sample for a 2 × 2 block', () => {
    const out = new Uint8ClampedArray(4 * 4 * 2);
    convert({ width: 4, height: 2, y: new Uint8Array(8).fill(126), u: [128, 255], v: [128, 128] }, out);
    const blues = [0, 1, 2, 3, 4, 5, 6, 7].map((i) => out[i * 4 + 2]);
    expect(blues).toEqual([128, 128, 255, 255, 128, 128, 255, 255]);
  });
});

describe('sampled conversion', () => {
  // A 8 × 4 frame whose every luma and chroma sample differs; at step 2 the picture is 4 × 2
  // before turning, each pixel the one at twice its place.
  const frame = (rotation, mirrored) => ({
    width: 8, height: 4, rotation, mirrored,
    y: Uint8Array.from({ length: 32 }, (_, i) => 20 + 6 * i),
    u: Uint8Array.from({ length: 8 }, (_, i) => 60 + 15 * i),
    v: Uint8Array.from({ length: 8 }, (_, i) => 200 - 14 * i),
  });
  const one = (f, sx, sy) => {
    const out = new Uint8ClampedArray(4);
    const k = (sy >> 1) * 4 + (sx >> 1);
    convert({ width: 2, height: 2, y: [f.y[sy * 8 + sx]], u: [f.u[k]], v: [f.v[k]] }, out);
    return [...out];
  };
  it.each([0, 1, 2, 3].flatMap((r) => [[r, false], [r, true]]))('rotation %d mirrored %s', (rotation, mirrored) => {
    const f = frame(rotation, mirrored);
    const [w, h] = rotation & 1 ? [2, 4] : [4, 2];
    const out = new Uint8ClampedArray(w * h * 4);
    convert(f, out, 2);
    for (let dy = 0; dy < h; dy++)
      for (let dx = 0; dx < w; dx++) {
        const x = mirrored ? w - 1 - dx : dx;
        const [sx, sy] = [[x, dy], [dy, 1 - x], [3 - x, 1 - dy], [3 - dy, x]][rotation];
        expect([...out.subarray((dy * w + dx) * 4, (dy * w + dx) * 4 + 4)]).toEqual(one(f, 2 * sx, 2 * sy));
      }
  });

  it.each([
    // display size of the frame, shown size -> step
    [960, 720, 240, 180, 2],
    [960, 720, 1000, 700, 1],
    [1920, 1080, 240, 180, 3],
    [2560, 1920, 240, 180, 4],
    [960, 720, 0, 0, 1],
    [64, 48, 240, 180, 1],
  ])('%dx%d shown at %dx%d: step %d', (w, h, sw, sh, step) => {
    expect(stepFor({ width: w, height: h, rotation: 0 }, sw, sh)).toBe(step);
  });
});

describe('own picture pointer', () => {
  it.each([
    [0, 0, 200, 150, [1, 0]],
    [200, 150, 200, 150, [0, 1]],
    [50, 75, 200, 150, [0.75, 0.5]],
    [-10, 400, 200, 150, [1, 1]],
    [5, 5, 0, 150, [0.5, 0.5]],
  ])('a click at %d,%d in %dx%d', (px, py, w, h, point) => {
    expect(focusPoint(px, py, w, h)).toEqual(point);
  });

  it('turns the wheel into notches, none for no movement', () => {
    expect([wheelNotches(-100), wheelNotches(250), wheelNotches(0)]).toEqual([1, -2.5, 0]);
  });
});

describe('software GL', () => {
  it.each([
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', true],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['Mesa OffScreen softpipe', true],
    ['Google SwiftShader', true],
    // A graphics processor whose driver names its compiler is no software renderer.
    ['AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)', false],
    ['ANGLE (Intel, Mesa Intel(R) UHD Graphics 620 (KBL GT2), OpenGL 4.6)', false],
    ['', false],
  ])('%s', (name, software) => {
    expect(isSoftwareGl(name)).toBe(software);
  });
});
