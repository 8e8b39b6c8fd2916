// The Calls tab against the page host: call log entries are typed fixtures the host writes
// with the core's own writer. Usage: node --test calls.test.mjs (QUINDREL_PAGE_HOST).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, until } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const NOW = Date.UTC(2026, 11, 15, 12, 0, 0);
const MIN = 60000;
let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

const entry = (i, extra = {}) => ({ id: 'c' + i, key: '3f' + i, name: 'Peer ' + i, display: 'PR-' + i,
  direction: 'MISSED', atMs: NOW - (i + 1) * MIN, durationSec: 0, standing: 'Contact', ...extra });

async function openCalls(...outcomes) {
  await h.reset();
  if (outcomes.length) await h.queue('call_log', ...outcomes);
  const opened = await h.open({ locale: 'en-GB', timezoneId: 'UTC' }, (p) => p.clock.setFixedTime(NOW));
  await opened.page.click('[data-tab=calls]');
  return opened;
}
const rows = (page) => page.locator('.row');
const whens = (page) => page.locator('.row .when').allTextContents();

describe('calls tab', () => {
  it('lists the newest 30 of 45, also after switching filters and back', async () => {
    const { page, close } = await openCalls({ callLog: Array.from({ length: 45 }, (_, i) => entry(i)) });
    await page.waitForSelector('.row');
    assert.equal(await rows(page).count(), 30);
    assert.equal(await rows(page).last().locator('.name').textContent(), 'Peer 29');
    await page.click('button.pill:has-text("Received")');
    await page.waitForSelector('[data-testid=calls-empty]');
    assert.match(await page.textContent('[data-testid=calls-empty]'), /No received calls/);
    await page.click('button.pill:has-text("Missed")');
    assert.equal(await rows(page).count(), 30);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/calls.png' });
    await close();
  });

  it('writes when and how long', async () => {
    const cases = [
      [{ atMs: NOW - 59 * MIN }, '59 minutes ago'],
      [{ atMs: NOW - 60 * MIN }, '1 hour ago · 11:00 AM'],
      [{ atMs: NOW - 23 * 60 * MIN }, '23 hours ago · 01:00 PM'],
      [{ atMs: NOW, durationSec: 0 }, 'this minute'],
      [{ atMs: NOW, durationSec: 75 }, 'this minute · 1:15'],
    ];
    const { page, close } = await openCalls({ callLog: cases.map(([e], i) => entry(i, e)) });
    await page.waitForSelector('.row');
    assert.deepEqual(await whens(page), cases.map(([, t]) => t));
    // The clock moves; the drawn times stay until the list is drawn again.
    await page.clock.setFixedTime(NOW + 2 * 60 * MIN);
    await page.waitForTimeout(100);
    assert.equal((await whens(page))[0], '59 minutes ago');
    await page.click('button.pill:has-text("Dialed")');
    await page.click('button.pill:has-text("Missed")');
    await until(async () => (await whens(page))[0] !== '59 minutes ago', 'the list drawn again').catch(() => {});
    assert.notEqual((await whens(page))[0], '59 minutes ago');
    await close();
  });

  it('calls back Contacts only; requests and blocked peers can still be removed', async () => {
    const { page, close } = await openCalls(
      { callLog: [entry(0), entry(1, { standing: 'Request' }), entry(2, { standing: 'Blocked', name: null })] },
      { callLog: [entry(0), entry(2, { standing: 'Blocked', name: null })] });
    await page.waitForSelector('.row');
    const main = page.locator('.row .main');
    assert.deepEqual(await main.evaluateAll((b) => b.map((x) => x.disabled)), [false, true, true]);
    assert.equal(await page.locator('.row .back').count(), 1);
    assert.equal(await main.nth(2).getAttribute('aria-label'), 'Call back PR-2');

    await h.queue('call_dial', { err: { kind: 'Refused', detail: 'InACall' } });
    await main.nth(0).click();
    await page.waitForSelector('.alert:has-text("Call in progress")');
    assert.deepEqual((await h.calls('call_dial')).map((c) => c.body), [{ key: '3f0' }]);

    await rows(page).nth(1).click({ button: 'right' });
    await page.waitForSelector('[role=dialog]:has-text("Remove from call history?")');
    await page.click('[role=dialog] button:has-text("Remove")');
    await page.waitForSelector('[role=dialog]', { state: 'detached' });
    await h.queue('call_log', { callLog: [entry(0)] });
    await h.emit('call-state', { phase: 'ended' });
    await page.waitForFunction(() => document.querySelectorAll('.row').length === 1);
    assert.deepEqual((await h.calls('call_log_delete')).map((c) => c.body), [{ id: 'c1' }]);
    assert.equal((await h.calls('call_log')).length, 3);
    await close();
  });

  it('a dialog open when a call rings stays under the Call screen, and Escape leaves it for later', async () => {
    const { page, close } = await openCalls({ callLog: [entry(0)] });
    await rows(page).first().click({ button: 'right' });
    const dialog = page.locator('[role=dialog]:has-text("Remove from call history?")');
    await dialog.waitFor();
    await h.emit('call-state', { phase: 'ringing', key: '3f0' });
    await page.waitForSelector('[data-phase=ringing]');
    const onTop = () => page.evaluate(() => document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('[data-phase]')?.dataset.phase);
    assert.equal(await onTop(), 'ringing');
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 1, 'an unseen dialog is not closed');
    await h.emit('call-state', { phase: 'idle' });
    await page.waitForSelector('[data-phase=ringing]', { state: 'detached' });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await close();
  });

  it('"Ready to receive" waits for a call', async () => {
    const { page, close } = await openCalls({ callLog: [] });
    await page.click('button.ready');
    await until(async () => (await h.calls('call_wait')).length, 'the wait').catch(() => {});
    assert.deepEqual((await h.calls('call_wait')).map((c) => c.body), [{}]);
    await close();
  });

  it('shows no empty state before the first answer', async () => {
    const { page, close } = await openCalls({ hold: 'log' }, { callLog: [] });
    await page.waitForSelector('.pills');
    await page.waitForTimeout(200);
    assert.equal(await page.locator('[data-testid=calls-empty]').count(), 0);
    await h.control('release', { tag: 'log' });
    await page.waitForSelector('[data-testid=calls-empty]');
    await close();
  });
});
