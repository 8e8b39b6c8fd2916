// The page in the host's own WebKitGTK window under a private Xvfb and session bus: the
// Main shell mounts, a command and an event make their round trip.
// Usage: node --test window.test.mjs (QUINDREL_PAGE_HOST: build/app/page_host).
import { after, before, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBus, startDisplay, startHost, until } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
let h, bus, x, home;
before(async () => {
  home = mkdtempSync(join(tmpdir(), 'nq-window-'));
  const env = { HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config') };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  x = await startDisplay();
  bus = await startBus();
  h = await startHost({ env: { ...env, ...x.env, ...bus.env }, host: ['--window', '--notify'] });
});
after(async () => {
  await h?.stop();
  bus?.stop();
  x?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});


it('mounts the Main shell and makes a command and an event round trip', async () => {
  // The first answers: the start check, then the shell's mount steps.
  const ada = { ok: [{ key: 'k1', name: 'Ada', display: 'ADA-1', unread: 1 }] };
  await h.answer('chat_heads', ada);
  await until(async () => (await h.calls('take_opened_link')).length && (await h.calls('chat_heads')).length, 'the shell');
  assert.ok((await h.calls('me')).length >= 1);
  // An event pushed to the window: the shell recounts the unread conversations.
  const asked = (await h.calls('chat_heads')).length;
  await h.emit('chat-change', { key: 'k1', changed: [{ id: 'l1', kind: 'TEXT', mine: false, text: 'hello', ttlSec: 0 }],
    removed: [], unread: 1, news: true, timer: null, onScreen: false });
  await until(async () => (await h.calls('chat_heads')).length > asked, 'the recount');
  // What the window paints: the shell's header band, in the default skin's blue.
  const pixel = () => {
    const t = execFileSync('import', ['-display', x.env.DISPLAY, '-window', 'root', '-crop', '1x1+180+20', 'txt:-']).toString();
    const [r, g, b] = /\((\d+),(\d+),(\d+)/.exec(t).slice(1).map(Number);
    return r < 60 && g > 120 && b > 180;
  };
  await until(async () => pixel(), 'the painted shell');
  if (SHOTS) execFileSync('import', ['-display', x.env.DISPLAY, '-window', 'root', join(SHOTS, 'window.png')]);
});

// The lock in the program's own engine: keys, Tab, selection and clicks stay in the cover,
// and a data command sent from the page's console is refused by the program.
it('keeps the shell out of reach while locked', async () => {
  await h.reset();
  await h.answer('app_lock_available', { ok: true });
  await h.answer('settings_get', { ok: { appLock: true } });
  await h.evaluate('setTimeout(() => location.reload(), 0); return true;');
  await until(async () => (await h.evaluate("return document.querySelector('[data-screen=lock]') != null;")) === true,
    'the cover');
  await until(async () => (await h.calls('app_lock')).length, 'the program told');
  const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, ...x.env } });
  xdo('mousemove', '40', '40', 'click', '1');
  xdo('key', '--delay', '30', 'Tab', 'Tab', 'Tab', 'ctrl+a');
  xdo('type', '--delay', '30', 'hello');
  xdo('key', 'Return');
  const state = await h.evaluate(`return {
    inCover: document.activeElement?.closest('[data-screen=lock]') != null,
    selected: String(window.getSelection()),
    inert: document.querySelector('.shell')?.inert === true,
  };`);
  assert.ok(state.inCover, 'focus stays in the cover');
  assert.ok(state.inert, 'the shell is inert');
  assert.ok(!state.selected.includes('Private calls and messages'), 'nothing of the shell is selected: ' + state.selected);
  assert.equal((await h.calls('chat_send')).length, 0);
  // As typed in the page's console: the command sent straight to the program.
  const answer = await h.evaluate(`const res = await fetch(location.origin + '/ipc/contacts',
      { method: 'POST', body: '{}', headers: { 'content-type': 'text/plain;charset=UTF-8' } });
    const value = await res.json();
    return res.headers.get('x-nq-outcome') === 'ok' ? 'answered' : value;`);
  assert.deepEqual(answer, { kind: 'Locked', detail: 'the app is locked: unlock it first' });
  if (SHOTS) execFileSync('import', ['-display', x.env.DISPLAY, '-window', 'root', join(SHOTS, 'window-locked.png')]);
  await h.reset();
});
