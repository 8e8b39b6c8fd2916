// The chat list and the chat thread against the page host, the chat commands answered by the
// host's scripted engine. Usage: node --test chats.test.mjs (QUINDREL_PAGE_HOST).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, until } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const NOW = Date.UTC(2026, 11, 15, 12, 0, 0);
const MIN = 60000;
const KEY = 'ab'.repeat(32);
let h;
before(async () => (h = await startHost()));
after(async () => h?.stop());

const line = (id, extra = {}) => ({
  id, mine: false, text: 'line ' + id, atMs: NOW - MIN, atUs: 0, kind: 'TEXT', imagePath: null,
  status: 'SENT', durationSec: 0, progress: 0, acknowledged: false, ttlSec: 0, expireAtMs: 0,
  forwarded: false, ...extra,
});
const head = (i, extra = {}) => ({
  key: String(i).padStart(2, '0') + 'cd'.repeat(31), name: 'Peer ' + i, display: 'PR-' + i,
  last: line('l' + i), unread: 0, standing: 'Contact', ...extra,
});
// `n` lines a minute apart, the last one at NOW - 1 minute.
const lines = (n, prefix = 'm', end = NOW - MIN) =>
  Array.from({ length: n }, (_, i) => line(prefix + i, { atMs: end - (n - 1 - i) * MIN, text: `${prefix} ${i}` }));

async function openPage(script = {}) {
  await h.reset();
  for (const [name, outcomes] of Object.entries(script)) await h.queue(name, ...outcomes);
  return h.open({ locale: 'en-US', timezoneId: 'UTC' }, (p) => p.clock.setFixedTime(NOW));
}

// The Main shell counts unread conversations from "chat_heads" too: each load is queued for both.
// The page with one conversation in the list, its thread opened.
async function openThread({ standing = 'Contact', first = [], timer = null, settings = null, more = {} } = {}) {
  const heads = { ok: [head(0, { key: KEY, name: 'Ada', display: 'AD-1', standing })] };
  const script = {
    chat_heads: [heads, heads],
    chat_open: [{ ok: first }],
    ...more,
  };
  if (timer) script.chat_timer = [{ ok: timer }];
  if (settings) script.settings_get = [{ settings }];
  const opened = await openPage(script);
  const { page } = opened;
  await page.click(`.row[data-key="${KEY}"] .open`);
  await page.waitForSelector('[data-screen=thread]');
  await page.waitForFunction(async () => true);
  return opened;
}
const ids = (page) => page.locator('.lines > li[data-id]').evaluateAll((ls) => ls.map((l) => l.dataset.id));
const change = (extra) => ({ key: KEY, changed: [], removed: [], unread: 0, news: false, timer: null, onScreen: true, ...extra });
// A change, then the sign that the page took it: a loaded machine may draw it late.
async function emitAndSee(page, payload, shown) {
  await h.emit('chat-change', payload);
  await page.waitForFunction(shown);
}
const has = (id) => new Function(`return !!document.querySelector('li[data-id=${id}]')`);

