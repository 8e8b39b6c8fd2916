import { describe, expect, it } from 'vitest';
import { displaySize, parseFrame } from '../../src/video/frame.js';
import { convert, isSoftwareGl } from '../../src/video/render.js';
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
});

describe('cpu conversion', () => {
  it.each([
    // Y, U, V -> red, green, blue (rounded halves to even, clamped)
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
