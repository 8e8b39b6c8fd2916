// The chat list and a 100-line thread against the page host, in Debian's chromium and in the
// host's own WebKitGTK window (under a private Xvfb): a burst of 100 "chat-change" events
// within 100 ms, each with one new line, and the paint of a 100-line thread after "chat_open"
// answers. Prints the figures of both side by side; goals: no frame gap over 100 ms, every
// line on screen within 1 s of the last event, the thread painted within 100 ms (its newest
// lines; all 100 rows are drawn a frame later).
// Usage: QUINDREL_PAGE_HOST=build/app/page_host scripts/isolated node bench/chats_page.mjs
//        [chromium|webkit] (both when not named)
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBus, startDisplay, startHost } from '../tests/page/host.mjs';

const NOW = Date.UTC(2026, 11, 15, 12, 0, 0);
const KEY = 'ab'.repeat(32);
const ROUNDS = Number(process.env.ROUNDS || 5);
const line = (id, at) => ({ id, mine: false, text: 'line ' + id, atMs: at, atUs: 0, kind: 'TEXT', imagePath: null,
  status: 'SENT', durationSec: 0, progress: 1, acknowledged: false, ttlSec: 0, expireAtMs: 0, forwarded: false });
const first = Array.from({ length: 100 }, (_, i) => line('m' + i, NOW - (100 - i) * 60000));
const heads = Array.from({ length: 30 }, (_, i) => ({
  key: i === 0 ? KEY : String(i).padStart(2, '0') + 'cd'.repeat(31), name: 'Peer ' + i, display: 'PR-' + i,
  last: line('l' + i, NOW - i * 60000), unread: i % 3, standing: 'Contact' }));
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// What runs in the page, the same in both browsers. Each takes one JSON argument.
const inPage = {
  has: (selector) => !!document.querySelector(selector),
  click: (selector) => document.querySelector(selector).click(),
  // From the end of the answer's body to the end of the first frame that shows the newest
  // line, and of the first with all 100: a timer set in a frame's callback runs once that frame
  // has been painted, before any timer the page sets later.
  openPaint: () => new Promise((resolve) => {
    const out = {};
    const since = () => performance.now() - performance.getEntriesByType('resource').find((e) => e.name.includes('/ipc/chat_open')).responseEnd;
    const check = () => {
      if (!('newest' in out) && document.querySelector('.lines > li[data-id="m99"]')) {
        out.newest = null;
        setTimeout(() => (out.newest = since()), 0);
      }
      if (document.querySelectorAll('.lines > li[data-id]').length === 100) {
        setTimeout(() => {
          out.all = since();
          resolve(out);
        }, 0);
      } else requestAnimationFrame(check);
    };
    check();
  }),
  recordFrames: () => {
    window.__frames = [];
    const tick = (t) => { window.__frames.push(t); window.__raf = requestAnimationFrame(tick); };
    window.__raf = requestAnimationFrame(tick);
  },
  // Resolves on the first frame that shows `n` lines.
  lines: (n) => new Promise((resolve) => {
    const check = () => (document.querySelectorAll('.lines > li[data-id]').length === n ? resolve(true) : requestAnimationFrame(check));
    check();
  }),
  worstGap: () => {
    cancelAnimationFrame(window.__raf);
    const f = window.__frames;
    let worst = 0;
    for (let i = 1; i < f.length; ++i) worst = Math.max(worst, f[i] - f[i - 1]);
    return worst;
  },
};

// A driver: open() gives a freshly loaded page showing the list, run(fn, arg) runs one of the
// in-page functions there, close() ends the page.
async function chromiumDriver() {
  const h = await startHost();
  let current = null;
  return {
    h,
    async open() {
      current = await h.open({ locale: 'en-US', timezoneId: 'UTC' });
      await current.page.waitForSelector('.heads .row');
    },
    run: (fn, arg) => current.page.evaluate(fn, arg),
    close: () => current.close(),
    stop: () => h.stop(),
  };
}

async function webkitDriver() {
  const home = mkdtempSync(join(tmpdir(), 'nq-chats-bench-'));
  const env = { HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config'), TZ: 'UTC' };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const x = await startDisplay();
  const bus = await startBus({ daemon: false });
  const h = await startHost({ env: { ...env, ...x.env, ...bus.env }, host: ['--window'], browser: false });
  const run = (fn, arg) => h.evaluate(`return await (${fn})(${JSON.stringify(arg ?? null)})`);
  const until = async (fn, arg) => {
    for (let i = 0; i < 600; ++i) {
      try {
        if (await run(fn, arg)) return;
      } catch { /* the page is between loads */ }
      await pause(25);
    }
    throw new Error('timed out in the window');
  };
  return {
    h,
    async open() {
      // A fresh load: the old page is marked so that it is not taken for the new one.
      await run(() => { window.__stale = true; setTimeout(() => location.reload(), 0); return true; });
      await until(() => !window.__stale && !!document.querySelector('.heads .row'));
    },
    run,
    close: async () => {},
    async stop() {
      await h.stop();
      bus.stop();
      x.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

async function measure(driver) {
  const { h } = driver;
  const figures = {};
  for (let round = 0; round < ROUNDS; ++round) {
    await h.reset();
    await h.queue('chat_heads', ...Array(400).fill({ ok: heads }));
    await h.queue('chat_open', { hold: 'open' }, { ok: first });
    await driver.open();
    await driver.run(inPage.click, `.row[data-key="${KEY}"] .open`);
    for (let i = 0; !(await driver.run(inPage.has, '[data-screen=thread]')); ++i) {
      if (i > 400) throw new Error('the thread did not open');
      await pause(10);
    }
    const painted = driver.run(inPage.openPaint);
    await pause(50);
    await h.control('release', { tag: 'open' });
    const open = await painted;
    (figures.openPaintMs ??= []).push(open.newest);
    (figures.openAllRowsMs ??= []).push(open.all);

    await driver.run(inPage.recordFrames);
    await pause(200);
    const b0 = performance.now();
    await Promise.all(Array.from({ length: 100 }, (_, i) =>
      h.emit('chat-change', { key: KEY, changed: [line('n' + i, NOW + i)], removed: [], unread: 0, news: true, timer: null, onScreen: true })));
    const burst = performance.now() - b0;
    const e0 = performance.now();
    await driver.run(inPage.lines, 200);
    (figures.lastLineAfterLastEventMs ??= []).push(performance.now() - e0);
    (figures.burstMs ??= []).push(burst);
    await pause(300);
    (figures.worstFrameGapMs ??= []).push(await driver.run(inPage.worstGap));
    await driver.close();
  }
  return figures;
}

const which = process.argv[2];
const results = {};
for (const [name, make] of [['chromium', chromiumDriver], ['webkit', webkitDriver]]) {
  if (which && which !== name) continue;
  const driver = await make();
  try {
    results[name] = await measure(driver);
  } finally {
    await driver.stop();
  }
}
const names = Object.keys(results);
// Each figure as its median, then every round (the first includes the page's cold start).
const median = (v) => { const s = [...v].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };
const width = 12 + 7 * ROUNDS;
console.log(''.padEnd(26) + names.map((n) => n.padEnd(width)).join(''));
for (const k of Object.keys(results[names[0]]))
  console.log(k.padEnd(26) + names.map((n) => (median(results[n][k]).toFixed(1).padStart(6) + ' |' +
    results[n][k].map((x) => x.toFixed(0).padStart(6)).join('')).padEnd(width)).join(''));
