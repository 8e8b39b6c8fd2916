// The page frame and the Calls tab in Debian's chromium against the page host (the real
// dispatcher with the scripted fake engine).
// Usage: node --test frame.test.mjs (QUINDREL_PAGE_HOST: build/app/page_host).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startBus, startHost, until } from './host.mjs';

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

describe('main shell at start and by layout', () => {
  const KEY = 'ab'.repeat(32);
  const ada = { key: KEY, name: 'Ada', display: 'AD-1', last: { id: 'l', kind: 'TEXT', text: 'hi', mine: false, atMs: 0 }, unread: 0, standing: 'Contact' };

  it('asks window_language with the page language', async () => {
    await h.reset();
    const { page, close } = await h.open({ locale: 'fr-FR' });
    await shellReady(page);
    await until(async () => (await h.calls('window_language')).length, 'window_language');
    assert.deepEqual((await h.calls('window_language')).map((c) => c.body), [{ lang: 'fr' }]);
    await close();
  });

  it('the same link opened again is handed to People again', async () => {
    await h.reset();
    const { page, close } = await h.open();
    await shellReady(page);
    const code = page.locator('input[name=code]');
    await h.emit('open-link', 'nq://same');
    await until(async () => (await code.count()) && (await code.inputValue()) === 'nq://same', 'first opening');
    await code.fill('');
    await h.emit('open-link', 'nq://same');
    await until(async () => (await code.inputValue()) === 'nq://same', 'second opening');
    await close();
  });

  it('a narrow window shows the thread under the header and tabs, and back to the list', async () => {
    await h.reset();
    await h.answer('chat_heads', { ok: [ada] });
    await h.queue('chat_open', { ok: [] });
    const { page, close } = await h.open({ viewport: { width: 600, height: 700 } });
    await page.click(`.row[data-key="${KEY}"] .open`);
    const thread = page.locator('[data-testid=side] [data-screen=thread]');
    await thread.waitFor();
    assert.equal(await page.locator('main.pane').count(), 0);
    assert.ok(await page.locator('[data-testid=side] header h1').isVisible(), 'the header stays');
    assert.equal(await page.locator('[data-tab=chats][aria-selected=true]').count(), 1, 'the tabs stay');
    const [box, tabs] = [await thread.boundingBox(), await page.locator('.tabs').boundingBox()];
    assert.ok(box.y >= tabs.y + tabs.height - 1 && box.height > 300, JSON.stringify({ box, tabs }));
    if (SHOTS) await page.screenshot({ path: SHOTS + '/narrow-thread.png' });
    await page.click('[data-screen=thread] header button[aria-label="Back"]');
    await page.waitForSelector(`.row[data-key="${KEY}"]`);
    // Here the list has no add action: the empty list shows none.
    await h.answer('chat_heads', { ok: [] });
    await h.emit('chat-change', { key: KEY, changed: [], removed: [], unread: 0, news: false, timer: null, onScreen: false });
    await page.waitForSelector('[data-testid=chats-empty]');
    assert.equal(await page.locator('[data-testid=chats-empty] button').count(), 0);
    await close();
  });

  it('shows the empty chat list, calls and nearby people the same way', async () => {
    await h.reset();
    await h.answer('chat_heads', { ok: [] });
    await h.answer('contacts', { ok: [] });
    await h.answer('nearby_list', { ok: [] });
    await h.queue('call_log', { callLog: [] });
    const { page, close } = await h.open();
    const looks = [];
    for (const [tab, empty] of [['chats', 'chats-empty'], ['calls', 'calls-empty'], ['people', 'nobody']]) {
      await page.click(`[data-tab=${tab}]`);
      const box = page.locator(`[data-testid=${empty}]`);
      await box.waitFor();
      if (SHOTS) await page.screenshot({ path: `${SHOTS}/${empty}.png` });
      looks.push(await box.evaluate((e) => {
        const css = (x) => getComputedStyle(x);
        const ink = document.createElement('i');
        ink.style.color = 'var(--ink)';
        e.append(ink);
        const inkColour = css(ink).color;
        ink.remove();
        const disc = e.firstElementChild;
        const title = e.querySelector('h2, b');
        return {
          display: css(e).display, gap: css(e).rowGap, align: css(e).textAlign, top: css(e).paddingTop,
          disc: [css(disc).width, css(disc).borderRadius, css(disc).backgroundColor !== 'rgba(0, 0, 0, 0)'],
          title: css(title).color === inkColour, body: css(e.querySelector('p')).fontSize,
        };
      }));
    }
    for (const look of looks) {
      assert.deepEqual({ ...look, top: null, disc: look.disc.slice(1) },
        { display: 'grid', gap: '8px', align: 'center', top: null, disc: ['50%', true], title: true, body: '14px' });
      assert.ok(['24px', '32px'].includes(look.top) && ['60px', '64px'].includes(look.disc[0]), JSON.stringify(look));
    }
    await close();
  });

  it('a conversation asked for by People opens on the Chats tab', async () => {
    await h.reset();
    await h.answer('contacts', { ok: [{ key: KEY, name: 'Ada', display: 'AD-1', verified: false, blocked: false }] });
    const { page, close } = await h.open();
    await shellReady(page);
    await page.click('[data-tab=people]');
    await page.click(`[data-screen=people] .row[data-key="${KEY}"] .main`);
    await page.waitForSelector(`main.pane [data-screen=thread][data-key="${KEY}"]`);
    assert.equal(await page.locator('[data-tab=chats][aria-selected=true]').count(), 1);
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

describe('theme follows the desktop', () => {
  it('repaints when the desktop turns dark or light while the page is open', async () => {
    await h.reset();
    const { page, close } = await h.open({ colorScheme: 'light' });
    await page.waitForSelector('.shell');
    const scheme = () => page.evaluate(() => document.documentElement.style.colorScheme);
    await until(async () => (await scheme()) === 'light', 'light at start');
    await page.emulateMedia({ colorScheme: 'dark' });
    await until(async () => (await scheme()) === 'dark', 'dark');
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--ground')), '#0E1B24');
    await page.emulateMedia({ colorScheme: 'light' });
    await until(async () => (await scheme()) === 'light', 'light again');
    await close();
  });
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
      await until(async () => (await lone.calls('plugin:notification|request_permission')).length, 'the ask').catch(() => {});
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
      // The system is dark and the answer says day: the night paint says it was taken.
      await h.queue('settings_get', { ok: { night: 'day', ...settings } });
      const before = bus.notes().length;
      const { page, close } = await h.open({ colorScheme: 'dark' }, (p) =>
        p.addInitScript((f) => { document.hasFocus = () => f; }, focus));
      await shellReady(page);
      await until(() => page.evaluate(() => document.documentElement.dataset.night === 'false'), 'the settings taken');
      // The unread recount, the notification and the chat list all ask, in any order.
      await h.answer('chat_heads', { ok: [{ key: 'k1', name: 'Ada', display: 'ADA-1', unread: 1 }] });
      await h.emit('chat-change', c);
      if (expected) await until(async () => (await h.calls('plugin:notification|notify')).length, 'notice');
      else await until(async () => (await h.calls('chat_heads')).length >= 2, 'recount');
      await page.waitForTimeout(300);
      const shown = (await h.calls('plugin:notification|notify')).map((x) => x.body.options);
      // The conversation goes with it, for its click to open.
      assert.deepEqual(shown, expected ? [{ ...expected, chat: 'k1' }] : []);
      // What the desktop's notification server was given.
      await until(async () => bus.notes().length - before === (expected ? 1 : 0), 'the daemon');
      assert.deepEqual(bus.notes().slice(before), expected ? [expected] : []);
      await close();
    });
  }
});
