// The packed video frame the program sends on a channel: a 20-byte little-endian header,
// then the I420 planes. Parsing copies nothing: the planes are views into the message.
export const HEADER_BYTES = 20;

// A parsed frame, or throws with the reason the message cannot be one.
export function parseFrame(bytes) {
  if (bytes.byteLength < HEADER_BYTES) throw new Error('video frame too short for its header');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint16(0, true);
  const height = view.getUint16(2, true);
  const ySize = width * height;
  const cSize = ySize / 4;
  if (bytes.byteLength < HEADER_BYTES + ySize + 2 * cSize)
    throw new Error(`video frame too short for ${width}x${height}`);
  const at = bytes.byteOffset + HEADER_BYTES;
  return {
    width,
    height,
    sequence: view.getUint32(4, true),
    capturedUs: Number(view.getBigUint64(8, true)),
    rotation: view.getUint8(16) & 3,
    mirrored: view.getUint8(17) === 1,
    y: new Uint8Array(bytes.buffer, at, ySize),
    u: new Uint8Array(bytes.buffer, at + ySize, cSize),
    v: new Uint8Array(bytes.buffer, at + ySize + cSize, cSize),
  };
}

// Keeps channel frames past the message's call (channel bytes are lent for it): each good
// frame is copied into memory of the keeper's own, used again for the next, so none is
// allocated a frame. A message that is no frame throws and leaves the kept frame as it was.
export function frameKeeper() {
  let store = new Uint8Array(0);
  return (bytes) => {
    parseFrame(bytes);
    if (store.byteLength < bytes.byteLength) store = new Uint8Array(bytes.byteLength);
    store.set(bytes);
    return parseFrame(store.subarray(0, bytes.byteLength));
  };
}

// The frame's size on screen: a quarter turn swaps the sides.
export function displaySize(frame) {
  return frame.rotation & 1 ? [frame.height, frame.width] : [frame.width, frame.height];
}
