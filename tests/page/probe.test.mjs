// The video probe screen against the page host running the program's own probe commands:
// a three-second stream drawn in chromium and the report the host writes.
// Usage: node --test probe.test.mjs (QUINDREL_PAGE_HOST).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const dir = mkdtempSync(join(tmpdir(), 'nq-probe-'));
const out = join(dir, 'report.json');
let h;
before(async () => (h = await startHost({ env: { QUINDREL_PROBE: 'video:320x240@30:3', QUINDREL_PROBE_OUT: out } })));
after(async () => {
  await h?.stop();
  rmSync(dir, { recursive: true, force: true });
});

describe('video probe screen', () => {
  it('draws the stream and hands over its report a second after the stream', async () => {
    const started = Date.now();
    // Every status the screen shows, noted as it changes: a loaded machine can pass the second of
    // "running" between two looks from here.
    const { page, close } = await h.open({}, (p) => p.addInitScript(() => {
      window.__statuses = [];
      new MutationObserver(() => {
        const t = document.querySelector('[data-testid=probe-status]')?.textContent;
        if (t && t !== window.__statuses.at(-1)) window.__statuses.push(t);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    }));
    await page.waitForSelector('h1:has-text("Video probe: 320x240 at 30 fps")');
    if (SHOTS) {
      await page.waitForSelector('[data-testid=probe-status]:has-text("running")');
      await page.screenshot({ path: SHOTS + '/probe.png' });
    }
    await page.waitForSelector('[data-testid=probe-status]:has-text("done")');
    const statuses = await page.evaluate(() => window.__statuses);
    assert.ok(statuses.some((t) => t.includes('running')), JSON.stringify(statuses));
    while (!existsSync(out)) await new Promise((r) => setTimeout(r, 20));
    assert.ok(Date.now() - started >= 4000);
    const text = readFileSync(out, 'utf8');
    assert.ok(!text.endsWith('\n'));
    const report = JSON.parse(text);
    assert.deepEqual(Object.keys(report), [...Object.keys(report)].sort());
    assert.deepEqual(report.probe, { fps: 30, height: 240, seconds: 3, width: 320 });
    // Chromium's GL here is software: the probe draws as the stage does, the 2D way.
    assert.equal(report.renderer, 'cpu');
    assert.equal(report.sent, 90);
    // A page that falls behind loses the oldest waiting frames, counted as missing once a later
    // one arrives; a loaded machine may also lose the first frames before the page takes any,
    // which are not counted, or get the last ones after the report. Three seconds of stream, not
    // one: on two cores with a build beside, a page took none of a one-second stream's frames.
    assert.ok(report.received >= 1 && report.received + report.missing <= 90, JSON.stringify(report));
    assert.ok(report.drawn >= 1 && report.drawn <= report.received);
    assert.equal(report.arrivalLatency.count, report.received);
    assert.equal(report.onScreenLatency.count, report.drawn);
    assert.match(text, /^\{\n {2}"arrivalLatency": \{\n {4}"count"/);
    await close();
  });
});
