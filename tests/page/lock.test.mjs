// The app lock, the Recovery and Keyring screens and the Me screen with the identity's move,
// in chromium against the page host. Usage: node --test lock.test.mjs (QUINDREL_PAGE_HOST).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, until } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const T0 = Date.UTC(2026, 11, 15, 12, 0, 0);
const S = 1000;
let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());


// The page's night paint says which settings it holds: the system is dark, the answered
// settings say day and each change says night. The lock store looks at the away time from
// the moment the first settings are taken, in the same turn of the page.
const night = (page, on, what) => until(() => page.evaluate((n) => document.documentElement.dataset.night === n, String(on)), what);

// The shell with the lock store started: availability and the first settings answered.
async function openShell({ available = true, settings = {}, loads = 1 } = {}) {
  await h.reset();
  for (let i = 0; i < loads; ++i) {
    await h.queue('app_lock_available', { ok: available });
    await h.queue('settings_get', { ok: { night: 'day', ...settings } });
  }
  const opened = await h.open({ colorScheme: 'dark' }, (p) => p.clock.setFixedTime(T0));
  // Under the cover the shell is there but not drawn.
  await opened.page.waitForSelector('.shell', { state: 'attached' });
  await night(opened.page, false, 'the first settings taken');
  return opened;
}
const at = (page, ms) => page.clock.setFixedTime(T0 + ms);
const blur = (page) => page.evaluate(() => window.dispatchEvent(new Event('blur')));
const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
const visibility = (page, hidden) => page.evaluate((hd) => {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hd });
  document.dispatchEvent(new Event('visibilitychange'));
}, hidden);
const isLocked = async (page) => (await page.locator('[data-screen=lock]').count()) === 1;
async function settingsChange(page, members) {
  await h.emit('settings-change', { appLock: true, appLockTimeout: '1m', night: 'night', ...members });
  await night(page, true, 'the change taken');
}
// The page's next task: what an event it was given did has been done and drawn.
const settled = (page) => page.evaluate(() => new Promise((r) => setTimeout(r)));

async function unlockFromCover(page) {
  await h.queue('app_unlock', { ok: true });
  await page.click('[data-screen=lock] button');
  await until(async () => !(await isLocked(page)), 'unlocked');
}

