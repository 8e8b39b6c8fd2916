// The video probe in chromium through the page host (the program's own probe commands):
// one run per size, 30 fps for 10 s, printing each report on one line.
// Usage: QUINDREL_PAGE_HOST=build/app/page_host node bench/video_probe.mjs [WxH ...]
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from '../tests/page/host.mjs';

const sizes = process.argv.slice(2).length ? process.argv.slice(2) : ['640x480', '1280x720', '1920x1080'];
for (const size of sizes) {
  const dir = mkdtempSync(join(tmpdir(), 'nq-probe-'));
  const out = join(dir, 'report.json');
  const h = await startHost({ env: { QUINDREL_PROBE: `video:${size}@30:10`, QUINDREL_PROBE_OUT: out } });
  const { close } = await h.open({ viewport: { width: 1920, height: 1080 } }, (page) =>
    page.on('console', (m) => m.type() === 'error' && console.error(`chromium ${size}: ${m.text()}`)));
  const end = Date.now() + 30_000;
  while (!existsSync(out) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  await new Promise((r) => setTimeout(r, 100));
  const report = existsSync(out) ? JSON.parse(readFileSync(out, 'utf8')) : null;
  delete report?.userAgent;
  console.log(`chromium ${size}: ${JSON.stringify(report)}`);
  await close();
  await h.stop();
  rmSync(dir, { recursive: true, force: true });
}
