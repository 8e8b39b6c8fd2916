// The page's start with a fake engine answering at once: from navigation to the Main shell's
// first frame, median of 10 loads, in the page host's WebKitGTK window under a private Xvfb
// and in Debian's chromium; and the page's first script after Brotli (quality 11, as embedded).
// Goals: under 200 ms in WebKitGTK; the first script under 300 KB.
// Usage: QUINDREL_PAGE_HOST=build/app/page_host scripts/isolated node bench/page_start.mjs [build]
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { brotliCompressSync, constants } from 'node:zlib';
import { startBus, startDisplay, startHost } from '../tests/page/host.mjs';

const RUNS = 10;
const median = (v) => { const s = [...v].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };
const fmt = (v) => `median ${median(v).toFixed(1)} ms (min ${Math.min(...v).toFixed(1)}, max ${Math.max(...v).toFixed(1)})`;

// The page host's own window: it prints "shell <ms>" for each load.
async function webkit() {
  const home = mkdtempSync(join(tmpdir(), 'nq-bench-'));
  const env = { HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config') };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const x = await startDisplay();
  const bus = await startBus();
  // One load more than measured: the first one also starts WebKit's processes.
  const host = spawn(process.env.QUINDREL_PAGE_HOST, ['--window', '--runs', String(RUNS + 1)],
    { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, ...env, ...x.env, ...bus.env } });
  const times = [];
  for await (const line of createInterface({ input: host.stdout })) {
    if (line.startsWith('shell ')) times.push(Number(line.slice(6)));
  }
  bus.stop();
  x.stop();
  rmSync(home, { recursive: true, force: true });
  return times;
}

async function chromium() {
  const h = await startHost();
  const times = [];
  for (let i = 0; i <= RUNS; ++i) {
    const { page, close } = await h.open({}, (p) => p.addInitScript(() => {
      new MutationObserver((_, o) => {
        if (!document.querySelector('.shell')) return;
        o.disconnect();
        requestAnimationFrame(() => { window.__shell = performance.now(); });
      }).observe(document, { childList: true, subtree: true });
    }));
    await page.waitForFunction(() => window.__shell !== undefined);
    times.push(await page.evaluate(() => window.__shell));
    await close();
  }
  await h.stop();
  return times;
}

const build = resolve(process.argv[2] ?? 'build');
const assets = join(build, 'ui/dist/assets');
// The first script (index-*.js) is what the first screen waits for; the others come later.
const sizes = { first: [0, 0], all: [0, 0] };
for (const f of readdirSync(assets).filter((n) => n.endsWith('.js'))) {
  const b = readFileSync(join(assets, f));
  const packed = brotliCompressSync(b, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT } }).length;
  for (const k of f.startsWith('index-') ? ['first', 'all'] : ['all']) {
    sizes[k][0] += b.length;
    sizes[k][1] += packed;
  }
}
const kib = ([raw, packed]) => `${(raw / 1024).toFixed(1)} KiB, after Brotli ${(packed / 1024).toFixed(1)} KiB`;
console.log(`first script: ${kib(sizes.first)} (goal under 300 KB); all scripts: ${kib(sizes.all)}`);
const w = (await webkit()).slice(1);
console.log(`WebKitGTK, navigation to the Main shell's first frame: ${fmt(w)} over ${w.length} loads (goal under 200 ms)`);
const c = (await chromium()).slice(1);
console.log(`chromium, navigation to the Main shell's first frame: ${fmt(c)} over ${c.length} loads`);