describe('app lock', () => {
  it('starts locked with the setting on, and unlocks only on true', async () => {
    const { page, close } = await openShell({ settings: { appLock: true } });
    // The cover may draw late on a loaded machine.
    await until(() => isLocked(page), 'the cover').catch(() => {});
    assert.ok(await isLocked(page));
    if (SHOTS) await page.screenshot({ path: SHOTS + '/lock.png' });
    await h.queue('app_unlock', { ok: false }, { err: { kind: 'Failed', detail: 'Authentication service cannot retrieve authentication info (PAM 9)' } });
    await page.click('[data-screen=lock] button');
    await until(async () => (await h.calls('app_unlock')).length === 1, 'first unlock');
    await page.waitForTimeout(100);
    assert.ok(await isLocked(page));
    assert.equal(await page.locator('[data-screen=lock] [role=alert]').count(), 0, 'false shows no text');
    await page.click('[data-screen=lock] button');
    await page.waitForSelector('[data-screen=lock] [role=alert]');
    assert.match(await page.textContent('[data-screen=lock] [role=alert]'), /PAM 9/);
    assert.deepEqual((await h.calls('app_unlock'))[0].body, { reason: 'Unlock to open your conversations.' });
    await unlockFromCover(page);
    await close();
  });

  // Each case: the steps after an unlocked start with the setting on; whether it locks.
  for (const [name, timeout, steps, locks] of [
    ['away 59 s', '1m', async (p) => { await at(p, 0); await blur(p); await at(p, 59 * S); await focus(p); }, false],
    ['away 60 s', '1m', async (p) => { await at(p, 0); await blur(p); await at(p, 60 * S); await focus(p); }, true],
    ['blur, hidden, visible at 70 s', '1m', async (p) => {
      await at(p, 0); await blur(p); await at(p, 10 * S); await visibility(p, true);
      await at(p, 70 * S); await visibility(p, false);
    }, true],
    ['an odd delay counts as a minute', '2m', async (p) => { await at(p, 0); await blur(p); await at(p, 60 * S); await focus(p); }, true],
    ['five minutes wait for five', '5m', async (p) => { await at(p, 0); await blur(p); await at(p, 299 * S); await focus(p); }, false],
  ]) {
    it(`${name} ${locks ? 'locks' : 'does not lock'}`, async () => {
      const { page, close } = await openShell({ settings: { appLock: false } });
      await settingsChange(page, { appLockTimeout: timeout });
      assert.ok(!(await isLocked(page)), 'turning the lock on does not lock at once');
      await steps(page);
      // A lock is awaited (the cover may draw late on a loaded machine); no lock is looked
      // for once the page has handled the return.
      if (locks) {
        await until(() => isLocked(page), 'the lock');
      } else {
        await settled(page);
        assert.equal(await isLocked(page), false);
      }
      await close();
    });
  }

  it('never locks while unavailable', async () => {
    const { page, close } = await openShell({ available: false, settings: { appLock: true } });
    assert.ok(!(await isLocked(page)));
    await at(page, 0); await blur(page); await at(page, 600 * S); await focus(page);
    await settled(page);
    assert.ok(!(await isLocked(page)));
    await close();
  });

  it('starts locked again after a reload, and stays locked when the setting goes off', async () => {
    const { page, close } = await openShell({ settings: { appLock: true }, loads: 2 });
    await unlockFromCover(page);
    await page.reload();
    await page.waitForSelector('[data-screen=lock]');
    await settingsChange(page, { appLock: false });
    assert.ok(await isLocked(page));
    await close();
  });

  // What the cover hides stays out of reach: keys, Tab, selection and clicks, and the data
  // commands the program refuses until the sign-in opens it.
  it('locks the shell under the cover, and the program refuses data commands', async () => {
    const { page, close } = await openShell({ settings: { appLock: true } });
    assert.ok(await isLocked(page));
    for (let i = 0; i < 4; ++i) await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => document.activeElement?.closest('[data-screen=lock]') != null),
      'Tab stays in the cover');
    await page.keyboard.press('Control+A');
    const selected = await page.evaluate(() => String(window.getSelection()));
    assert.ok(!selected.includes('Private calls and messages'), 'nothing of the shell is selected: ' + selected);
    assert.equal(await page.locator('.shell[inert]').count(), 1);
    const hit = await page.evaluate(() => document.elementFromPoint(20, 20)?.closest('.shell') != null);
    assert.ok(!hit, 'a click lands on the cover');
    // As typed in the page's console: the command sent straight to the program.
    const asked = async (name) => page.evaluate(async (n) => {
      const res = await fetch(location.origin + '/ipc/' + n,
        { method: 'POST', body: '{}', headers: { 'content-type': 'text/plain;charset=UTF-8' } });
      const value = await res.json();
      return res.headers.get('x-nq-outcome') === 'ok' ? 'answered' : value;
    }, name);
    const before = (await h.calls('contacts')).length;
    assert.deepEqual(await asked('contacts'), { kind: 'Locked', detail: 'the app is locked: unlock it first' });
    assert.equal((await h.calls('contacts')).length, before, 'the handler was never reached');
    await h.queue('contacts', { ok: [] });
    await unlockFromCover(page);
    assert.equal(await page.locator('.shell[inert]').count(), 0);
    assert.equal(await asked('contacts'), 'answered');
    await close();
  });

  it('covers a dialog left open', async () => {
    const { page, close } = await openShell({ settings: { appLock: false } });
    await settingsChange(page, {});
    await h.queue('me', { ok: card(29) });
    await page.click('button.me');
    await page.waitForSelector('[data-action=export]');
    await h.queue('app_unlock', { ok: true });
    await h.queue('identity_export', { ok: { path: '/home/u/Downloads/quindrel-identity-2026-12-15.zip', code: 'ABCD-EFGH-JKMN-PQRS-TVWX' } });
    await page.click('[data-action=export]');
    await page.waitForSelector('[data-testid=transfer-code]');
    await at(page, 0); await blur(page); await at(page, 61 * S); await focus(page);
    await page.waitForSelector('[data-screen=lock]');
    const top = await page.evaluate(() => document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('[data-screen=lock]') != null);
    assert.ok(top, 'the cover is above the dialog');
    await close();
  });
});

