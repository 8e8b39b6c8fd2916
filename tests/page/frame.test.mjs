// The page frame and the Calls tab in Debian's chromium against the page host (the real
// dispatcher with the scripted fake engine).
// Usage: node --test frame.test.mjs (QUINDREL_PAGE_HOST: build/app/page_host).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startBus, startHost } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
let h, bus;
// The host's notifications reach a real notification daemon on a private bus.
before(async () => {
  bus = await startBus();
  h = await startHost({ env: bus.env, host: ['--notify'] });
});
after(async () => {
  await h?.stop();
  bus?.stop();
});

const heads = (n) => Array.from({ length: n }, (_, i) => ({ key: 'k' + i, unread: 1 }));
const until = async (fn, what) => {
  for (let i = 0; i < 100; ++i) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('timed out waiting for ' + what);
};

// The shell is mounted and its mount steps have reached the host.
async function shellReady(page) {
  await page.waitForSelector('.shell');
  await until(async () => (await h.calls('take_opened_link')).length && (await h.calls('chat_heads')).length, 'mount');
}

describe('start flow', () => {
  it('keeps Opening while me is pending after a null probe', async () => {
    await h.reset();
    await h.queue('me', { hold: 'me' });
    const { page, close } = await h.open();
    await page.waitForSelector('[data-screen=opening][aria-busy=true]');
    await page.waitForTimeout(200);
    assert.equal(await page.locator('[data-screen=opening]').count(), 1);
    await h.control('release', { tag: 'me' });
    await page.waitForSelector('.shell');
    await close();
  });

  for (const [kind, screen] of [['NoIdentity', '[data-screen=recovery]'],
    ['KeystoreSilent', '[data-screen=keyring]'], ['Store', '.shell']]) {
    it(`me failing with ${kind} opens ${screen}`, async () => {
      await h.reset();
      await h.queue('me', { err: { kind } });
      const { page, close } = await h.open();
      await page.waitForSelector(screen);
      await close();
    });
  }

  it('shows nothing of the start while the probe is set up', async () => {
    await h.reset();
    await h.queue('probe_config', { ok: { frames: 1 } });
    const { page, close } = await h.open();
    await page.waitForSelector('[data-screen=probe]');
    assert.equal(await page.locator('.shell, [data-screen=opening]').count(), 0);
    await close();
  });
});

describe('main shell', () => {
  it('lays out by width: narrow below 840, list width clamped', async () => {
    await h.reset();
    const { page, close } = await h.open({ viewport: { width: 839, height: 600 } });
    const shell = page.locator('.shell');
    await shell.waitFor();
    for (const [width, layout, list] of [[839, 'narrow', null], [840, 'wide', 320],
      [1000, 'wide', 360], [2000, 'wide', 420], [800, 'narrow', null]]) {
      await page.setViewportSize({ width, height: 600 });
      await until(async () => (await shell.getAttribute('data-layout')) === layout, layout + ' at ' + width);
      if (list) await until(async () => (await page.locator('aside').boundingBox()).width === list, list + ' at ' + width);
      else assert.equal(await page.locator('main.pane').count(), 0);
    }
    await close();
  });

  it('badges the unread count, 9+ above nine, none with unreadBadge off', async () => {
    await h.reset();
    const { page, close } = await h.open();
    await shellReady(page);
    const badge = page.locator('[data-testid=unread]');
    assert.equal(await badge.count(), 0);
    // The chat list and the unread recount both ask: every ask gets the current heads.
    for (const [n, text] of [[9, '9'], [10, '9+'], [0, null]]) {
      await h.answer('chat_heads', { ok: heads(n) });
      await h.emit('chat-change', { key: 'k0', changed: [], removed: [], unread: 0, news: false, timer: null, onScreen: false });
      if (text) await until(async () => (await badge.count()) && (await badge.textContent()) === text, text);
      else await until(async () => (await badge.count()) === 0, 'no badge');
    }
    await h.answer('chat_heads', { ok: heads(5) });
    await h.emit('settings-change', { unreadBadge: false });
    await h.emit('chat-change', { key: 'k0', changed: [], removed: [], unread: 0, news: false, timer: null, onScreen: false });
    await until(async () => (await h.calls('chat_heads')).length >= 5, 'recount');
    await page.waitForTimeout(100);
    assert.equal(await badge.count(), 0);
    await close();
  });

  it('an opened link shows the People tab, is handed again, and a later one replaces it', async () => {
    await h.reset();
    const { page, close } = await h.open();
    await page.click('[aria-label=Settings]');
    await page.waitForSelector('[data-screen=settings]');
    await h.emit('open-link', 'nq://first');
    const people = page.locator('[data-screen=people]');
    await until(async () => (await people.count()) && (await people.getAttribute('data-link')) === 'nq://first', 'link');
    assert.equal(await page.locator('[data-screen=settings]').count(), 0);
    await page.click('[data-tab=chats]');
    await page.click('[data-tab=people]');
    assert.equal(await people.getAttribute('data-link'), 'nq://first');
    await h.emit('open-link', 'nq://second');
    await until(async () => (await people.getAttribute('data-link')) === 'nq://second', 'later link');
    await close();
  });
});