describe('chat list', () => {
  it('shows previews, names, tags, ticks and unread counts by the table', async () => {
    const heads = [
      head(1, { last: line('a', { kind: 'FILE', text: 'voice-20261215-101500.m4a' }), unread: 12 }),
      head(2, { last: line('b', { text: 'first line\nsecond line' }), name: null }),
      head(3, { last: line('c', { kind: 'TIMER', text: '' }), name: '', standing: 'Request' }),
      head(4, { last: line('d', { kind: 'FILE', text: 'voice-2026121-101500.m4a' }), standing: 'Blocked' }),
      head(5, { last: line('e', { kind: 'CALL', text: 'Missed call' }) }),
      head(6, { last: line('f', { kind: 'LOCATION', text: '1.00000,2.00000' }) }),
    ];
    const { page, close } = await openPage({
      chat_heads: [{ ok: heads }, { ok: heads }],
      contacts: [{ ok: [{ key: heads[0].key, verified: true }, { key: heads[1].key, verified: false }] }],
    });
    await page.waitForSelector('.heads .row');
    const rows = await page.locator('.heads .row').evaluateAll((rs) => rs.map((r) => ({
      name: r.querySelector('.name').textContent,
      preview: r.querySelector('.preview').textContent,
      tag: r.querySelector('.tag')?.textContent ?? null,
      unread: r.querySelector('.unread')?.textContent ?? null,
      call: !!r.querySelector('.call'),
      tick: !!r.querySelector('.tick'),
    })));
    assert.deepEqual(rows, [
      { name: 'Peer 1', preview: '🎤 Voice message', tag: null, unread: '12', call: true, tick: true },
      { name: 'PR-2', preview: 'first line', tag: null, unread: null, call: true, tick: false },
      // An empty name (a contact accepted from a request) shows the display code, never a blank.
      { name: 'PR-3', preview: '', tag: 'Message request', unread: null, call: false, tick: false },
      { name: 'Peer 4', preview: '📎 File', tag: 'Blocked', unread: null, call: false, tick: false },
      { name: 'Peer 5', preview: 'Missed call', tag: null, unread: null, call: true, tick: false },
      { name: 'Peer 6', preview: '📍 Location', tag: null, unread: null, call: true, tick: false },
    ]);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/chat-list.png' });

    // Every change reloads heads then contacts; a failed load keeps the rows and says so.
    await h.queue('chat_heads', { err: { kind: 'Store', detail: 'disk' } }, { err: { kind: 'Store', detail: 'disk' } });
    await h.emit('chat-change', change({}));
    await page.waitForSelector('.alert:has-text("disk")');
    assert.equal(await page.locator('.heads .row').count(), 6);
    await h.queue('chat_heads', { ok: [heads[0]] }, { ok: [heads[0]] });
    await h.emit('chat-change', change({}));
    await page.waitForFunction(() => document.querySelectorAll('.heads .row').length === 1);
    assert.equal(await page.locator('.chats .alert').count(), 0);
    // The contacts load follows the rows' redraw: on a loaded machine it comes a moment later.
    const contacts = async () => (await h.calls('contacts')).length;
    await until(async () => (await contacts()) >= 3, 'contacts after every load').catch(() => {});
    assert.equal(await contacts(), 3, 'contacts after every load, failed or not');

    // The call button dials; the context click opens the person's menu.
    await page.click('.heads .row .call');
    await page.waitForFunction(() => true);
    await page.locator('.heads .row').click({ button: 'right' });
    await page.waitForSelector(`[data-slot=contact-menu][data-key="${heads[0].key}"][data-saved=true]`);
    assert.deepEqual((await h.calls('call_dial')).map((c) => c.body), [{ key: heads[0].key }]);
    await close();
  });

  it('shows the empty state with its add action, only once loaded', async () => {
    const { page, close } = await openPage({ chat_heads: [{ hold: 'heads' }, { hold: 'heads' }, { ok: [] }, { ok: [] }] });
    await page.waitForSelector('[data-tab=chats]');
    await page.waitForTimeout(150);
    assert.equal(await page.locator('[data-testid=chats-empty]').count(), 0);
    await h.control('release', { tag: 'heads' });
    await page.waitForSelector('[data-testid=chats-empty] button:has-text("Add someone")');
    if (SHOTS) await page.screenshot({ path: SHOTS + '/chat-list-empty.png' });
    // "Add someone" opens the People tab with its add card open.
    await page.click('[data-testid=chats-empty] button');
    await page.waitForSelector('[data-tab=people][aria-selected=true]');
    await page.waitForSelector('[data-testid=add-card] form input[name=code]');
    await close();
  });
});

