// The chat-screens burst with the real engine: two installations of the real program under
// their pages (tests/page/host.mjs) on the rendezvous test server, contacts of each other. B
// has A's thread open; A sends 100 lines at once and B's page receives them as the engine's
// chat changes. Prints, per round, the time from A's last send to B showing all 100, the
// whole burst from A's first send, and B's worst frame gap (the chat-screens goals: every
// line within 1 s, no gap over 100 ms).
// Usage: QUINDREL_PAGE_HOST=build/app/page_host QUINDREL_RENDEZVOUS=build/quindrel/rendezvous/rendezvous_server
//        scripts/isolated node bench/e2e_burst.mjs
import { startBrowser, startInstallation, startRendezvous } from '../tests/page/host.mjs';
import { invoke, openPair } from './e2e_pair.mjs';

const server = await startRendezvous();
const browser = await startBrowser();
const a = await startInstallation({ server, browser });
const b = await startInstallation({ server, browser });
const figures = {};
try {
  const { A, B, keyB } = await openPair(a, b);
  let shown = await B.page.locator('.lines > li[data-id]').count();
  for (let round = 0; round < 3; ++round) {
    await B.page.evaluate(() => {
      window.__frames = [];
      const tick = (t) => { window.__frames.push(t); window.__raf = requestAnimationFrame(tick); };
      window.__raf = requestAnimationFrame(tick);
    });
    await B.page.waitForTimeout(200);
    const s0 = performance.now();
    await Promise.all(Array.from({ length: 100 }, (_, i) => invoke(A.page, 'chat_send', { key: keyB, text: `round ${round} line ${i}` })));
    const sent = performance.now();
    const want = shown + 100;
    await B.page.waitForFunction((n) => document.querySelectorAll('.lines > li[data-id]').length >= n, want,
      { polling: 'raf', timeout: 60000 });
    const done = performance.now();
    shown = want;
    (figures.allShownAfterLastSendMs ??= []).push(done - sent);
    (figures.allShownAfterFirstSendMs ??= []).push(done - s0);
    await B.page.waitForTimeout(300);
    (figures.worstFrameGapMs ??= []).push(await B.page.evaluate(() => {
      cancelAnimationFrame(window.__raf);
      const f = window.__frames;
      let worst = 0;
      for (let i = 1; i < f.length; ++i) worst = Math.max(worst, f[i] - f[i - 1]);
      return worst;
    }));
  }
  await A.close();
  await B.close();
} finally {
  await a.stop();
  await b.stop();
  await browser.close();
  await server.stop();
}
for (const [k, v] of Object.entries(figures))
  console.log(k.padEnd(28), v.map((x) => x.toFixed(1)).join('  '));
