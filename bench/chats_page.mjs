// The chat list and a 100-line thread in Debian's chromium against the page host: a burst of
// 100 "chat-change" events within 100 ms, each with one new line, and the paint of a 100-line
// thread after "chat_open" answers. Prints the figures; goals: no frame gap over 100 ms,
// every line on screen within 1 s of the last event, the thread painted within 100 ms.
// Usage: QUINDREL_PAGE_HOST=build/app/page_host scripts/isolated node bench/chats_page.mjs
import { startHost } from '../tests/page/host.mjs';

const NOW = Date.UTC(2026, 11, 15, 12, 0, 0);
const KEY = 'ab'.repeat(32);
const line = (id, at) => ({ id, mine: false, text: 'line ' + id, atMs: at, atUs: 0, kind: 'TEXT', imagePath: null,
  status: 'SENT', durationSec: 0, progress: 1, acknowledged: false, ttlSec: 0, expireAtMs: 0, forwarded: false });
const first = Array.from({ length: 100 }, (_, i) => line('m' + i, NOW - (100 - i) * 60000));
const heads = Array.from({ length: 30 }, (_, i) => ({
  key: i === 0 ? KEY : String(i).padStart(2, '0') + 'cd'.repeat(31), name: 'Peer ' + i, display: 'PR-' + i,
  last: line('l' + i, NOW - i * 60000), unread: i % 3, standing: 'Contact' }));

const h = await startHost();
const figures = {};
try {
  for (let round = 0; round < 3; ++round) {
    await h.reset();
    await h.queue('chat_heads', ...Array(400).fill({ ok: heads }));
    await h.queue('chat_open', { hold: 'open' }, { ok: first });
    const { page, close } = await h.open({ locale: 'en-US', timezoneId: 'UTC' });
    await page.waitForSelector('.heads .row');
    await page.click(`.row[data-key="${KEY}"] .open`);
    await page.waitForSelector('[data-screen=thread]');
    // In the page: from the end of the answer's body to the first frame with 100 lines.
    const painted = page.evaluate(() => new Promise((resolve) => {
      const check = () => {
        if (document.querySelectorAll('.lines > li[data-id]').length === 100) {
          requestAnimationFrame(() => requestAnimationFrame((t) => {
            const answer = performance.getEntriesByType('resource').find((e) => e.name.includes('/ipc/chat_open'));
            resolve(t - answer.responseEnd);
          }));
        } else requestAnimationFrame(check);
      };
      check();
    }));
    await h.control('release', { tag: 'open' });
    (figures.openPaintMs ??= []).push(await painted);

    await page.evaluate(() => {
      window.__frames = [];
      const tick = (t) => { window.__frames.push(t); window.__raf = requestAnimationFrame(tick); };
      window.__raf = requestAnimationFrame(tick);
    });
    await page.waitForTimeout(200);
    const b0 = performance.now();
    await Promise.all(Array.from({ length: 100 }, (_, i) =>
      h.emit('chat-change', { key: KEY, changed: [line('n' + i, NOW + i)], removed: [], unread: 0, news: true, timer: null, onScreen: true })));
    const burst = performance.now() - b0;
    const e0 = performance.now();
    await page.waitForFunction(() => document.querySelectorAll('.lines > li[data-id]').length === 200, null, { polling: 'raf' });
    (figures.lastLineAfterLastEventMs ??= []).push(performance.now() - e0);
    (figures.burstMs ??= []).push(burst);
    await page.waitForTimeout(300);
    const gap = await page.evaluate(() => {
      cancelAnimationFrame(window.__raf);
      const f = window.__frames;
      let worst = 0;
      for (let i = 1; i < f.length; ++i) worst = Math.max(worst, f[i] - f[i - 1]);
      return worst;
    });
    (figures.worstFrameGapMs ??= []).push(gap);
    await close();
  }
} finally {
  await h.stop();
}
for (const [k, v] of Object.entries(figures))
  console.log(k.padEnd(28), v.map((x) => x.toFixed(1)).join('  '));