describe('right to left', () => {
  it('an English preview keeps its own direction at the row\'s start, clear of the unread badge', async () => {
    const heads = [head(1, { last: line('a', { text: 'ok, soon.' }), unread: 3 }),
      head(2, { last: line('b', { text: 'نراك.' }), unread: 4 })];
    await h.reset();
    await h.answer('chat_heads', { ok: heads });
    const { page, close } = await h.open({ locale: 'ar', timezoneId: 'UTC' });
    await page.waitForSelector('.heads .row .preview');
    const rows = await page.locator('.heads .row').evaluateAll((rs) => rs.map((r) => {
      const p = r.querySelector('.preview');
      const range = document.createRange();
      range.selectNodeContents(p);
      const text = range.getBoundingClientRect();
      const box = p.getBoundingClientRect();
      const badge = r.querySelector('.unread').getBoundingClientRect();
      return { dir: getComputedStyle(p).direction, fromStart: Math.round(box.right - text.right), gap: Math.round(text.left - badge.right) };
    }));
    if (SHOTS) await page.screenshot({ path: SHOTS + '/chat-list-ar.png' });
    assert.deepEqual(rows.map((r) => [r.dir, r.fromStart <= 1]), [['ltr', true], ['rtl', true]], JSON.stringify(rows));
    assert.ok(rows.every((r) => r.gap > 20), JSON.stringify(rows));
    await close();
  });
});

describe('switching conversations', () => {
  it('closes the one left before the next one opens', async () => {
    const other = head(1);
    const heads = { ok: [head(0, { key: KEY, name: 'Ada', display: 'AD-1' }), other] };
    const { page, close } = await openPage({ chat_open: [{ ok: [line('a')] }, { ok: [line('b')] }] });
    await h.answer('chat_heads', heads);
    await h.emit('chat-change', change({}));
    await page.click(`.row[data-key="${KEY}"] .open`);
    await page.waitForSelector('li[data-id=a]');
    await page.click(`.row[data-key="${other.key}"] .open`);
    await page.waitForSelector(`[data-screen=thread][data-key="${other.key}"] li[data-id=b]`);
    // The program's mark follows the last of these: it must be the open of the new thread.
    const marks = () => h.calls().then((cs) => cs.filter((c) => c.name === 'chat_open' || c.name === 'chat_close')
      .map((c) => (c.name === 'chat_open' ? c.body.key : 'close')));
    await page.waitForTimeout(300);
    const seen = await marks();
    assert.equal(seen.at(-1), other.key, JSON.stringify((await h.calls()).map((c) => c.name + (c.body?.key ? ":" + c.body.key.slice(0, 2) : ""))));
    assert.deepEqual(seen.filter((m) => m !== 'close'), [KEY, other.key]);
    // Leaving the thread for another screen closes it.
    await page.click('header [aria-label="Settings"]');
    await until(async () => (await marks()).at(-1) === 'close', 'the close').catch(() => {});
    assert.equal((await marks()).at(-1), 'close');
    await close();
  });
});