describe('recovery and keyring', () => {
  async function openRecovery(...outcomes) {
    await h.reset();
    await h.queue('me', { err: { kind: 'NoIdentity', detail: 'the vault did not open' } });
    for (const [name, o] of outcomes) await h.queue(name, o);
    const opened = await h.open();
    await opened.page.waitForSelector('[data-screen=recovery]');
    return opened;
  }

  it('starts over, then restarts', async () => {
    const { page, close } = await openRecovery(['identity_start_over', { ok: null }], ['app_restart', { ok: null }]);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/recovery.png' });
    assert.deepEqual(await page.locator('[data-testid=move-panel] button').allTextContents(), ['Import identity']);
    await page.click('button:has-text("Start a new identity")');
    await page.click('button.btn-danger');
    await until(async () => (await h.calls('app_restart')).length, 'restart');
    const names = (await h.calls()).map((c) => c.name).filter((n) => n === 'identity_start_over' || n === 'app_restart');
    assert.deepEqual(names, ['identity_start_over', 'app_restart']);
    await close();
  });

  // "app_restart" is never answered (the program restarts), so only the start over can fail.
  for (const [name, outcomes] of [
    ['the start over', [['identity_start_over', { err: { kind: 'NotSaved', detail: 'disk full' } }]]],
  ]) {
    it(`shows the failure when ${name} fails, and closes the question`, async () => {
      const { page, close } = await openRecovery(...outcomes);
      await page.click('button:has-text("Start a new identity")');
      await page.click('button.btn-danger');
      await page.waitForSelector('[data-testid=recovery-failed]');
      assert.equal(await page.textContent('[data-testid=recovery-failed]'), 'That did not work. Try again, or import an identity export.');
      assert.equal(await page.locator('[role=dialog]').count(), 0);
      await close();
    });
  }

  it('sets the direction of the English-only texts by their own content in Arabic', async () => {
    for (const [kind, screen] of [['NoIdentity', 'recovery'], ['KeystoreSilent', 'keyring']]) {
      await h.reset();
      await h.queue('me', { err: { kind } });
      const { page, close } = await h.open({ locale: 'ar' });
      await page.waitForSelector(`[data-screen=${screen}]`);
      assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
      const dirs = await page.locator(`[data-screen=${screen}] :is(h1, .card > p)`).evaluateAll((es) =>
        es.map((e) => [e.textContent.slice(0, 12), getComputedStyle(e).direction]));
      assert.ok(dirs.length >= 2, JSON.stringify(dirs));
      for (const [t, d] of dirs) assert.equal(d, /[A-Za-z]/.test(t) ? 'ltr' : 'rtl', t);
      if (SHOTS) await page.screenshot({ path: `${SHOTS}/${screen}-ar.png` });
      await close();
    }
  });

  it('tries the keyring again until me answers, saying to start it only where it could not be reached', async () => {
    await h.reset();
    const unreachable = { err: { kind: 'KeystoreUnreachable' } };
    const silent = { err: { kind: 'KeystoreSilent', detail: 'no answer in 20 s' } };
    await h.queue('me', unreachable, silent, { ok: card(21) });
    const { page, close } = await h.open();
    const body = 'Quindrel keeps the key to your identity in the system keyring (on Linux, the login keyring). It has not answered: it may be locked, or waiting for its password in another window. Unlock it, then try again.';
    const texts = () => page.locator('[data-screen=keyring] p').allTextContents();
    await page.waitForSelector('[data-testid=keyring-start]');
    assert.deepEqual(await texts(), [body,
      'It refused, or could not be reached. If it is not running, start it (on Linux, gnome-keyring), then try again.']);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/keyring.png' });
    await page.click('[data-screen=keyring] button');
    await until(async () => (await h.calls('me')).length >= 2, 'second check');
    await page.waitForSelector('[data-screen=keyring]');
    await page.waitForSelector('[data-testid=keyring-start]', { state: 'detached' });
    assert.deepEqual(await texts(), [body]);
    await page.click('[data-screen=keyring] button');
    await page.waitForSelector('.shell');
    await close();
  });
});

