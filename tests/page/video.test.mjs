// The video stage against the page host: packed test-pattern frames sent on the stage's
// channels, drawn by the WebGL2 renderer (chromium's software GL) and by the forced 2D one,
// and read back pixel by pixel. Usage: node --test video.test.mjs (QUINDREL_PAGE_HOST).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startHost } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const PEER = '3fa2c41b9d0e77aa55bb66cc';
const W = 64;
const H = 48;
let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

const ACTIVE = { phase: 'active', key: PEER, words: 'amber river falcon', route: 'host', sinceMs: Date.now(), audioProblem: '' };
const lens = (extra = {}) => ({ button: 'on', camera: true, share: 'on', peerShare: 'on', peerSending: true,
  active: true, askPerson: false, waiting: false, cameras: 1, zoom: 1, zoomLabel: '1×', focus: null, ...extra });

// A page in an active call with both pictures on; `renderer` forces 'cpu' (the 2D renderer)
// or 'webgl2' (chromium's GL here is software, where the page would draw the 2D way). WebGL
// keeps its drawing buffer here so the test can read it back.
// `second` opens another page beside the last one, keeping its channels.
async function openStage({ renderer = null, state = lens(), second = false } = {}) {
  if (!second) await h.reset();
  await h.queue('call_view', { ok: ACTIVE });
  await h.answer('video_state', { ok: state });
  const opened = await h.open({}, (p) => p.addInitScript((forced) => {
    if (forced) localStorage.setItem('videoRenderer', forced);
    const original = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (type, attrs) {
      return original.call(this, type, type === 'webgl2' ? { ...attrs, preserveDrawingBuffer: true } : attrs);
    };
  }, renderer));
  const attach = await attached(second ? 2 : 1);
  return { ...opened, remote: attach.remote.__channel, local: attach.local.__channel };
}