describe('chat thread', () => {
  it('says the contact is verified once the call under it verified them', async () => {
    const ada = { ok: [{ key: KEY, name: 'Ada', display: 'AD-1', verified: false }] };
    // Every screen reads the contacts: enough answers for all of them.
    const { page, close } = await openThread({ more: { contacts: Array.from({ length: 20 }, () => ada) } });
    await page.waitForSelector('[data-screen=thread] .sub.muted');
    await h.emit('call-state', { phase: 'active', key: KEY, words: 'amber river falcon', route: 'host',
      sinceMs: NOW - 5000, audioProblem: '', postQuantum: true });
    await page.click('[data-testid=verify]');
    await page.waitForSelector('[data-testid=verify]:has-text("Saved as verified")');
    await page.click('[data-testid=hide]');
    await page.waitForSelector('[data-screen=thread] .sub.ok');
    assert.equal((await page.textContent('[data-screen=thread] .sub.ok')).trim(), 'verified in person');
    await close();
  });

  it('pages back while pages are full, keeping the view still', async () => {
    const first = lines(100, 'n');
    first[0].atUs = 1234567;
    const { page, close } = await openThread({ first, more: {
      chat_open: [{ hold: 'open' }, { ok: first }], chat_older: [{ ok: lines(99, 'o', NOW - 200 * MIN) }] } });
    // The newest lines are drawn first and the rest a frame later: the view stays at the bottom
    // by itself, not by the browser's scroll anchoring, which WebKit does not have.
    await page.addStyleTag({ content: '[data-testid=lines] { overflow-anchor: none; }' });
    await h.control('release', { tag: 'open' });
    await page.waitForFunction(() => document.querySelectorAll('.lines > li[data-id]').length === 100);
    const area = page.locator('[data-testid=lines]');
    const atBottom = (a) => a.scrollTop > 0 && a.scrollHeight - a.scrollTop - a.clientHeight < 2;
    await page.waitForFunction(() => { const a = document.querySelector('[data-testid=lines]');
      return a.scrollTop > 0 && a.scrollHeight - a.scrollTop - a.clientHeight < 2; }).catch(() => {});
    assert.ok(await area.evaluate(atBottom),
      'the first page is scrolled to the bottom');
    await area.evaluate((a) => { a.scrollTop = 0; });
    await page.waitForFunction(() => document.querySelectorAll('.lines > li[data-id]').length === 199);
    assert.deepEqual((await h.calls('chat_older')).map((c) => c.body), [{ key: KEY, before: 1234567 }]);
    // The shown lines stayed where they were: the view sits at the height the page added.
    assert.ok(await area.evaluate((a) => a.scrollTop > 0));
    assert.equal((await ids(page))[0], 'o0');
    await area.evaluate((a) => { a.scrollTop = 0; });
    await page.waitForTimeout(200);
    assert.equal((await h.calls('chat_older')).length, 1, 'a page of fewer than 100 was the last');
    await close();
  });

  it('never pages an empty conversation', async () => {
    const { page, close } = await openThread();
    await page.waitForSelector('.nothing:has-text("No messages yet")');
    await page.locator('[data-testid=lines]').evaluate((a) => a.dispatchEvent(new Event('scroll')));
    await page.waitForTimeout(150);
    assert.equal((await h.calls('chat_older')).length, 0);
    await close();
  });

  it('merges changes: in place, by stamp, removals first; other conversations ignored', async () => {
    const first = [
      line('a', { atMs: 1_699_999_999_000, atUs: 1_699_999_999_000_000 }),
      line('b', { atMs: 1_700_000_000_500, atUs: 1_700_000_000_500_000 }),
    ];
    const { page, close } = await openThread({ first });
    await page.waitForSelector('.lines li[data-id=b]');
    // Stamped by its milliseconds alone: between a and b.
    await emitAndSee(page, change({ changed: [line('c', { atMs: 1_700_000_000_000, atUs: 0 })], removed: ['zz'] }), has('c'));
    assert.deepEqual(await ids(page), ['a', 'c', 'b']);
    // A changed line keeps its place although its stamp moved past everything.
    await emitAndSee(page, change({ changed: [line('a', { text: 'edited', atUs: 1_800_000_000_000_000 })] }),
      () => document.querySelector('li[data-id=a] .text')?.textContent === 'edited');
    assert.deepEqual(await ids(page), ['a', 'c', 'b']);
    assert.equal(await page.textContent('li[data-id=a] .text'), 'edited');
    // Taken in order: once d is drawn, the other conversation's line had its turn.
    await h.emit('chat-change', { ...change({ changed: [line('x')] }), key: 'ef'.repeat(32) });
    await emitAndSee(page, change({ removed: ['c'], changed: [line('d', { atUs: 1 })] }),
      () => document.querySelector('li[data-id=d]') && !document.querySelector('li[data-id=c]'));
    assert.deepEqual(await ids(page), ['d', 'a', 'b']);
    await close();
  });

  it('shows a burst of changes in the order they came, scrolled to the newest, also without frames', async () => {
    const { page, close } = await openThread({ first: lines(100) });
    await page.waitForFunction(() => document.querySelectorAll('.lines > li[data-id]').length === 100);
    // Each awaited, so the host holds them in this order; the page takes them in batches.
    const at = (i) => NOW + i * 1000;
    for (let i = 0; i < 80; ++i) await h.emit('chat-change', change({ changed: [line('n' + i, { atMs: at(i) })], news: true }));
    await h.emit('chat-change', change({ changed: [line('n3', { atMs: at(3), text: 'edited' })] }));
    await h.emit('chat-change', change({ changed: [line('n80', { atMs: at(10) + 500 })], news: true }));
    await h.emit('chat-change', change({ removed: ['n5', 'm0'] }));
    const range = (p, a, b) => Array.from({ length: b - a }, (_, i) => p + (a + i));
    const want = [...range('m', 1, 100), ...range('n', 0, 5), ...range('n', 6, 11), 'n80', ...range('n', 11, 80)];
    await page.waitForFunction((n) => document.querySelectorAll('.lines > li[data-id]').length === n, want.length);
    await page.waitForFunction(() => { const a = document.querySelector('[data-testid=lines]');
      return a.scrollHeight - a.clientHeight - a.scrollTop <= 1; }).catch(() => {});
    assert.deepEqual(await ids(page), want);
    assert.equal(await page.textContent('li[data-id=n3] .text'), 'edited');
    const gap = await page.$eval('[data-testid=lines]', (a) => a.scrollHeight - a.clientHeight - a.scrollTop);
    assert.ok(gap <= 1, `${gap} px above the bottom`);
    await close();

    // A window that draws no frames (hidden) still takes the changes.
    await h.reset();
    const heads = { ok: [head(0, { key: KEY, name: 'Ada', display: 'AD-1' })] };
    await h.queue('chat_heads', heads, heads);
    await h.queue('chat_open', { ok: [line('a')] });
    const still = await h.open({ locale: 'en-US', timezoneId: 'UTC' }, (p) => p.addInitScript(() => {
      window.requestAnimationFrame = () => 0;
    }));
    await still.page.click(`.row[data-key="${KEY}"] .open`);
    await still.page.waitForSelector('.lines li[data-id=a]');
    await h.emit('chat-change', change({ changed: [line('b')], removed: ['a'], news: true }));
    await still.page.waitForSelector('.lines li[data-id=b]');
    assert.deepEqual(await ids(still.page), ['b']);
    await still.close();
  });

  it('offers the timer choices with an odd current value, and counts down', async () => {
    const first = [
      line('a', { expireAtMs: NOW + 59_500, ttlSec: 60 }),
      line('b', { expireAtMs: NOW, ttlSec: 60 }),
      line('c', { expireAtMs: NOW + 90 * MIN, ttlSec: 7200 }),
    ];
    const { page, close } = await openThread({ first, timer: { seconds: 90, version: 3 } });
    await page.waitForSelector('[data-testid=timer-badge]:has-text("Disappearing messages: 90 seconds")');
    assert.deepEqual(await page.locator('[data-testid=expires]').allTextContents(),
      ['Disappears in 1 minute', 'Disappears in 0 seconds', 'Disappears in 2 hours']);
    await page.click('header [aria-label="More options"]');
    await page.click('[role=menuitem]:has-text("Disappearing messages")');
    const labels = await page.locator('.choices label').allTextContents();
    assert.deepEqual(labels, ['Off', '30 seconds', '90 seconds', '5 minutes', '1 hour', '8 hours', '1 day', '1 week', '4 weeks']);
    assert.equal(await page.locator('.choices input:checked').getAttribute('value'), '90');
    await page.click('.choices label:has-text("1 hour")');
    await h.queue('chat_set_timer', { ok: change({ changed: [line('t', { kind: 'TIMER', mine: true, durationSec: 3600, atMs: NOW })], timer: { seconds: 3600, version: 4 } }) });
    await page.click('[role=dialog] button:has-text("Set")');
    await page.waitForSelector('li[data-id=t]:has-text("You set disappearing messages to 1 hour")');
    await page.waitForSelector('[data-testid=timer-badge]:has-text("1 hour")');
    assert.deepEqual((await h.calls('chat_set_timer')).map((c) => c.body), [{ key: KEY, seconds: 3600 }]);
    await close();

    const again = await openThread({ timer: { seconds: 31_536_001, version: 1 } });
    await again.page.click('header [aria-label="More options"]');
    await again.page.click('[role=menuitem]:has-text("Disappearing messages")');
    assert.equal(await again.page.locator('.choices label').count(), 8);
    await again.close();
  });

  it('shows transfer phases and the retry tools of own lines', async () => {
    const first = [
      line('f', { mine: true, status: 'FAILED', text: 'lost' }),
      line('s', { mine: true, status: 'SENDING', text: 'going' }),
      line('r', { mine: true, status: 'READ', text: 'seen' }),
    ];
    const { page, close } = await openThread({ first });
    await page.waitForSelector('li[data-id=r]');
    const tools = (id) => page.locator(`li[data-id=${id}] .tools button`).evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
    assert.deepEqual(await tools('f'), ['Try again', 'Forward', 'Copy', 'Delete']);
    assert.deepEqual(await tools('s'), ['Try again', 'Forward', 'Copy', 'Delete']);
    assert.deepEqual(await tools('r'), ['Forward', 'Copy', 'Delete']);
    assert.equal(await page.getAttribute('li[data-id=f] [data-testid=mark]', 'title'), 'waiting to send…');
    assert.equal(await page.getAttribute('li[data-id=r] [data-testid=mark]', 'title'), '✓✓ seen');

    // The peer's photo moves while changes keep coming, and reads as paused 15 s after the last.
    await emitAndSee(page, change({ changed: [line('p', { kind: 'IMAGE', progress: 0.4, atMs: NOW, text: '' })], news: true }), has('p'));
    const phase = () => page.getAttribute('li[data-id=p] .content', 'data-phase');
    assert.equal(await phase(), 'moving');
    await page.clock.setFixedTime(NOW + 10_000);
    await page.waitForTimeout(1200);
    assert.equal(await phase(), 'moving');
    assert.equal(await page.textContent('li[data-id=p] [data-testid=transfer-text]'), '40%');
    await page.clock.setFixedTime(NOW + 20_000);
    await page.waitForSelector('li[data-id=p] .content[data-phase=paused]').catch(() => {});
    assert.equal(await phase(), 'paused');
    assert.equal(await page.textContent('li[data-id=p] [data-testid=transfer-text]'), 'paused at 40% · resumes automatically');

    // An own upload takes the phase the engine holds for it, and resumes from the tool.
    // Asked after the change and again every 3 s: each answer holds.
    await h.queue('chat_transfer_shown', ...Array(20).fill({ ok: 'waitingDirect' }));
    await h.emit('chat-change', change({ changed: [line('u', { kind: 'FILE', mine: true, status: 'SENDING', progress: 0.1, text: 'big.bin', atMs: NOW + 1 })] }));
    await page.waitForSelector('li[data-id=u] .content[data-phase=waitingDirect]');
    assert.deepEqual(await tools('u'), ['Resume now', 'Delete']);
    await page.click('li[data-id=u] [aria-label="Resume now"]', { force: true });
    await until(async () => (await h.calls('chat_retry')).length, 'the retry').catch(() => {});
    assert.deepEqual((await h.calls('chat_transfer_shown')).at(-1).body, { key: KEY, id: 'u' });
    assert.deepEqual((await h.calls('chat_retry')).map((c) => c.body), [{ key: KEY }]);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/chat-thread.png' });
    await close();
  });

  it('turns an accepted request into a contact thread at once', async () => {
    const { page, close } = await openThread({ standing: 'Request', first: [line('a')] });
    await page.waitForSelector('[data-testid=request-banner]');
    assert.equal(await page.locator('header .call').count(), 0);
    await page.click('[data-testid=request-banner] button:has-text("Accept")');
    await page.waitForSelector('[data-slot=composer]');
    assert.equal(await page.locator('header .call').count(), 1);
    assert.deepEqual((await h.calls('add_contact')).map((c) => c.body), [{ link: KEY, name: '' }]);
    assert.equal((await h.calls('chat_open')).length, 1);
    await close();
  });

  it('asks for protection while disappearing lines show, and never drops it against the setting', async () => {
    const secure = async () => (await h.calls('secure_window')).map((c) => c.body.on);
    const { page, close } = await openThread({ first: [line('a')] });
    await page.waitForSelector('li[data-id=a]');
    // Each step waits for its own ask, so a late one is not merged into the next.
    const asked = (n) => until(async () => (await secure()).length >= n, `ask ${n}`).catch(() => {});
    await emitAndSee(page, change({ changed: [line('t', { ttlSec: 30, expireAtMs: NOW + 30_000, atMs: NOW })] }), has('t'));
    await asked(2);
    await emitAndSee(page, change({ removed: ['t'] }), () => !document.querySelector('li[data-id=t]'));
    await asked(3);
    await page.click('header [aria-label="Settings"]');
    await asked(4);
    assert.deepEqual(await secure(), [false, true, false, false], JSON.stringify(await h.calls()));
    await close();

    const on = await openThread({ settings: { screenSecurity: true }, first: [line('a')] });
    await on.page.waitForSelector('li[data-id=a]');
    await on.page.click('[data-tab=calls]');
    // In the wide layout the thread stays in the pane; opening another screen closes it.
    await on.page.click('header [aria-label="Settings"]');
    await until(async () => (await h.calls('chat_close')).length, 'the close').catch(() => {});
    const calls = (await h.calls()).map((c) => c.name).filter((n) => n === 'secure_window' || n === 'chat_close');
    assert.deepEqual(calls, ['secure_window', 'secure_window', 'chat_close']);
    assert.deepEqual(await secure(), [true, true]);
    await on.close();
  });

  it('keeps the thread open with the no-mail text when a report opens no mail program', async () => {
    const { page, close } = await openThread({ first: [line('a')], more: { report_block: [{ ok: false }] } });
    await page.click('header [aria-label="More options"]');
    await page.click('[role=menuitem]:has-text("Report and block")');
    await page.click('[role=dialog] button:has-text("Report and block")');
    await page.waitForSelector('[data-testid=thread-error]:has-text("No email app found. Write to")');
    assert.equal(await page.locator('[data-screen=thread]').count(), 1);
    assert.deepEqual((await h.calls('report_block')).map((c) => c.body), [{ key: KEY }]);
    assert.equal((await h.calls('unblock')).length, 0);
    await close();
  });

  it('deletes for both only own lines, and takes dropped files only in a contact\'s thread', async () => {
    const first = [line('own', { mine: true }), line('theirs'), line('t', { kind: 'TIMER', mine: true, durationSec: 0 })];
    const { page, close } = await openThread({ first });
    await page.waitForSelector('li[data-id=t]:has-text("You turned off disappearing messages")');
    const dialogButtons = () => page.locator('[role=dialog] .actions button').allTextContents();
    await page.click('li[data-id=theirs] [aria-label=Delete]', { force: true });
    assert.match(await page.textContent('[role=dialog]'), /This removes it from this phone only/);
    assert.deepEqual(await dialogButtons(), ['Cancel', 'Delete for me']);
    await page.keyboard.press('Escape');
    await page.click('li[data-id=t] [aria-label=Delete]', { force: true });
    assert.deepEqual(await dialogButtons(), ['Cancel', 'Delete for me']);
    await page.keyboard.press('Escape');
    await page.click('li[data-id=own] [aria-label=Delete]', { force: true });
    assert.deepEqual(await dialogButtons(), ['Cancel', 'Delete for me', 'Delete for both']);
    await h.queue('chat_delete', { ok: true });
    await page.click('[role=dialog] button:has-text("Delete for both")');
    await page.waitForSelector('li[data-id=own]', { state: 'detached' });
    assert.deepEqual((await h.calls('chat_delete')).map((c) => c.body), [{ key: KEY, id: 'own', everyone: true }]);

    const drag = (type) => page.evaluate((type) => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'a.txt', { type: 'text/plain' }));
      document.querySelector('[data-screen=thread]').dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, type);
    await drag('dragenter');
    await page.waitForSelector('[data-testid=drop]:has-text("Drop to send")');
    await drag('drop');
    await page.waitForSelector('[data-testid=drop]', { state: 'detached' });
    await close();

    const request = await openThread({ standing: 'Request', first: [line('a')] });
    await request.page.waitForSelector('[data-testid=request-banner]');
    await request.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'a.txt'));
      document.querySelector('[data-screen=thread]').dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true }));
    });
    await request.page.waitForTimeout(100);
    assert.equal(await request.page.locator('[data-testid=drop]').count(), 0);
    await request.close();
  });

  it('opens and saves stored files with their notices, fetching only what it shows', async () => {
    const first = [
      line('f', { kind: 'FILE', text: 'Setup.EXE', imagePath: '/d/chat-files/f', progress: 1 }),
      line('v', { kind: 'FILE', text: 'voice-20261215-101500.m4a', imagePath: '/d/chat-files/v', progress: 1 }),
      line('p', { kind: 'IMAGE', text: '', imagePath: null, progress: 0.2 }),
    ];
    const { page, close } = await openThread({ first });
    await page.waitForSelector('li[data-id=f] .file:has-text("Click to open")');
    await h.queue('chat_file_open', { ok: 'SavedInstead' }, { ok: 'NoApp' }, { err: { kind: 'Empty' } });
    const open = async (text) => {
      await page.click('li[data-id=f] .file');
      await page.waitForSelector(`[data-testid=thread-notice]:has-text("${text}")`);
    };
    await open('Saved to Downloads');
    await open('nothing on this phone can open that kind of file');
    await open('That file could not be read');
    await h.queue('chat_file_save', { ok: 'Setup (2).EXE' }, { err: { kind: 'Store', detail: 'unknown path' } });
    await page.click('li[data-id=f] [aria-label="Save to Downloads"]', { force: true });
    await page.waitForSelector('[data-testid=thread-notice]:has-text("Saved to Downloads")');
    await page.click('li[data-id=f] [aria-label="Save to Downloads"]', { force: true });
    await page.waitForSelector('[data-testid=thread-error]:has-text("That could not be saved to your phone")');
    assert.deepEqual((await h.calls('chat_media')).map((c) => c.body), [{ key: KEY, id: 'v' }]);
    assert.deepEqual((await h.calls('chat_file_open')).map((c) => c.body.id), ['f', 'f', 'f']);
    await close();
  });

  it('draws day separators and times in the page language', async () => {
    const first = [
      line('a', { atMs: Date.UTC(2026, 11, 14, 23, 59) }),
      line('b', { atMs: Date.UTC(2026, 11, 15, 0, 1), mine: true, status: 'DELIVERED' }),
      line('c', { atMs: Date.UTC(2026, 11, 15, 9, 5), kind: 'CALL', text: 'Missed call' }),
    ];
    const { page, close } = await openThread({ first });
    await page.waitForSelector('li[data-id=c]');
    assert.deepEqual(await page.locator('[data-testid=day]').allTextContents(), ['Monday, December 14', 'Tuesday, December 15']);
    assert.deepEqual(await page.locator('li[data-id] .time').allTextContents(), ['11:59 PM', '12:01 AM']);
    assert.equal(await page.textContent('li[data-id=c] .note-text'), 'Missed call · 09:05 AM');
    await close();
  });
});
