// A 720p30 video call between two installations of the real program under their pages (the
// developer build's test-pattern camera, a direct call over a host address of the test
// network, as tests/page/video_e2e.test.mjs sets it up), both cameras on for 30 s: prints
// per side the frames drawn per second (goal: at least 29), the frames the page's channel
// dropped (goal: none) and the drawn picture's size.
// With E2E_PAGES=window each side's page is the program's own window (WebKitGTK on a
// display of its own, the command scheme, channels pushed through the web process's
// bridge); else each page is in chromium over the host's loopback transport.
// Usage: QUINDREL_PAGE_HOST=build/app/page_host QUINDREL_RENDEZVOUS=build/quindrel/rendezvous/rendezvous_server
//        [E2E_PAGES=window] scripts/isolated node bench/e2e_video.mjs
import { startBrowser, startDisplay, startInstallation } from '../tests/page/host.mjs';
import { addByCode, callAndAnswer, hostAddress, ownCode, startCallNetwork } from '../tests/page/pair.mjs';
import { windowPage } from '../tests/page/window_page.mjs';

const SECONDS = Number(process.env.SECONDS_OF_VIDEO || 30);
const WINDOW = process.env.E2E_PAGES === 'window';
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

hostAddress();
const network = await startCallNetwork({ camera: true });
const displays = WINDOW ? [await startDisplay(), await startDisplay()] : [];
const browser = WINDOW ? false : await startBrowser();
const side = (i) => startInstallation({
  server: network, browser, env: { ...network.env, ...displays[i]?.env }, host: WINDOW ? ['--program-window'] : [],
});
const a = await side(0);
const b = await side(1);
const open = (inst) => WINDOW ? { page: windowPage(inst.host), close: async () => {} }
  : inst.host.open({ viewport: { width: 1280, height: 800 } });
try {
  const A = await open(a), B = await open(b);
  const dropped = { A: 0, B: 0 };
  for (const [name, p] of [['A', A.page], ['B', B.page]])
    p.on('response', (r) => {
      if (r.url().includes('/ipc/__channel/pull/')) dropped[name] += Number(r.headers()['x-nq-dropped'] || 0);
    });
  // In the window the page's own count is read.
  const ownDropped = (p) => p.evaluate(() => Number(document.querySelector('[data-testid=theirs]')?.dataset.dropped ?? 0));
  const codeB = await ownCode(B.page);
  await addByCode(A.page, codeB, 'Bea', a.host);
  await callAndAnswer(A.page, B.page, 'Bea');
  await A.page.click('[data-testid=video-button]:enabled', { timeout: 20000 });
  await B.page.click('[data-testid=video-ask] .btn-primary', { timeout: 20000 });
  for (const p of [A.page, B.page])
    await p.waitForFunction(() => Number(document.querySelector('[data-testid=theirs]')?.dataset.sequence ?? -1) >= 0, null, { timeout: 30000 });
  // The call starts at 640x480 and climbs to 960x720 (the 4:3 of the camera's 720p) once the
  // measured rate has held for 10 s; the figures are of the top picture.
  for (const p of [A.page, B.page])
    await p.waitForFunction(() => document.querySelector('[data-testid=theirs]')?.width === 960, null, { timeout: 60000 });
  await pause(2000);  // past the new key frame
  const watch = (p) => p.evaluate(() => {
    const c = document.querySelector('[data-testid=theirs]');
    window.__draws = 0;
    window.__first = Number(c.dataset.sequence);
    new MutationObserver((records) => { window.__draws += records.length; }).observe(c, { attributes: true, attributeFilter: ['data-sequence'] });
  });
  const read = (p) => p.evaluate(() => {
    const c = document.querySelector('[data-testid=theirs]');
    return { draws: window.__draws, sequences: Number(c.dataset.sequence) - window.__first, size: `${c.width}x${c.height}`,
      renderer: c.dataset.renderer };
  });
  dropped.A = 0; dropped.B = 0;
  const before = WINDOW ? await Promise.all([ownDropped(A.page), ownDropped(B.page)]) : null;
  await Promise.all([watch(A.page), watch(B.page)]);
  await pause(SECONDS * 1000);
  const [ra, rb] = await Promise.all([read(A.page), read(B.page)]);
  if (WINDOW) {
    const after = await Promise.all([ownDropped(A.page), ownDropped(B.page)]);
    dropped.A = after[0] - before[0];
    dropped.B = after[1] - before[1];
  }
  for (const [name, r] of [['A', ra], ['B', rb]])
    console.log(`${name}: ${(r.draws / SECONDS).toFixed(1)} frames drawn per second (${r.draws} in ${SECONDS} s, ` +
      `${r.sequences} sequence numbers), ${dropped[name]} dropped by the channel, picture ${r.size} (${r.renderer})`);
  await A.page.click('button:has-text("End call")');
  await A.close();
  await B.close();
} finally {
  await a.stop();
  await b.stop();
  if (browser) await browser.close();
  for (const d of displays) d.stop();
  await network.stop();
}