// A card whose QR has a dark module on the diagonal only.
function card(size) {
  return {
    key: '3fa1', display: 'ABCD-1234', words: 'apple river stone cloud', uri: 'nq://ABCDEFGH',
    code: 'ABCD EFGH JKMN', qr: { size, dark: Array.from({ length: size * size }, (_, i) => i % (size + 1) === 0) },
  };
}

describe('me and the move', () => {
  async function openMe(available = true) {
    await h.reset();
    await h.queue('app_lock_available', { ok: available });
    // The start, the shell and the screen each ask, and on a loaded machine the page of the
    // case before may have an ask still on its way here: the same answer for each.
    await h.answer('me', { ok: card(29) });
    const opened = await h.open();
    await opened.page.waitForSelector('.shell');
    await opened.page.click('button.me');
    await opened.page.waitForSelector('[data-screen=me] svg.qr');
    return opened;
  }

  it('draws 29 modules in a 37 by 37 space, one square per dark module', async () => {
    const { page, close } = await openMe();
    const qr = page.locator('[data-screen=me] svg.qr');
    assert.equal(await qr.getAttribute('viewBox'), '-4 -4 37 37');
    assert.equal(await qr.locator('rect').count(), 1 + 29);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/me.png' });
    await close();
  });

  it('asks nothing and shows the need-lock text without a sign-in', async () => {
    const { page, close } = await openMe(false);
    await page.click('[data-action=export]');
    await page.waitForSelector('[data-testid=move-error]');
    assert.match(await page.textContent('[data-testid=move-error]'), /login password first/);
    assert.equal((await h.calls('app_unlock')).length, 0);
    assert.equal((await h.calls('identity_export')).length, 0);
    await close();
  });

  it('a refused sign-in stops the export silently', async () => {
    const { page, close } = await openMe();
    await h.queue('app_unlock', { ok: false });
    await page.click('[data-action=export]');
    await until(async () => (await h.calls('app_unlock')).length, 'unlock asked');
    await page.waitForTimeout(100);
    assert.equal((await h.calls('identity_export')).length, 0);
    assert.equal(await page.locator('[data-testid=move-error]').count(), 0);
    await close();
  });

  it('forgets the transfer code when its dialog closes', async () => {
    const { page, close } = await openMe();
    const code = 'QRST-VWXY-Z234-5678-9ABC';
    await h.queue('app_unlock', { ok: true });
    await h.queue('identity_export', { ok: { path: '/home/u/Downloads/quindrel-identity.zip', code } });
    await page.click('[data-action=export]');
    await page.waitForSelector('[data-testid=transfer-code]');
    assert.match(await page.textContent('[role=dialog]'), /Saved as quindrel-identity\.zip/);
    await h.queue('copy_secret', { ok: null });
    await page.click('[role=dialog] button:has-text("Copy the code")');
    await page.waitForSelector('[role=dialog] button:has-text("Copied")');
    assert.deepEqual((await h.calls('copy_secret'))[0].body, { text: code });
    await page.click('[role=dialog] button:has-text("OK")');
    await page.waitForSelector('[role=dialog]', { state: 'detached' });
    assert.ok(!(await page.content()).includes(code));
    await close();
  });

  it('a failing secret copy leaves the clipboard as it was and shows no mark', async () => {
    const { page, context, close } = await openMe();
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.evaluate(() => navigator.clipboard.writeText('what was there'));
    const code = 'QRST-VWXY-Z234-5678-9ABC';
    await h.queue('app_unlock', { ok: true });
    await h.queue('identity_export', { ok: { path: '/home/u/Downloads/quindrel-identity.zip', code } });
    await page.click('[data-action=export]');
    await page.waitForSelector('[data-testid=transfer-code]');
    await h.queue('copy_secret', { err: 'no clipboard' });
    await page.click('[role=dialog] button:has-text("Copy the code")');
    await until(async () => (await h.calls('copy_secret')).length, 'copy_secret');
    await page.waitForTimeout(200);
    assert.equal(await page.locator('[role=dialog] button:has-text("Copied")').count(), 0);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'what was there');
    await close();
  });

  it('imports with the cleaned code, keeps the failure in the dialog, then under the buttons', async () => {
    const { page, close } = await openMe();
    await h.queue('app_unlock', { ok: true });
    await page.setInputFiles('[data-testid=move-panel] input[type=file]', { name: 'id.zip', mimeType: 'application/zip', buffer: Buffer.from('PK\x03\x04 identity') });
    const field = page.locator('[data-testid=code-field]');
    await field.waitFor();
    const go = page.locator('[data-action=import-go]');
    for (const [typed, enabled] of [
      ['abcd-efgh-jkmn-pqrs-tvwx', true],
      ['ABCD-EFGH-JKMN-PQRS-TVW', false],
      ['ABCD-EFGH-JKMN-PQRS-TVWXY', false],
      ['ABCD EFGH JKMN PQRS TVW0', false],
      ['abcd-efgh-jkmn-pqrs-tvwx-0o1liu', true],
    ]) {
      await field.fill(typed);
      assert.equal(await go.isEnabled(), enabled, typed);
    }
    await h.queue('identity_import', { err: { kind: 'WrongCode' } });
    await go.click();
    await page.waitForSelector('[role=dialog] [role=alert]');
    assert.equal(await page.textContent('[role=dialog] [role=alert]'), 'That code does not open this file');
    const sent = (await h.calls('identity_import'))[0];
    assert.equal(sent.headers.code, 'ABCDEFGHJKMNPQRSTVWX');
    await page.click('[role=dialog] button:has-text("Cancel")');
    await page.waitForSelector('[data-testid=move-error]');
    assert.equal(await page.textContent('[data-testid=move-error]'), 'That code does not open this file');
    await close();
  });

  it('copies the code and the link, each marking its own button', async () => {
    const { page, context, close } = await openMe();
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const copied = (which) => page.locator(`[data-action=${which}]:has-text("Copied")`).count();
    await page.click('[data-action=copy-code]');
    await until(async () => (await copied('copy-code')) === 1, 'code copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ABCD EFGH JKMN');
    assert.equal(await copied('share'), 0);
    await page.click('[data-action=share]');
    await until(async () => (await copied('share')) === 1, 'link copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'nq://ABCDEFGH');
    assert.equal(await copied('copy-code'), 0, 'one mark at a time');
    await close();
  });

  it('reads no identity file over 1 MiB, and says when a file cannot be read', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'nq-identity-'));
    const [big, exact] = [join(dir, 'big.zip'), join(dir, 'exact.zip')];
    for (const [path, size] of [[big, 1024 * 1024 + 1], [exact, 1024 * 1024]]) {
      writeFileSync(path, 'PK');
      truncateSync(path, size);
    }
    try {
      const { page, close } = await openMe();
      await h.answer('app_unlock', { ok: true });
      const chooser = '[data-testid=move-panel] input[type=file]';
      const error = page.locator('[data-testid=move-error]');
      await page.setInputFiles(chooser, big);
      await error.waitFor();
      assert.equal(await error.textContent(), 'That file is not a Quindrel identity export');
      assert.equal(await page.locator('[data-testid=code-field]').count(), 0);
      await page.setInputFiles(chooser, exact);
      await page.locator('[data-testid=code-field]').waitFor();
      await page.click('[role=dialog] button:has-text("Cancel")');
      // A read that fails (the file gone or unreadable) is said, and nothing is pending.
      await page.evaluate(() => {
        Blob.prototype.arrayBuffer = () => Promise.reject(new DOMException('gone', 'NotReadableError'));
      });
      await page.setInputFiles(chooser, exact);
      await page.waitForSelector('[data-testid=move-error]:has-text("That file could not be read")');
      assert.equal(await page.locator('[data-testid=code-field]').count(), 0);
      assert.equal((await h.calls('identity_import')).length, 0);
      await close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('ends a successful import with a restart', async () => {
    const { page, close } = await openMe();
    await h.queue('app_unlock', { ok: true });
    await page.setInputFiles('[data-testid=move-panel] input[type=file]', { name: 'id.zip', mimeType: 'application/zip', buffer: Buffer.from('PK') });
    await page.locator('[data-testid=code-field]').fill('ABCD-EFGH-JKMN-PQRS-TVWX');
    await h.queue('identity_import', { ok: null });
    await page.click('[data-action=import-go]');
    await page.waitForSelector('text=Identity moved');
    await page.click('button:has-text("Close Quindrel")');
    await until(async () => (await h.calls('app_restart')).length, 'restart');
    await close();
  });
});
