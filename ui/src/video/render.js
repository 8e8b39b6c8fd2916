// Draws parsed frames on a canvas: colour converted on the graphics processor through
// WebGL2 when the browser's WebGL runs on a graphics processor, else per pixel into a 2D
// canvas. Both use the same BT.601 limited-range conversion.
import { displaySize } from './frame.js';

const VERTEX = `#version 300 es
in vec2 corner;
uniform int turns;
uniform bool mirror;
out vec2 at;
void main() {
  vec2 s = vec2((corner.x + 1.0) * 0.5, (1.0 - corner.y) * 0.5);
  if (mirror) s.x = 1.0 - s.x;
  if (turns == 1) at = vec2(s.y, 1.0 - s.x);
  else if (turns == 2) at = vec2(1.0 - s.x, 1.0 - s.y);
  else if (turns == 3) at = vec2(1.0 - s.y, s.x);
  else at = s;
  gl_Position = vec4(corner, 0.0, 1.0);
}`;

const FRAGMENT = `#version 300 es
precision mediump float;
in vec2 at;
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
out vec4 colour;
void main() {
  float y = 1.164 * (texture(planeY, at).r - 16.0 / 255.0);
  float u = texture(planeU, at).r - 0.5;
  float v = texture(planeV, at).r - 0.5;
  colour = vec4(y + 1.596 * v, y - 0.392 * u - 0.813 * v, y + 2.017 * u, 1.0);
}`;

function sizeTo(canvas, frame) {
  const [w, h] = displaySize(frame);
  if (canvas.width === w && canvas.height === h) return false;
  canvas.width = w;
  canvas.height = h;
  return true;
}

function shader(gl, type, source) {
  const s = gl.createShader(type);
  gl.shaderSource(s, source);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error('shader: ' + gl.getShaderInfoLog(s));
  return s;
}

function webgl2(canvas, gl) {
  const program = gl.createProgram();
  gl.attachShader(program, shader(gl, gl.VERTEX_SHADER, VERTEX));
  gl.attachShader(program, shader(gl, gl.FRAGMENT_SHADER, FRAGMENT));
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error('shader: ' + gl.getProgramInfoLog(program));
  gl.useProgram(program);

  const corners = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, corners);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const corner = gl.getAttribLocation(program, 'corner');
  gl.enableVertexAttribArray(corner);
  gl.vertexAttribPointer(corner, 2, gl.FLOAT, false, 0, 0);

  const textures = ['planeY', 'planeU', 'planeV'].map((name, unit) => {
    const t = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.uniform1i(gl.getUniformLocation(program, name), unit);
    return t;
  });
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  const turns = gl.getUniformLocation(program, 'turns');
  const mirror = gl.getUniformLocation(program, 'mirror');

  // Storage is made again only when a plane's size changes; otherwise the samples are
  // replaced in place, which spares the driver an allocation per frame.
  const sizes = [null, null, null];
  const upload = (unit, plane, w, h) => {
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, textures[unit]);
    if (sizes[unit]?.[0] === w && sizes[unit]?.[1] === h) {
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, gl.RED, gl.UNSIGNED_BYTE, plane);
    } else {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, w, h, 0, gl.RED, gl.UNSIGNED_BYTE, plane);
      sizes[unit] = [w, h];
    }
  };

  return {
    kind: 'webgl2',
    draw(frame) {
      if (sizeTo(canvas, frame)) gl.viewport(0, 0, canvas.width, canvas.height);
      gl.uniform1i(turns, frame.rotation);
      gl.uniform1i(mirror, frame.mirrored ? 1 : 0);
      upload(0, frame.y, frame.width, frame.height);
      upload(1, frame.u, frame.width / 2, frame.height / 2);
      upload(2, frame.v, frame.width / 2, frame.height / 2);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    },
  };
}

// Where the pixel (sx, sy) of a w × h picture lands in a pixel array of it as shown, turned
// and mirrored: a linear map, so the first index and two steps say it all.
function placement(w, h, turn, mirrored) {
  const shownWidth = turn & 1 ? h : w;
  const at = (sx, sy) => {
    const [x, dy] = [[sx, sy], [h - 1 - sy, sx], [w - 1 - sx, h - 1 - sy], [sy, w - 1 - sx]][turn];
    return dy * shownWidth + (mirrored ? shownWidth - 1 - x : x);
  };
  const base = at(0, 0);
  return { base, right: at(1, 0) - base, down: at(0, 1) - base };
}

// Each colour value v of -512..1535 as the byte at (v + 512.5) | 0: rounded to the nearest
// and clamped to 0..255; the offset keeps the index positive for the | 0.
const CLAMP = Uint8Array.from({ length: 2048 }, (_, i) => Math.max(0, Math.min(255, i - 512)));
const OFFSET = 512.5;
// One pixel is one store of red, green, blue and an opaque alpha, in memory order.
const LITTLE = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
const pixel = LITTLE
  ? (r, g, b) => CLAMP[r | 0] | (CLAMP[g | 0] << 8) | (CLAMP[b | 0] << 16) | 0xff000000
  : (r, g, b) => ((CLAMP[r | 0] << 24) | (CLAMP[g | 0] << 16) | (CLAMP[b | 0] << 8) | 0xff) >>> 0;

