// The app lock with the real program under the page: the engine host on a private X display
// (with openbox) and its main window held hidden (--lock-window), so the lock is available as in the
// program, and PAM pointed by pam_wrapper at a service folder of our own with pam_matrix
// and a passwords file. After an absence on the page's clock the page locks; the program's
// password dialog, typed into with xdotool, opens it.
// Usage: node --test lock_e2e.test.mjs (QUINDREL_PAGE_HOST, QUINDREL_RENDEZVOUS).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { startBrowser, startDisplay, startInstallation, startRendezvous } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const T0 = Date.UTC(2026, 11, 15, 12, 0, 0);
const PASSWORD = 'right horse';
const MATRIX = '/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so';

let server, browser, display, wm, pam;
before(async () => {
  server = await startRendezvous();
  browser = await startBrowser();
  display = await startDisplay();
  // A window manager, for the dialog to be raised and given the keyboard.
  wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, ...display.env }, stdio: 'ignore' });
  pam = mkdtempSync(join(tmpdir(), 'nq-pam-'));
  const passdb = join(pam, 'passdb');
  writeFileSync(passdb, `${userInfo().username}:${PASSWORD}:quindrel\n`);
  writeFileSync(join(pam, 'quindrel'), `auth required ${MATRIX} passdb=${passdb}\naccount required ${MATRIX} passdb=${passdb}\n`);
  writeFileSync(join(pam, 'other'), 'auth required pam_deny.so\naccount required pam_deny.so\n');
});
after(async () => {
  await browser?.close();
  wm?.kill();
  display?.stop();
  await server?.stop();
  if (pam) rmSync(pam, { recursive: true, force: true });
});

const until = async (fn, what, ms = 20000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) assert.fail('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
};
// xdotool on the test's display; true when it ended with 0.
const xdotool = (...args) => spawnSync('xdotool', args, { env: { ...process.env, ...display.env }, timeout: 30000 }).status === 0;
const DIALOG = '^Unlock Quindrel$';
const dialogOpen = () => xdotool('search', '--onlyvisible', '--name', DIALOG);

describe('the app lock with the real program', () => {
  it('starts locked; a cancelled dialog leaves it locked, the password opens it; an absence on the page\'s clock locks it again', async () => {
    const a = await startInstallation({
      server, browser, host: ['--lock-window'],
      env: { ...display.env, LD_PRELOAD: 'libpam_wrapper.so', PAM_WRAPPER: '1', PAM_WRAPPER_SERVICE_DIR: pam,
        // The preloaded wrapper cannot set itself up inside WebKit's sandbox, which it
        // reaches through the environment.
        WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' },
    });
    try {
      assert.deepEqual(await a.host.invoke('app_lock_available'), { ok: true });
      const now = (await a.host.invoke('settings_get')).ok;
      assert.ok('ok' in await a.host.invoke('settings_set', { next: { ...now, appLock: true, appLockTimeout: '1m' } }));
      const { page, close } = await a.host.open({}, (p) => p.clock.setFixedTime(T0));
      const locked = async () => (await page.locator('[data-screen=lock]').count()) === 1;
      await until(locked, 'the locked start');

      // Escape cancels the program's dialog: still locked, and no failure text.
      await page.click('[data-screen=lock] button.unlock');
      await until(dialogOpen, 'the password dialog');
      assert.ok(xdotool('search', '--sync', '--onlyvisible', '--name', DIALOG, 'windowactivate', '--sync'));
      assert.ok(xdotool('key', 'Escape'));
      await until(() => !dialogOpen(), 'the cancelled dialog gone');
      await page.waitForTimeout(300);
      assert.equal(await locked(), true);
      assert.equal(await page.locator('[data-screen=lock] [role=alert]').count(), 0);

      await page.click('[data-screen=lock] button.unlock');
      await until(dialogOpen, 'the password dialog again');
      assert.ok(xdotool('search', '--sync', '--onlyvisible', '--name', DIALOG, 'windowactivate', '--sync'));
      assert.ok(xdotool('type', '--delay', '10', PASSWORD));
      assert.ok(xdotool('key', 'Return'));
      await until(async () => !(await locked()), 'the page unlocked');
      await page.waitForSelector('.shell');

      // Away (blurred) 59 s keeps it open; 60 s lock it.
      const away = async (from, ms) => {
        await page.clock.setFixedTime(T0 + from);
        await page.evaluate(() => window.dispatchEvent(new Event('blur')));
        await page.clock.setFixedTime(T0 + from + ms);
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      };
      await away(10_000, 59_000);
      await page.waitForTimeout(300);
      assert.equal(await locked(), false);
      await away(100_000, 60_000);
      await until(locked, 'the lock after 60 s away');
      if (SHOTS) await page.screenshot({ path: SHOTS + '/e2e-lock.png' });
      await close();
    } finally {
      await a.stop();
    }
  });
});
