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

// Writes the RGBA of a frame into `out` (width × height × 4). A clamped array's store rounds
// to the nearest, halves to even, and clamps to 0..255.
export function convert(frame, out) {
  const { width, y, u, v } = frame;
  const half = width >> 1;
  let i = 0;
  for (let r = 0; r < frame.height; r++) {
    const row = r * width;
    const crow = (r >> 1) * half;
    for (let c = 0; c < width; c++) {
      const l = 1.164 * (y[row + c] - 16);
      const k = crow + (c >> 1);
      const cu = u[k] - 128;
      const cv = v[k] - 128;
      out[i] = l + 1.596 * cv;
      out[i + 1] = l - 0.392 * cu - 0.813 * cv;
      out[i + 2] = l + 2.017 * cu;
      out[i + 3] = 255;
      i += 4;
    }
  }
}

function cpu(canvas, ctx) {
  let image = null;
  let off = null;
  return {
    kind: 'cpu',
    draw(frame) {
      const { width, height } = frame;
      if (!image || image.width !== width || image.height !== height) {
        image = new ImageData(width, height);
        off = new OffscreenCanvas(width, height);
      }
      convert(frame, image.data);
      sizeTo(canvas, frame);
      if (frame.rotation === 0 && !frame.mirrored) {
        ctx.putImageData(image, 0, 0);
        return;
      }
      off.getContext('2d').putImageData(image, 0, 0);
      ctx.save();
      ctx.translate(canvas.width / 2, canvas.height / 2);
      if (frame.mirrored) ctx.scale(-1, 1);
      ctx.rotate((frame.rotation * Math.PI) / 2);
      ctx.drawImage(off, -width / 2, -height / 2);
      ctx.restore();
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