async function attached(n) {
  for (;;) {
    const calls = await h.calls('video_attach');
    if (calls.length >= n) return calls[n - 1].body;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The calls of a command once there are at least n of them.
async function calledTimes(name, n) {
  const end = Date.now() + 10_000;
  for (;;) {
    const calls = await h.calls(name);
    if (calls.length >= n || Date.now() > end) return calls;
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Sends a frame and waits until the canvas drew it.
async function show(page, channel, frame, canvas = 'theirs') {
  assert.equal(await h.frame(channel, { width: W, height: H, ...frame }), true);
  await page.waitForSelector(`[data-testid=${canvas}][data-sequence="${frame.sequence}"]`);
}

const pixels = (page, canvas = 'theirs') => page.evaluate((id) => {
  const c = document.querySelector(`[data-testid=${id}]`);
  const { width: w, height: hh } = c;
  if (c.dataset.renderer === 'webgl2') {
    const gl = c.getContext('webgl2');
    const raw = new Uint8Array(w * hh * 4);
    gl.readPixels(0, 0, w, hh, gl.RGBA, gl.UNSIGNED_BYTE, raw);
    const rows = [];
    for (let r = hh - 1; r >= 0; r--) rows.push(...raw.subarray(r * w * 4, (r + 1) * w * 4));
    return { w, h: hh, kind: 'webgl2', data: rows };
  }
  return { w, h: hh, kind: c.dataset.renderer, data: [...c.getContext('2d').getImageData(0, 0, w, hh).data] };
}, canvas);

// Where a shown pixel comes from in the frame: undo the mirror, then the quarter turns.
function source(dx, dy, dw, rotation, mirrored) {
  const x = mirrored ? dw - 1 - dx : dx;
  return [[x, dy], [dy, H - 1 - x], [W - 1 - x, H - 1 - dy], [W - 1 - dy, x]][rotation];
}

// The test pattern's colour at a frame pixel (picture 0), converted as BT.601 limited range.
function expected(sx, sy) {
  const y = 16 + ((sx + sy) % 220);
  const q = Math.floor((8 * (sx >> 1)) / W);
  const u = 64 + 40 * q - 128;
  const v = 192 - 40 * q - 128;
  const l = 1.164 * (y - 16);
  const clamp = (n) => Math.min(255, Math.max(0, Math.round(n)));
  return [clamp(l + 1.596 * v), clamp(l - 0.392 * u - 0.813 * v), clamp(l + 2.017 * u)];
}

// Linear chroma filtering mixes two chroma samples next to a band edge; nearest does not.
const nearBandEdge = (sx) => [16, 32, 48].some((e) => sx === e || sx === e - 1);

describe('video stage', () => {
  it('draws the same pixels with both renderers, in every rotation, mirrored or not', async () => {
    const gl = await openStage({ renderer: 'webgl2' });
    const cpu = await openStage({ renderer: 'cpu', second: true });
    let sequence = 0;
    for (const rotation of [0, 1, 2, 3]) {
      for (const mirrored of [false, true]) {
        const frame = { sequence: ++sequence, rotation, mirrored, pattern: 0 };
        await show(gl.page, gl.remote, frame);
        await show(cpu.page, cpu.remote, frame);
        const [a, b] = [await pixels(gl.page), await pixels(cpu.page)];
        assert.equal(a.kind, 'webgl2');
        assert.equal(b.kind, 'cpu');
        const size = rotation & 1 ? [H, W] : [W, H];
        assert.deepEqual([a.w, a.h], size);
        assert.deepEqual([b.w, b.h], size);
        let worstCpu = 0;
        let worstGl = 0;
        for (let dy = 0; dy < a.h; dy++) {
          for (let dx = 0; dx < a.w; dx++) {
            const [sx, sy] = source(dx, dy, a.w, rotation, mirrored);
            const want = expected(sx, sy);
            const i = (dy * a.w + dx) * 4;
            for (let ch = 0; ch < 3; ch++) {
              worstCpu = Math.max(worstCpu, Math.abs(b.data[i + ch] - want[ch]));
              if (!nearBandEdge(sx)) worstGl = Math.max(worstGl, Math.abs(a.data[i + ch] - b.data[i + ch]));
            }
          }
        }
        assert.ok(worstCpu <= 1, `cpu off by ${worstCpu} at rotation ${rotation} mirrored ${mirrored}`);
        assert.ok(worstGl <= 2, `webgl2 off by ${worstGl} at rotation ${rotation} mirrored ${mirrored}`);
      }
    }
    if (SHOTS) await gl.page.screenshot({ path: SHOTS + '/stage.png' });
    await gl.close();
    await cpu.close();
  });

  it('draws a new sequence only, keeps the last good frame, and attaches fresh channels at each showing', async () => {
    const { page, close, remote, local } = await openStage({ renderer: 'cpu' });
    await show(page, remote, { sequence: 0xffffffff, pattern: 0 });
    const first = await pixels(page);
    await h.frame(remote, { width: W, height: H, sequence: 0xffffffff, pattern: 9 });
    await h.frame(remote, { width: W, height: H, sequence: 3, pattern: 9, cut: 1 });
    await page.waitForTimeout(200);
    assert.deepEqual((await pixels(page)).data, first.data);
    await show(page, remote, { sequence: 4, pattern: 9 });
    assert.notDeepEqual((await pixels(page)).data, first.data);
    await show(page, local, { sequence: 1, mirrored: true }, 'own-canvas');

    // A failed poll removes the stage; the next showing attaches new channels.
    await h.answer('video_state', { err: 'no session' });
    await page.waitForSelector('[data-testid=stage]', { state: 'detached' });
    await h.answer('video_state', { ok: lens() });
    await page.waitForSelector('[data-testid=stage]');
    const again = await attached(2);
    assert.notEqual(again.remote.__channel, remote);
    assert.notEqual(again.local.__channel, local);
    assert.equal(await h.frame(remote, { width: W, height: H, sequence: 9 }), false);
    await close();
  });

  it('sends focus points, wheel notches and the tools the lens offers', async () => {
    const { page, close, local } = await openStage({ state: lens({ cameras: 1 }) });
    await show(page, local, { sequence: 1, mirrored: true }, 'own-canvas');
    // Left to choose, the page draws the 2D way on chromium's software GL.
    for (const id of ['theirs', 'own-canvas'])
      assert.equal(await page.getAttribute(`[data-testid=${id}]`, 'data-renderer'), 'cpu');
    assert.equal(await page.locator('[data-testid=switch]').count(), 0);
    assert.equal(await page.locator('[data-testid=focus]').count(), 0);
    // The box's rounded corners clip the very corner (the pointer unit test covers it).
    const box = await page.locator('[data-testid=own-canvas]').boundingBox();
    await page.click('[data-testid=own-canvas]', { position: { x: box.width / 4, y: box.height / 2 } });
    await page.hover('[data-testid=own-canvas]');
    await page.mouse.wheel(0, -100);
    await page.mouse.wheel(0, 250);
    assert.deepEqual((await calledTimes('video_focus_at', 1)).map((c) => c.body), [{ x: 0.75, y: 0.5 }]);
    assert.deepEqual((await calledTimes('video_zoom_wheel', 2)).map((c) => c.body), [{ notches: 1 }, { notches: -2.5 }]);

    await h.answer('video_state', { ok: lens({ cameras: 2, zoom: 2, zoomLabel: '2×', focus: { min: 0, max: 100, step: 5, value: null } }) });
    await page.waitForSelector('[data-testid=switch]');
    assert.equal(await page.textContent('[data-testid=zoom]'), '2×');
    await page.click('[data-testid=switch]');
    await page.click('[data-testid=zoom]');
    await page.locator('[data-testid=focus] input').fill('35');
    await page.click('[data-testid=focus] button:has-text("Auto")');
    assert.equal((await calledTimes('video_switch_camera', 1)).length, 1);
    assert.equal((await calledTimes('video_zoom_step', 1)).length, 1);
    assert.deepEqual((await calledTimes('video_focus', 2)).map((c) => c.body), [{ value: 35 }, { value: null }]);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/stage-own.png' });
    await close();
  });
});