// Writes the RGBA of a frame into `out` (a byte array of the picture as shown, 4 bytes a
// pixel) turned and mirrored here, so that drawing it is one copy. With a step above 1 only
// every step-th pixel of every step-th row is taken (the picture is then floor(width / step)
// by floor(height / step) before turning).
export function convert(frame, out, step = 1) {
  const { width, height, y, u, v } = frame;
  const pixels = new Uint32Array(out.buffer, out.byteOffset, out.byteLength >> 2);
  const half = width >> 1;
  const turn = frame.rotation & 3;
  const mirrored = frame.mirrored === true;
  // The colour of a luma sample with its block's chroma terms, offsets included.
  const put = (i, luma, rv, g, bu) => {
    const l = 1.164 * (luma - 16);
    pixels[i] = pixel(l + rv, l + g, l + bu);
  };
  if (step > 1) {
    const w = Math.floor(width / step);
    const h = Math.floor(height / step);
    const { base, right, down } = placement(w, h, turn, mirrored);
    for (let r = 0; r < h; r++) {
      const sy = r * step;
      const row = sy * width;
      const crow = (sy >> 1) * half;
      let i = base + r * down;
      for (let c = 0; c < w; c++) {
        const sx = c * step;
        const k = crow + (sx >> 1);
        const cu = u[k] - 128;
        const cv = v[k] - 128;
        put(i, y[row + sx], OFFSET + 1.596 * cv, OFFSET - 0.392 * cu - 0.813 * cv, OFFSET + 2.017 * cu);
        i += right;
      }
    }
    return;
  }
  const { base, right, down } = placement(width, height, turn, mirrored);
  // One chroma sample serves a 2 × 2 block.
  for (let r = 0; r < height; r += 2) {
    const top = r * width;
    const bottom = r + 1 < height ? top + width : -1;
    const crow = (r >> 1) * half;
    let i = base + r * down;
    for (let c = 0; c < width; c += 2) {
      const k = crow + (c >> 1);
      const cu = u[k] - 128;
      const cv = v[k] - 128;
      const rv = OFFSET + 1.596 * cv;
      const g = OFFSET - 0.392 * cu - 0.813 * cv;
      const bu = OFFSET + 2.017 * cu;
      const pair = c + 1 < width;
      put(i, y[top + c], rv, g, bu);
      if (pair) put(i + right, y[top + c + 1], rv, g, bu);
      if (bottom >= 0) {
        put(i + down, y[bottom + c], rv, g, bu);
        if (pair) put(i + right + down, y[bottom + c + 1], rv, g, bu);
      }
      i += 2 * right;
    }
  }
}

// The step at which a frame is converted for a canvas: the largest (up to 4) that still
// leaves twice the pixels the canvas is shown with, as the own picture's small box shows a
// camera frame; 1 while the canvas is not laid out.
export function stepFor(frame, shownWidth, shownHeight) {
  if (!(shownWidth > 0 && shownHeight > 0)) return 1;
  const [w, h] = displaySize(frame);
  return Math.max(1, Math.min(4, Math.floor(Math.min(w / (2 * shownWidth), h / (2 * shownHeight)))));
}

function cpu(canvas, ctx) {
  let image = null;
  return {
    kind: 'cpu',
    draw(frame) {
      const scale = globalThis.devicePixelRatio || 1;
      const step = stepFor(frame, canvas.clientWidth * scale, canvas.clientHeight * scale);
      const [w, h] = displaySize(frame).map((n) => Math.floor(n / step));
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
      }
      if (!image || image.width !== w || image.height !== h) image = new ImageData(w, h);
      convert(frame, image.data, step);
      ctx.putImageData(image, 0, 0);
    },
  };
}

// The page can be told which way to draw (tests compare the two ways).
const forced = () => {
  try {
    const k = globalThis.localStorage?.getItem('videoRenderer');
    return k === 'cpu' || k === 'webgl2' ? k : undefined;
  } catch {
    return undefined;
  }
};

// Whether the browser's WebGL is drawn by the processor (SwiftShader, llvmpipe and the like,
// as on a machine or display without a graphics driver). Every such frame is also read back
// for a software compositor: at 720p that draws under half the frames the 2D way draws.
// Asked once, on a canvas of its own (a canvas keeps the first kind of context it gave).
const SOFTWARE = /swiftshader|llvmpipe|softpipe|software|basic render/i;
let softwareGl;
export function isSoftwareGl(name) {
  return SOFTWARE.test(name || '');
}
function webglIsSoftware() {
  if (softwareGl !== undefined) return softwareGl;
  // The program's window knows (its WebGL names every renderer alike).
  softwareGl = globalThis.__nqBridge?.softwareGl === true;
  if (softwareGl) return true;
  try {
    const gl = globalThis.document?.createElement('canvas').getContext('webgl2');
    if (gl) {
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      softwareGl = isSoftwareGl(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
      gl.getExtension('WEBGL_lose_context')?.loseContext();
    }
  } catch {
    /* no answer: taken as a graphics processor */
  }
  return softwareGl;
}

// A renderer for the canvas, or null when it gives neither context. A shader that does not
// compile throws with its log.
export function makeRenderer(canvas, { kind } = {}) {
  const want = kind ?? forced() ?? (webglIsSoftware() ? 'cpu' : undefined);
  if (want !== 'cpu') {
    const gl = canvas.getContext('webgl2');
    if (gl) return webgl2(canvas, gl);
  }
  const ctx = canvas.getContext('2d');
  return ctx ? cpu(canvas, ctx) : null;
}