describe('theme', () => {
  for (const [settings, colourScheme, brand, night] of [
    [{ skin: 'leaf', night: 'night' }, 'dark', '#00A884', 'true'],
    [{ skin: 'nope', night: 'day' }, 'light', '#00AFF0', 'false'],
    [{ skin: 'sky', night: 'dusk' }, 'dark', '#5EB5F7', 'true'], // follows the system: dark
  ]) {
    it(`paints ${JSON.stringify(settings)}`, async () => {
      await h.reset();
      await h.queue('settings_get', { ok: settings });
      const { page, close } = await h.open({ colorScheme: 'dark' });
      await page.waitForSelector('.shell');
      await until(async () => (await page.evaluate(() => document.documentElement.style.getPropertyValue('--brand'))) === brand, brand);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.night), night);
      assert.equal(await page.evaluate(() => document.documentElement.style.colorScheme), colourScheme);
      await close();
    });
  }
});

describe('notifications', () => {
  const line = (kind, extra = {}) => ({ id: 'l' + Math.random(), kind, mine: false, text: 'hello', ttlSec: 0, ...extra });
  const change = (lines, news = true) => ({ key: 'k1', changed: lines, removed: [], unread: 1, news, timer: null, onScreen: false });
  const preview = { messagePreview: true };
  it('asks for the permission and shows nothing when no notification server answers', async () => {
    // A second host on a bus of its own without the daemon.
    const empty = await startBus({ daemon: false });
    const lone = await startHost({ env: empty.env, host: ['--notify'] });
    try {
      const { page, close } = await lone.open({}, (p) => p.addInitScript(() => { document.hasFocus = () => false; }));
      await page.waitForSelector('.shell');
      await lone.answer('chat_heads', { ok: [{ key: 'k1', name: 'Ada', display: 'ADA-1', unread: 1 }] });
      await lone.emit('chat-change', change([line('TEXT')]));
      for (let i = 0; i < 100 && !(await lone.calls('plugin:notification|request_permission')).length; ++i)
        await page.waitForTimeout(50);
      await page.waitForTimeout(200);
      assert.equal((await lone.calls('plugin:notification|is_permission_granted')).length, 1);
      assert.equal((await lone.calls('plugin:notification|request_permission')).length, 1);
      assert.equal((await lone.calls('plugin:notification|notify')).length, 0);
      await close();
    } finally {
      await lone.stop();
      empty.stop();
    }
  });
  for (const [name, c, focus, settings, expected] of [
    ['timer and call lines only', change([line('TIMER'), line('CALL')]), false, preview, null],
    ['news false', change([line('TEXT')], false), false, preview, null],
    ['focused document', change([line('TEXT')]), true, preview, null],
    ['own lines only', change([line('TEXT', { mine: true })]), false, preview, null],
    ['the last qualifying line', change([line('TEXT', { text: 'first' }), line('TEXT', { text: 'last' }), line('CALL')]), false, preview, { title: 'Ada', body: 'last' }],
    ['a voice note', change([line('FILE', { text: 'voice-20261215-123456.m4a' })]), false, preview, { title: 'Ada', body: '🎤 Voice message' }],
    ['dashes in the date', change([line('FILE', { text: 'voice-2026-12-15-123456.m4a' })]), false, preview, { title: 'Ada', body: '📎 File' }],
    ['a text with a time to live', change([line('TEXT', { ttlSec: 30 })]), false, preview, { title: 'Ada', body: 'New message' }],
    ['previews off', change([line('TEXT')]), false, { messagePreview: false }, { title: 'New message', body: 'Tap to read' }],
  ]) {
    it(name, async () => {
      await h.reset();
      await h.queue('settings_get', { ok: settings });
      const before = bus.notes().length;
      const { page, close } = await h.open({}, (p) =>
        p.addInitScript((f) => { document.hasFocus = () => f; }, focus));
      await shellReady(page);
      await until(async () => (await h.calls('settings_get')).length, 'settings');
      await page.waitForTimeout(100);
      // The unread recount, the notification and the chat list all ask, in any order.
      await h.answer('chat_heads', { ok: [{ key: 'k1', name: 'Ada', display: 'ADA-1', unread: 1 }] });
      await h.emit('chat-change', c);
      if (expected) await until(async () => (await h.calls('plugin:notification|notify')).length, 'notice');
      else await until(async () => (await h.calls('chat_heads')).length >= 2, 'recount');
      await page.waitForTimeout(300);
      const shown = (await h.calls('plugin:notification|notify')).map((x) => x.body.options);
      assert.deepEqual(shown, expected ? [expected] : []);
      // What the desktop's notification server was given.
      await until(async () => bus.notes().length - before === (expected ? 1 : 0), 'the daemon');
      assert.deepEqual(bus.notes().slice(before), expected ? [expected] : []);
      await close();
    });
  }
});
