// The receiver's memory after a long burst, with the real engine: two installations of the
// real program under their pages (tests/page/host.mjs) on the rendezvous test server. B has
// A's thread open; A sends LINES lines (2,000) in rounds of 100, each round shown on B before
// the next. Prints B's engine (the page host process) RSS and PSS idle before the first
// round, when the last line is shown, and after SETTLE seconds (20) with nothing arriving,
// with the rise over idle and the rise per line.
// Usage: QUINDREL_PAGE_HOST=build/app/page_host QUINDREL_RENDEZVOUS=build/quindrel/rendezvous/rendezvous_server
//        scripts/isolated node bench/e2e_memory.mjs
import { readFileSync } from 'node:fs';
import { startBrowser, startInstallation, startRendezvous } from '../tests/page/host.mjs';
import { invoke, openPair } from './e2e_pair.mjs';

const LINES = Number(process.env.LINES || 2000);
const SETTLE = Number(process.env.SETTLE || 20);
const ROUND = 100;

// RSS, its anonymous part (the heap and stacks: the process's own) and PSS of one process in
// MiB, from the kernel's rollup. PSS moves with whatever else maps the same libraries.
function memory(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]);
  return { rss: kb('Rss') / 1024, anon: kb('Anonymous') / 1024, pss: kb('Pss') / 1024 };
}
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const server = await startRendezvous();
const browser = await startBrowser();
const a = await startInstallation({ server, browser });
// The receiver's host keeps no record of the page's calls and events (RECORD=1 keeps them):
// only the engine's memory is measured.
const b = await startInstallation({ server, browser, host: process.env.RECORD === '1' ? [] : ['--keep-nothing'] });
const rows = [];
let roundMs = [];
try {
  const { A, B, keyB } = await openPair(a, b);
  const pid = b.host.child.pid;
  // Idle: the engine has met its contact and shown a line; let start-up's work end first.
  await pause(SETTLE * 1000);
  rows.push(['idle', memory(pid)]);
  const s0 = performance.now();
  for (let sent = 0; sent < LINES; sent += ROUND) {
    const r0 = performance.now();
    await Promise.all(Array.from({ length: ROUND }, (_, i) =>
      invoke(A.page, 'chat_send', { key: keyB, text: `line ${sent + i} of the long burst, with some words to it` })));
    // The thread draws the newest lines; older ones may be held back above them.
    await B.page.waitForFunction(([first, n]) => {
      const text = Array.from(document.querySelectorAll('.lines > li'), (l) => l.textContent).join('\n').replace(/\s+/g, ' ');
      for (let i = first; i < first + n; ++i) if (!text.includes(`line ${i} of the long burst`)) return false;
      return true;
    }, [sent, ROUND], { polling: 200, timeout: Number(process.env.ROUND_MS || 120000) }).catch(async (e) => {
      const have = await B.page.evaluate(([first, n]) => {
        const text = Array.from(document.querySelectorAll('.lines > li'), (l) => l.textContent).join('\n').replace(/\s+/g, ' ');
        let k = 0;
        for (let i = first; i < first + n; ++i) k += text.includes(`line ${i} of the long burst`);
        return k + ' (' + document.querySelectorAll('.lines > li').length + ' drawn)';
      }, [sent, ROUND]);
      if (process.env.SHOT) await B.page.screenshot({ path: process.env.SHOT });
      throw new Error(`${have} of lines ${sent}..${sent + ROUND - 1} shown: ${e.message}`);
    });
    roundMs.push(performance.now() - r0);
  }
  const burstMs = performance.now() - s0;
  rows.push(['all shown', memory(pid)]);
  await pause(SETTLE * 1000);
  rows.push([`${SETTLE} s later`, memory(pid)]);
  await A.close();
  await B.close();
  roundMs.sort((x, y) => x - y);
  console.log(`${LINES} lines in ${(burstMs / 1000).toFixed(1)} s; a round of ${ROUND} median ${roundMs[roundMs.length >> 1].toFixed(0)} ms, worst ${roundMs[roundMs.length - 1].toFixed(0)} ms`);
} finally {
  await a.stop();
  await b.stop();
  await browser.close();
  await server.stop();
}
const idle = rows[0][1];
console.log('receiver engine'.padEnd(16), 'RSS MiB'.padStart(9), 'anon MiB'.padStart(9), 'PSS MiB'.padStart(9),
  'RSS rise'.padStart(9), 'KiB/line'.padStart(9));
for (const [what, m] of rows)
  console.log(what.padEnd(16), m.rss.toFixed(1).padStart(9), m.anon.toFixed(1).padStart(9), m.pss.toFixed(1).padStart(9),
    (m.rss - idle.rss).toFixed(1).padStart(9), ((m.rss - idle.rss) * 1024 / LINES).toFixed(2).padStart(9));
const settled = rows[rows.length - 1][1];
console.log(`settled ${(settled.rss - idle.rss).toFixed(1)} MiB RSS over the idle engine after ${LINES} lines (goal: within 5 MiB)`);
