// The Settings screen in chromium against the page host. Usage: node --test settings.test.mjs
// (QUINDREL_PAGE_HOST; QUINDREL_PAGE_SHOTS names a folder for screenshots).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, until } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const T0 = Date.UTC(2026, 11, 15, 12, 0, 0);
// The page host's debug password (its check value: debug_password.txt, built into the host's
// page only; the program's own build has none unless it sets its own).
const TEST_PASSWORD = 'route-check';
// What the program hands the page in place of a saved proxy password.
const SAVED = '\u2063'.repeat(8);
let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

const lastSet = async () => {
  const sets = await h.calls('settings_set');
  return sets.length ? sets[sets.length - 1].body.next : null;
};

// The shell with the Settings pane open.
async function openSettings({ settings = {}, available = true, devices = null, contacts = null, version = '0.1.0',
  storage = {}, shell = null } = {}) {
  await h.reset();
  await h.queue('app_lock_available', { ok: available });
  // Day paint on a dark system: the page shows night until it has taken these settings.
  await h.queue('settings_get', { settings: { night: 'day', ...settings } });
  if (devices) await h.queue('devices_list', { ok: devices });
  // Every screen of the shell may ask for these: they answer the same to each.
  if (contacts) await h.answer('contacts', { ok: contacts });
  await h.answer('core_info', version ? { ok: { version } } : { err: { kind: 'Failed', detail: 'no core' } });
  if (shell) await h.answer('desktop_shell', { ok: shell });
  const opened = await h.open({ viewport: { width: 1200, height: 900 }, colorScheme: 'dark' }, async (p) => {
    await p.clock.install({ time: T0 });
    await p.addInitScript((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, storage);
  });
  const { page } = opened;
  await page.waitForSelector('.shell');
  await until(() => page.evaluate(() => document.documentElement.dataset.night === 'false'), 'the settings taken');
  await page.click('header button[aria-label="Settings"]');
  await page.waitForSelector('[data-screen=settings]');
  // Without devices of its own the list is empty, as the screen starts.
  if (devices) await page.locator('[data-testid=speaker] option').nth(devices.speakers.length).waitFor({ state: 'attached' });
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
    // One help answer open at a time; pressing the open one closes it.
    const open = () => page.$$eval('[data-help]', (x) => x.filter((e) => e.querySelector('.answer')).map((e) => e.dataset.help));
    await page.click('[data-help=verify] button');
    await page.click('[data-help=lan] button');
    assert.deepEqual(await open(), ['lan']);
    await page.click('[data-help=lan] button');
    assert.deepEqual(await open(), []);
    await page.fill('[data-testid=volume]', '35');
    await until(async () => (await lastSet()).ringVolume === 35, 'volume');
    await close();
  });

  it('springs a refused change back, and keeps its text when the screen opens again', async () => {
    const { page, close } = await openSettings();
    await h.queue('settings_set', { err: 'The settings file could not be written' });
    await page.click('[data-testid=silenceUnknown] .title');
    await page.waitForSelector('[data-testid=settings-failure]');
    assert.equal(await page.isChecked('[data-testid=silenceUnknown] input'), false);
    await page.click('[data-screen=settings] header button');
    await page.click('header button[aria-label="Settings"]');
    assert.equal(await page.textContent('[data-testid=settings-failure]'), 'The settings file could not be written');
    await page.click('[data-testid=silenceUnknown] .title');
    await page.waitForSelector('[data-testid=settings-failure]', { state: 'detached' });
    assert.equal((await lastSet()).silenceUnknown, true);
    await close();
  });

  it('lists a stored device missing from the speakers after them, and the default stores null', async () => {
    const { page, close } = await openSettings({
      settings: { ringOutput: 'USB headset', speaker: 'Speakers' },
      devices: { microphones: ['Mic'], speakers: ['Speakers', 'HDMI'], cameras: [] },
    });
    const options = (sel) => page.$$eval(`[data-testid=${sel}] option`, (o) => o.map((x) => x.value));
    assert.deepEqual(await options('ringOutput'), ['', 'Speakers', 'HDMI', 'USB headset']);
    assert.equal(await page.inputValue('[data-testid=ringOutput] select'), 'USB headset');
    assert.deepEqual(await options('speaker'), ['', 'Speakers', 'HDMI']);
    assert.deepEqual(await options('camera'), ['']);
    await page.selectOption('[data-testid=ringOutput] select', '');
    await until(lastSet, 'a change');
    assert.equal((await lastSet()).ringOutput, null);
    await page.selectOption('[data-testid=microphone] select', 'Mic');
    await until(async () => (await lastSet()).microphone === 'Mic', 'microphone');
    await close();
  });

  it('asks for music before "Your music" changes anything, and takes a picked file', async () => {
    const { page, close } = await openSettings();
    await page.selectOption('[data-testid=ringtone] select', 'custom');
    // The ask is drawn in the turn that would have stored the choice.
    await page.waitForSelector('[data-testid=music].asking');
    assert.equal((await h.calls('settings_set')).length, 0, 'nothing stored yet');
    await h.queue('ringtone_set', { settings: { ringtone: 'custom', ringtoneFile: 'my song.mp3' } });
    await page.setInputFiles('[data-testid=music-file]', { name: 'my song.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('ID3abc') });
    await page.waitForSelector('[data-testid=music]:not(.asking)');
    const [call] = await h.calls('ringtone_set');
    assert.equal(call.headers.name, 'my%20song.mp3');
    assert.equal(call.body, '<6 bytes>');
    assert.equal(await page.textContent('[data-testid=music] .title'), 'my song.mp3');
    assert.equal(await page.inputValue('[data-testid=ringtone] select'), 'custom');
    await close();
  });

  it('says why a ringtone was refused, by kind', async () => {
    const { page, close } = await openSettings();
    for (const [kind, text] of [
      ['NotMusic', 'Choose an MP3, M4A, WAV, FLAC or OGG file.'],
      ['TooBig', 'That file is over 40 MB. Choose a smaller one.'],
      ['TooShort', 'That sound is too short to ring with.'],
      ['Decode', 'That file could not be played. Choose another song.'],
    ]) {
      await h.queue('ringtone_set', { err: { kind, detail: 'x' } });
      await page.setInputFiles('[data-testid=music-file]', { name: 'a.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('x') });
      await until(async () => (await page.textContent('[data-testid=ringtone-failure]').catch(() => '')) === text, kind);
    }
    assert.equal(await page.inputValue('[data-testid=ringtone] select'), 'classic', 'the ringtone is unchanged');
    await close();
  });

  it('plays one preview at a time, and the 12 s mark clears without stopping the sound', async () => {
    const { page, close } = await openSettings();
    const label = (w) => page.textContent(`[data-preview=${w}]`);
    await page.clock.pauseAt(T0 + 60000);
    await page.click('[data-preview=ring]');
    assert.match(await label('ring'), /Stop/);
    await page.click('[data-preview=ring]');
    assert.match(await label('ring'), /Play ringtone/);
    await until(async () => (await h.calls('sound_preview_stop')).length === 1, 'stop');
    await page.click('[data-preview=ring]');
    await page.click('[data-preview=ended]');
    assert.match(await label('ring'), /Play ringtone/);
    assert.match(await label('ended'), /Stop/);
    await page.clock.runFor(11900);
    assert.match(await label('ended'), /Stop/, 'the mark holds before 12 s');
    await page.clock.runFor(200);
    assert.match(await label('ended'), /Play end tone/);
    // The label turns before the request reaches the host.
    const which = await until(async () => {
      const w = (await h.calls('sound_preview')).map((c) => c.body.which);
      return w.length >= 3 && w;
    }, 'three previews asked');
    assert.deepEqual(which, ['ring', 'ring', 'ended']);
    assert.equal((await h.calls('sound_preview_stop')).length, 1, 'the timer stops no sound');
    await close();
  });

  // Each case: the stored proxy, what is typed, what is stored, whether the screen closes.
  for (const [name, stored, typing, expected] of [
    ['a host of blanks is kind none', {}, { host: '   ', port: '1080' }, { kind: 'none', host: '', port: 1080 }],
    ['an empty port is 0, the host trimmed', {}, { host: ' proxy.lan ', port: '' },
      { kind: 'socks5', host: 'proxy.lan', port: 0 }],
    ['http stays http', { kind: 'http', host: 'old', port: 3128 }, { host: 'corp', port: '8080' },
      { kind: 'http', host: 'corp', port: 8080 }],
    ['the hidden password goes back untouched', { kind: 'socks5', host: 'p', port: 1080, username: 'u', password: SAVED },
      {}, { kind: 'socks5', host: 'p', port: 1080, username: 'u', password: SAVED }],
    ['an emptied password is cleared', { kind: 'socks5', host: 'p', port: 1080, password: 'xxxx' },
      { password: '' }, { kind: 'socks5', host: 'p', port: 1080, password: '' }],
  ]) {
    it('saves the proxy: ' + name, async () => {
      const { page, close } = await openSettings({ settings: { proxy: { kind: 'none', host: '', port: 0, username: '', password: '', ...stored } } });
      for (const [field, value] of Object.entries(typing)) await page.fill(`[data-testid=proxy] [name=${field}]`, value);
      await page.click('[data-testid=proxy-save]');
      await page.waitForSelector('[data-screen=settings]', { state: 'detached' });
      const proxy = (await lastSet()).proxy;
      for (const [k, v] of Object.entries(expected)) assert.equal(proxy[k], v, k);
      await close();
    });
  }

  it('does not submit a stored port of 0 until it is changed, and a refused save stays open', async () => {
    const { page, close } = await openSettings();
    assert.equal(await page.inputValue('[data-testid=proxy] [name=port]'), '0');
    await page.fill('[data-testid=proxy] [name=host]', 'proxy.lan');
    await page.click('[data-testid=proxy-save]');
    await page.waitForTimeout(100);
    assert.equal((await h.calls('settings_set')).length, 0, 'the form is not submitted');
    await page.fill('[data-testid=proxy] [name=port]', '1080');
    await h.queue('settings_set', { err: 'The proxy host is not a name or an address' });
    await page.click('[data-testid=proxy-save]');
    await page.waitForSelector('[data-testid=settings-failure]');
    assert.ok(await page.$('[data-screen=settings]'), 'the screen stays open');
    assert.equal(await page.inputValue('[data-testid=proxy] [name=host]'), 'proxy.lan');
    await close();
  });

  it('turns the lock on only after an unlock succeeds', async () => {
    const { page, close } = await openSettings({ available: true });
    await h.queue('app_unlock', { ok: false }, { ok: true });
    await page.click('[data-testid=appLock] input');
    await until(async () => (await h.calls('app_unlock')).length === 1, 'first unlock');
    await until(async () => !(await page.isChecked('[data-testid=appLock] input')), 'the switch back off');
    assert.equal((await lastSet())?.appLock ?? false, false, 'a failed unlock sets nothing');
    await page.click('[data-testid=appLock] input');
    await until(async () => (await lastSet())?.appLock === true, 'the lock set on');
    assert.deepEqual((await h.calls('app_unlock'))[1].body, { reason: "Unlock with your computer's login password." });
    await close();
  });

  // Each case: availability, the stored appLock; how the row shows; whether "Lock after" shows.
  for (const [available, appLock, checked, disabled, after] of [
    [false, true, false, true, false],
    [true, true, true, false, true],
    [true, false, false, false, false],
  ]) {
    it(`shows App lock with the lock ${available ? '' : 'un'}available and the setting ${appLock ? 'on' : 'off'}`, async () => {
      // A stored lock would cover the page: it is turned on by the engine after the start.
      const { page, close } = await openSettings({ available, settings: { screenSecurity: true } });
      if (appLock) {
        // Its night paint says the change was taken, also where the row cannot show it; the
        // rows are drawn in that turn.
        await h.emit('settings-change', { appLock: true, screenSecurity: true, night: 'night' });
        await until(() => page.evaluate(() => document.documentElement.dataset.night === 'true'), 'the change taken');
      }
      assert.equal(await page.isChecked('[data-testid=appLock] input'), checked);
      assert.equal(await page.isDisabled('[data-testid=appLock] input'), disabled);
      assert.equal(!!(await page.$('[data-testid=lock-after]')), after);
      if (!available) assert.match(await page.textContent('[data-testid=appLock]'), /login password first/);
      // Screen security cannot act here: off and disabled, whatever is stored.
      assert.equal(await page.isChecked('[data-testid=screenSecurity] input'), false);
      assert.equal(await page.isDisabled('[data-testid=screenSecurity] input'), true);
      if (after) {
        await page.click('[data-testid=lock-after] [data-value="15m"]');
        await until(lastSet, 'a change');
        assert.equal((await lastSet()).appLockTimeout, '15m');
        assert.equal((await lastSet()).screenSecurity, true, 'the stored value is kept');
      }
      await close();
    });
  }

  it('lists blocked people and loads them again after Unblock', async () => {
    const people = [{ key: 'k1', name: '', display: 'ABCD-EFGH', blocked: true }, { key: 'k2', name: 'Bo', display: 'WXYZ-1234', blocked: false }];
    const { page, close } = await openSettings({ contacts: people });
    // The section asks for the people after it is drawn.
    await page.waitForSelector('[data-section=blocked] [data-key]');
    assert.deepEqual(await page.$$eval('[data-section=blocked] [data-key]', (r) => r.map((x) => x.dataset.key)), ['k1']);
    assert.equal(await page.textContent('[data-key=k1] .title'), 'ABCD-EFGH', 'the code stands in for an empty name');
    await h.answer('contacts', { ok: [] });
    await page.click('[data-key=k1] button');
    await page.waitForSelector('[data-testid=blocked-none]');
    assert.deepEqual((await h.calls('unblock'))[0].body, { key: 'k1' });
    await close();
  });

  // Each case: the gaps in ms between twelve presses; whether the password dialog opens.
  const within = Array(10).fill(1000);
  for (const [name, gaps, opens] of [
    ['eleven presses, 5 s, a twelfth', [...within, 5000], false],
    ['twelve with the last gap exactly 4000 ms', [...within, 4000], true],
    ['twelve with the last gap 4001 ms', [...within, 4001], false],
  ]) {
    it('counts the version line: ' + name, async () => {
      const { page, close } = await openSettings();
      let t = 0;
      // Time stands still between presses, so each gap is exactly the one given.
      await page.clock.pauseAt(T0 + 60000);
      await page.click('[data-testid=version]');
      for (const gap of gaps) {
        t += gap;
        await page.clock.setSystemTime(T0 + 60000 + t);
        await page.click('[data-testid=version]');
      }
      assert.equal(!!(await page.$('[data-testid=route-password]')), opens);
      await close();
    });
  }

  it('switches debug mode with the password only, and copies the diagnostics', async () => {
    const { page, close } = await openSettings();
    const twelve = async () => { for (let i = 0; i < 12; ++i) await page.click('[data-testid=version]'); };
    await twelve();
    await page.fill('[data-testid=route-password]', 'wrong-passw');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=route-password]', { state: 'detached' });
    await page.waitForTimeout(300);
    assert.equal(await page.textContent('[data-testid=version]'), 'Version 0.1.0');
    await twelve();
    assert.match(await page.textContent('[role=dialog] h2'), /Show call routes\?/);
    await page.fill('[data-testid=route-password]', TEST_PASSWORD);
    await page.click('[role=dialog] button[type=submit]');
    await until(async () => (await page.textContent('[data-testid=version]')).includes('route'), 'debug on');
    assert.equal(await page.textContent('[data-testid=version]'), 'Version 0.1.0  \u00b7  route diagnostics on');
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await h.queue('diagnostics_report', { ok: 'route: direct\nkey: <redacted>' });
    await page.click('[data-testid=diagnostics] button');
    await page.waitForSelector('[data-testid=report]');
    if (SHOTS) await page.screenshot({ path: SHOTS + '/settings-diagnostics.png' });
    await page.click('[data-testid=copy-report]');
    await until(async () => (await page.textContent('[data-testid=copy-report]')) === 'Copied', 'copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'route: direct\nkey: <redacted>');
    await page.click('[role=dialog] .btn-ghost');
    await twelve();
    assert.match(await page.textContent('[role=dialog] h2'), /Hide call routes\?/);
    await page.fill('[data-testid=route-password]', TEST_PASSWORD);
    await page.press('[data-testid=route-password]', 'Enter');
    await until(async () => (await page.textContent('[data-testid=version]')) === 'Version 0.1.0', 'debug off');
    assert.equal(await page.$('[data-testid=diagnostics]'), null);
    await close();
  });

  // Each case: the answer of the change; the language stored and the page reloaded either way.
  for (const [name, outcome] of [['stored', null], ['refused', { err: 'no' }]]) {
    it('changes the language and reloads when ' + name, async () => {
      const { page, close } = await openSettings();
      if (outcome) await h.queue('settings_set', outcome);
      await h.queue('settings_get', { settings: { language: 'es' } });
      await page.click('[data-lang=es]');
      await page.waitForFunction(() => document.documentElement.lang === 'es');
      assert.equal(await page.evaluate(() => localStorage.getItem('language')), 'es');
      assert.equal((await h.calls('settings_set'))[0].body.next.language, 'es');
      await close();
    });
  }

  it('shows no version line when core_info fails', async () => {
    const { page, close } = await openSettings({ version: null });
    await page.waitForTimeout(200);
    assert.equal(await page.$('[data-testid=version]'), null);
    await close();
  });

  it('speaks of the tray only where a tray host holds the icon, and says why a build does not start at login', async () => {
    for (const [shell, tray, login] of [
      [null, null, /starts with the computer/],
      [{ trayHost: true, startAtLogin: 'available' }, /keeps Quindrel running in the tray/, /starts with the computer/],
      [{ trayHost: false, startAtLogin: 'buildTree' }, /closing the window quits Quindrel/, /runs from its build folder/],
    ]) {
      const { page, close } = await openSettings({ shell });
      const computer = () => page.$eval('[data-section=computer]', (e) => e.innerText);
      if (tray) assert.match(await page.locator('[data-testid=trayNote]').innerText(), tray);
      else {
        await page.waitForTimeout(200);
        assert.equal(await page.$('[data-testid=trayNote]'), null);
      }
      await until(async () => login.test(await computer()), `the start-at-login text for ${JSON.stringify(shell)}`);
      await close();
    }
  });

  it('shows a legal document by its title, and hides it again', async () => {
    const { page, close } = await openSettings();
    await page.click('[data-doc=privacy]');
    const heads = await page.$$eval('[data-testid=document] h3', (x) => x.map((e) => e.textContent));
    assert.ok(heads.length > 1);
    assert.equal(await page.getAttribute('[data-testid=document]', 'dir'), 'ltr');
    if (SHOTS) await page.screenshot({ path: SHOTS + '/settings-document.png' });
    await page.click('[data-doc=privacy]');
    assert.equal(await page.$('[data-testid=document]'), null);
    await close();
  });
});

describe('backup panel', () => {
  const CODE = 'ABCD-EFGH-JKMN-PQRS-TV23';
  const file = (name) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.from('PK\u0003\u0004') });
  const choose = (page, name = 'old.backup') => page.setInputFiles('[data-testid=backup-file]', file(name));

  it('exports behind a kept code, and says so for 0, 0 and 0', async () => {
    const { page, close } = await openSettings({ available: false });
    await h.queue('backup_code', { ok: CODE });
    await page.click('[data-testid=backup-export]');
    await page.waitForSelector('[data-testid=backup-code]');
    assert.equal(await page.textContent('[data-testid=backup-code]'), CODE);
    assert.ok(await page.isDisabled('[data-testid=backup-save]'), 'waits for the tick');
    await page.check('[data-testid=backup-kept]');
    assert.ok(await page.isEnabled('[data-testid=backup-save]'));
    await page.uncheck('[data-testid=backup-kept]');
    assert.ok(await page.isDisabled('[data-testid=backup-save]'), 'unticking disables it again');
    await h.queue('copy_secret', { ok: null });
    await page.click('[data-testid=backup-copy]');
    await until(async () => (await page.textContent('[data-testid=backup-copy]')).includes('Copied'), 'copied');
    assert.deepEqual((await h.calls('copy_secret'))[0].body, { text: CODE });
    await page.check('[data-testid=backup-kept]');
    await h.queue('backup_export', { err: { kind: 'NotSaved', detail: 'No space left on device' } },
      { ok: { path: '/home/u/Downloads/quindrel-2026.backup', code: CODE, messages: 0, calls: 0, contacts: 0 } });
    await page.click('[data-testid=backup-save]');
    await page.waitForSelector('[role=dialog] [role=alert]');
    assert.equal(await page.textContent('[role=dialog] [role=alert]'), 'Export failed: No space left on device');
    await page.click('[data-testid=backup-save]');
    await page.waitForSelector('[data-testid=backup-saved]');
    assert.equal(await page.textContent('[data-testid=backup-saved]'), 'Saved as quindrel-2026.backup');
    assert.equal(await page.getAttribute('[data-testid=backup-saved]', 'title'), '/home/u/Downloads/quindrel-2026.backup');
    if (SHOTS) await page.screenshot({ path: SHOTS + '/backup-saved.png' });
    await page.click('[role=dialog] .btn-primary');
    assert.equal(await page.textContent('[data-testid=backup-message]'), 'Exported 0 messages, 0 calls and 0 contacts');
    assert.deepEqual((await h.calls('backup_export')).map((c) => c.body), [{ code: CODE }, { code: CODE }]);
    await close();
  });

  it('asks no password while the lock is off, and shows nothing when the unlock is cancelled', async () => {
    const { page, close } = await openSettings({ available: true });
    await h.queue('backup_code', { ok: CODE });
    await page.click('[data-testid=backup-export]');
    await page.waitForSelector('[data-testid=backup-code]');
    assert.equal((await h.calls('app_unlock')).length, 0, 'an account whose password cannot be given still backs up');
    await page.keyboard.press('Escape');
    await until(async () => !(await page.$('[role=dialog]')), 'the dialog closed');
    await h.emit('settings-change', { appLock: true, appLockTimeout: '1m' });
    await until(() => page.isChecked('[data-testid=appLock] input'), 'the lock on');
    await h.queue('app_unlock', { ok: false });
    await page.click('[data-testid=backup-export]');
    await until(async () => (await h.calls('app_unlock')).length, 'unlock asked');
    await page.waitForTimeout(200);
    assert.equal((await h.calls('backup_code')).length, 1);
    assert.equal(await page.$('[role=dialog]'), null);
    assert.equal(await page.$('[data-testid=backup-error]'), null);
    await close();
  });

  it('imports a plain ZIP at once with an empty code, the chat list showing what it restored, and refuses an unknown file', async () => {
    const { page, close } = await openSettings({ available: false });
    await page.waitForSelector('[data-testid=chats-empty]');
    await h.queue('backup_kind', { ok: 'plain' }, { ok: 'unknown' });
    await h.queue('backup_import', { ok: { messages: 3, calls: 1, contacts: 2 } });
    const restored = { key: 'ab'.repeat(32), name: 'Ada', display: 'AD-1', unread: 0, standing: 'Contact',
      last: { id: 'm1', mine: false, text: 'from the backup', atMs: T0, atUs: 0, kind: 'TEXT', status: 'SENT' } };
    await h.answer('chat_heads', { ok: [restored] });
    await choose(page, 'export.zip');
    await page.waitForSelector('[data-testid=backup-message]');
    // The list beside shows the restored conversation at once.
    await page.waitForSelector('.heads .row:has-text("from the backup")');
    assert.equal(await page.textContent('[data-testid=backup-message]'), 'Imported 3 messages, 1 call and 2 contacts');
    assert.equal((await h.calls('backup_import'))[0].headers.code, '');
    await choose(page, 'photo.png');
    await page.waitForSelector('[data-testid=backup-error]');
    assert.equal(await page.textContent('[data-testid=backup-error]'), 'That file is not a Quindrel backup');
    assert.equal((await h.calls('backup_import')).length, 1);
    await close();
  });

  it('reads no file larger than the program takes for an import, and says when a read fails', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'nq-backup-'));
    const big = join(dir, 'huge.backup');
    writeFileSync(big, 'PK');
    truncateSync(big, 1024 * 1024 * 1024 + 1); // sparse: nothing is written
    try {
      const { page, close } = await openSettings({ available: false });
      const error = page.locator('[data-testid=backup-error]');
      await page.setInputFiles('[data-testid=backup-file]', big);
      await error.waitFor();
      assert.equal(await error.textContent(), 'The backup file could not be opened');
      await h.queue('backup_kind', { ok: 'unknown' });
      await choose(page, 'photo.png');
      await page.waitForSelector('[data-testid=backup-error]:has-text("not a Quindrel backup")');
      await page.evaluate(() => {
        Blob.prototype.arrayBuffer = () => Promise.reject(new DOMException('gone', 'NotReadableError'));
      });
      await choose(page);
      await page.waitForSelector('[data-testid=backup-error]:has-text("could not be opened")');
      assert.equal((await h.calls('backup_kind')).length, 1, 'only the readable file was asked about');
      await close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('takes a typed code only when complete, and keeps the dialog on a wrong one', async () => {
    const { page, close } = await openSettings({ available: false });
    await h.queue('backup_kind', { ok: 'sealed' });
    await choose(page);
    await page.waitForSelector('[data-testid=backup-typed]');
    const go = '[data-testid=backup-import-go]';
    // Each case: what is typed; whether the import action is enabled.
    for (const [typed, enabled] of [
      ['abcd-efgh-jkmn-pqrs-tv23', true],
      ['abcd efgh jkmn pqrs tv2', false],
      ['abcd-efgh-jkmn-pqrs-tv2I', false],
      ['abcd-efgh-jkmn-pqrs-tvL0', false],
      ['OU01abcd-efgh-jkmn-pqrs-tv23', true],
    ]) {
      await page.fill('[data-testid=backup-typed]', typed);
      assert.equal(await page.isEnabled(go), enabled, typed);
    }
    if (SHOTS) await page.screenshot({ path: SHOTS + '/backup-code.png' });
    await h.queue('backup_import', { err: { kind: 'WrongCode', detail: 'x' } }, { ok: { messages: 1, calls: 0, contacts: 0 } });
    await page.click(go);
    await page.waitForSelector('[data-testid=backup-dialog-error]');
    assert.equal(await page.textContent('[data-testid=backup-dialog-error]'), 'That code does not open this backup');
    assert.equal(await page.inputValue('[data-testid=backup-typed]'), 'OU01abcd-efgh-jkmn-pqrs-tv23');
    await page.press('[data-testid=backup-typed]', 'Enter');
    await page.waitForSelector('[data-testid=backup-message]');
    const calls = await h.calls('backup_import');
    assert.deepEqual(calls.map((c) => c.headers.code), ['ABCDEFGHJKMNPQRSTV23', 'ABCDEFGHJKMNPQRSTV23']);
    assert.equal(await page.$('[role=dialog]'), null);
    await close();
  });
});
