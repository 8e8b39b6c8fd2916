// The Settings screen in chromium against the page host. Usage: node --test settings.test.mjs
// (QUINDREL_PAGE_HOST; QUINDREL_PAGE_SHOTS names a folder for screenshots).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startHost } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const T0 = Date.UTC(2026, 11, 15, 12, 0, 0);
// The test build's debug password (its check value is the default of QUINDREL_DEBUG_HASH).
const TEST_PASSWORD = 'route-check';
let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

const until = async (fn, what) => {
  for (let i = 0; i < 100; ++i) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('timed out waiting for ' + what);
};
const lastSet = async () => {
  const sets = await h.calls('settings_set');
  return sets.length ? sets[sets.length - 1].body.next : null;
};

// The shell with the Settings pane open.
async function openSettings({ settings = {}, available = true, devices = null, contacts = null, version = '0.1.0',
  storage = {} } = {}) {
  await h.reset();
  await h.queue('app_lock_available', { ok: available });
  await h.queue('settings_get', { settings });
  if (devices) await h.queue('devices_list', { ok: devices });
  if (contacts) await h.queue('contacts', { ok: contacts }, { ok: contacts });
  if (version) await h.queue('core_info', { ok: { version } }, { ok: { version } });
  else await h.queue('core_info', { ok: {} }, { err: { kind: 'Failed', detail: 'no core' } });
  const opened = await h.open({ viewport: { width: 1200, height: 900 } }, async (p) => {
    await p.clock.install({ time: T0 });
    await p.addInitScript((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, storage);
  });
  const { page } = opened;
  page.setDefaultTimeout(5000);
  await page.waitForSelector('.shell');
  await until(async () => (await h.calls('settings_get')).length, 'settings');
  await page.waitForTimeout(100);
  await page.click('header button[aria-label="Settings"]');
  await page.waitForSelector('[data-screen=settings]');
  await until(async () => (await h.calls('devices_list')).length, 'devices');
  await page.waitForTimeout(100);
  return opened;
}

describe('settings screen', () => {
  it('shows every section in order, and a switch row changes its member', async () => {
    const { page, close } = await openSettings();
    const order = await page.$$eval('[data-screen=settings] section', (s) => s.map((x) => x.dataset.section));
    assert.deepEqual(order, ['quality', 'appearance', 'sounds', 'notifications', 'privacy', 'blocked', 'computer',
      'help', 'proxy', 'language', 'data', 'about']);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/settings.png', fullPage: false });
    if (SHOTS) {
      await page.setViewportSize({ width: 1200, height: 5200 });
      for (let i = 0; i < 4; ++i)
        await page.screenshot({ path: `${SHOTS}/settings-${i}.png`, clip: { x: 420, y: i * 1300, width: 780, height: 1300 } });
      await page.setViewportSize({ width: 1200, height: 900 });
    }
    await page.click('[data-testid=readReceipts] .title');
    await until(lastSet, 'a change');
    assert.equal((await lastSet()).readReceipts, false);
    assert.equal(await page.isChecked('[data-testid=readReceipts] input'), false);
    await page.click('[data-value=data_saver]');
    await until(async () => (await lastSet()).callQuality === 'data_saver', 'quality');
    assert.equal((await lastSet()).readReceipts, false, 'the whole object is written');
    await close();
  });
});
