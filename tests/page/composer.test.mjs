// The composer, the attachments in their bubbles and the Forward dialog against the page
// host: a contact's thread opened from the People tab.
// Usage: node --test composer.test.mjs (QUINDREL_PAGE_HOST).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, until } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const KEY = 'a1'.repeat(32);
const NOW = new Date(2026, 11, 15, 13, 4, 5).getTime(); // local time of the browser (UTC below)
let h;
before(async () => (h = await startHost({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] })));
after(async () => h?.stop());

const contact = (i, extra = {}) => ({ key: i === 0 ? KEY : ('0' + i).slice(-2) + 'b'.repeat(62), display: 'DSP-' + i,
  name: 'Peer ' + i, verified: false, blocked: false, pairedAtMs: 0, lastCallMs: 0, ...extra });
let n = 0;
const line = (extra = {}) => ({ id: 'l' + ++n, mine: true, text: 'hi', atMs: 1, atUs: 1, kind: 'TEXT', imagePath: null,
  status: 'SENT', durationSec: 0, progress: 1, acknowledged: false, ttlSec: 0, expireAtMs: 0, forwarded: false, ...extra });

// A fresh page with the contact's thread opened from the chat list (the shell counts unread
// conversations from "chat_heads" too); `script` queues before the page loads.
async function openThread({ script = async () => {}, locale = 'en-GB', clock, init } = {}) {
  await h.reset();
  const heads = { ok: [{ key: KEY, name: 'Peer 0', display: 'DSP-0', last: line(), unread: 0, standing: 'Contact' }] };
  await h.queue('chat_heads', heads, heads);
  await script();
  const opened = await h.open({ locale, timezoneId: 'UTC', permissions: ['camera'] },
    async (p) => {
      if (clock) await p.clock.install({ time: clock });
      if (init) await p.addInitScript(init);
    });
  const { page } = opened;
  await page.click(`.row[data-key="${KEY}"] .open`);
  await page.waitForSelector('[data-testid=composer]');
  return opened;
}
const field = (page) => page.locator('[data-testid=composer] textarea');
const errorLine = (page) => page.locator('[data-testid=thread-error]');

// Files made in the page (no bytes cross to it) go through a chooser or a drop. One over
// HELD bytes holds HELD and gives its size as its own: the page's checks read the size, and
// DevTools copies every body the page sends to the test as JSON, so 55 MB of real bodies
// held the test's own steps back for most of a minute on a loaded machine.
const HELD = 1 << 20;
async function give(page, how, files) {
  await page.evaluate(([how, files, held]) => {
    const dt = new DataTransfer();
    for (const f of files) {
      const file = new File([new Uint8Array(Math.min(f.size, held))], f.name, { type: f.type ?? '' });
      if (f.size > held) Object.defineProperty(file, 'size', { value: f.size });
      dt.items.add(file);
    }
    if (how === 'drop') {
      document.querySelector('[data-screen=thread]')
        .dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    } else {
      const input = document.querySelector(`[data-testid=${how}-chooser]`);
      input.files = dt.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    }
  }, [how, files, HELD]);
}

describe('text', () => {
  it('sends the untrimmed text on Enter, not blanks, and puts it back on failure', async () => {
    const { page, close } = await openThread();
    await field(page).fill('   ');
    await field(page).press('Enter');
    await h.queue('chat_send', { ok: { lines: [line({ text: '  two words' })], problem: 'NotRegistered' } },
      { err: { kind: 'Unavailable', detail: 'no engine' } });
    await field(page).fill('  two words');
    await field(page).press('Shift+Enter');
    assert.equal(await field(page).inputValue(), '  two words\n');
    await field(page).fill('  two words');
    await field(page).press('Enter');
    await page.waitForSelector('[data-screen=thread] .line:has-text("two words")');
    assert.equal(await field(page).inputValue(), '');
    assert.match(await errorLine(page).textContent(), /They are not registered right now/);
    await field(page).fill('again');
    await page.click('[data-testid=composer] button[aria-label=Send]:not([disabled])');
    await until(async () => (await field(page).inputValue()) === 'again', 'text put back');
    assert.equal(await errorLine(page).textContent(), "Couldn't do that: no engine");
    assert.deepEqual((await h.calls('chat_send')).map((c) => c.body),
      [{ key: KEY, text: '  two words' }, { key: KEY, text: 'again' }]);
    // The field grows with its text up to 160 px.
    await field(page).fill(Array.from({ length: 30 }, (_, i) => 'row ' + i).join('\n'));
    await field(page).dispatchEvent('input');
    assert.equal(await field(page).evaluate((e) => e.getBoundingClientRect().height), 160);
    await close();
  });
});

describe('uploads', () => {
  it('limits files to 25.6 MB, never pictures dropped, and names the direct-only ones', async () => {
    const { page, close } = await openThread();
    const sent = () => h.calls().then((cs) => cs.filter((c) => c.name.startsWith('chat_send_')));
    for (let i = 0; i < 6; ++i) {
      await h.queue('chat_send_file', { ok: line({ kind: 'FILE', text: 'f' + i, progress: 0, status: 'SENDING' }) });
    }
    await h.queue('chat_send_photo', { ok: line({ kind: 'IMAGE', text: '', progress: 0, status: 'SENDING' }) });
    await give(page, 'file', [{ name: 'exact.bin', size: 25_600_000 }, { name: 'over.bin', size: 25_600_001 }]);
    await until(async () => (await errorLine(page).count()) > 0, 'refusal');
    assert.equal(await errorLine(page).textContent(), 'That file is too large to send: up to 25.6 MB can go');
    let calls = await sent();
    assert.deepEqual(calls.map((c) => [c.name, c.body]), [['chat_send_file', `<${HELD} bytes>`]]);

    // Dropped, a 30 MB picture goes as a photo; chosen through "File" it is refused.
    await give(page, 'drop', [{ name: 'big.jpg', type: 'image/jpeg', size: 30_000_000 }]);
    await until(async () => (await sent()).length === 2, 'photo');
    calls = await sent();
    assert.equal(calls[1].name, 'chat_send_photo');
    assert.equal(calls[1].headers['x-key'], KEY);
    await give(page, 'file', [{ name: 'big.jpg', type: 'image/jpeg', size: 30_000_000 }]);
    await until(async () => (await errorLine(page).count()) > 0, 'refusal');
    assert.equal((await sent()).length, 2);

    // The notice is for files over 1,000,000 bytes only; names go URI-encoded, "file" for none.
    await page.waitForSelector('[data-testid=thread-notice]', { state: 'detached' });
    await give(page, 'file', [{ name: 'a b.txt', size: 1_000_000 }]);
    await until(async () => (await sent()).length === 3, 'third');
    await page.waitForTimeout(100);
    assert.equal(await page.locator('[data-testid=thread-notice]').count(), 0);
    await give(page, 'file', [{ name: 'Zoë résumé.pdf', size: 1_000_001 }, { name: '', size: 3 }]);
    await page.waitForSelector('[data-testid=thread-notice]:has-text("Files over 1 MB travel phone to phone only")');
    await until(async () => (await sent()).length === 5, 'fifth');
    assert.deepEqual((await sent()).slice(2).map((c) => c.headers['x-name']),
      ['a%20b.txt', 'Zo%C3%AB%20r%C3%A9sum%C3%A9.pdf', 'file']);
    await close();
  });

  it('reads each failure by its kind and goes on with the next file', async () => {
    const { page, close } = await openThread();
    await h.queue('chat_send_file', { err: { kind: 'TooLarge' } }, { err: { kind: 'NotAContact' } });
    await h.queue('chat_send_photo', { err: { kind: 'Empty' } });
    await give(page, 'file', [{ name: 'a', size: 1 }]);
    await page.waitForSelector('[data-testid=thread-error]:has-text("That file is too large to send")');
    await give(page, 'picture', [{ name: 'p.png', type: 'image/png', size: 1 }]);
    await page.waitForSelector('[data-testid=thread-error]:has-text("that photo could not be read")');
    await give(page, 'file', [{ name: 'b', size: 1 }]);
    await until(async () => (await h.calls('chat_send_file')).length === 2, 'second file');
    await close();
  });
});

describe('camera', () => {
  it('takes a photo from the attach dialog and sends it as a photo, the camera stopped', async () => {
    const { page, close } = await openThread();
    await page.evaluate(() => {
      const md = navigator.mediaDevices;
      const real = md.getUserMedia.bind(md);
      window.__streams = [];
      md.getUserMedia = async (c) => {
        const s = await real(c);
        window.__streams.push(s);
        return s;
      };
    });
    await h.queue('chat_send_photo', { ok: line({ kind: 'IMAGE', text: '', progress: 0, status: 'SENDING' }) });
    await page.click('button[aria-label="Send a photo"]');
    await page.click('[data-testid=attach] button:has-text("Take a photo")');
    const take = page.locator('[role=dialog] .actions button:has-text("Take a photo")');
    await page.waitForSelector('[data-testid=camera][data-mode=photo] video.live');
    await take.click();
    await page.waitForSelector('[data-testid=camera]', { state: 'detached' });
    await until(async () => (await h.calls('chat_send_photo')).length === 1, 'photo');
    const [sent] = await h.calls('chat_send_photo');
    assert.match(sent.body, /^<[1-9]\d* bytes>$/);
    assert.equal(sent.headers['x-key'], KEY);
    assert.deepEqual(await page.evaluate(() => window.__streams.flatMap((s) => s.getTracks().map((t) => t.kind + ':' + t.readyState))),
      ['video:ended']);
    await close();
  });
});

describe('voice notes', () => {
  async function hold(page, dx, { lift = true } = {}) {
    const box = await page.locator('.mic').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.waitForSelector('[data-testid=recording]');
    await page.mouse.move(x + dx, y, { steps: 4 });
    if (lift) await page.mouse.up();
  }

  it('a slide of 110 px towards the line start cancels, 109 px sends; to the right in "ar"', async () => {
    for (const [locale, sign] of [['en-GB', -1], ['ar', 1]]) {
      const { page, close } = await openThread({ locale });
      await h.queue('voice_stop', { ok: null }, { ok: line({ kind: 'FILE', text: 'voice-20261215-130405.m4a' }) }, { ok: null });
      await hold(page, sign * 110);
      await until(async () => (await h.calls('voice_stop')).length === 1, 'first stop');
      await hold(page, sign * 109);
      await until(async () => (await h.calls('voice_stop')).length === 2, 'second stop');
      await hold(page, -sign * 200); // away from the line's start: no cancelling
      await until(async () => (await h.calls('voice_stop')).length === 3, 'third stop');
      assert.deepEqual((await h.calls('voice_stop')).map((c) => c.body.cancel), [true, false, false], locale);
      await close();
    }
  });

  it('Escape and a cancelled pointer cancel; Space held and released sends, its repeats ignored', async () => {
    const { page, close } = await openThread();
    await h.queue('voice_stop', { ok: null }, { ok: null }, { ok: null });
    await hold(page, 0, { lift: false });
    await page.keyboard.press('Escape');
    await until(async () => (await h.calls('voice_stop')).length === 1, 'escape');
    await page.mouse.up();
    await hold(page, 0, { lift: false });
    await page.locator('.mic').dispatchEvent('pointercancel');
    await until(async () => (await h.calls('voice_stop')).length === 2, 'pointer cancel');
    await page.mouse.up();
    await page.locator('.mic').focus();
    await page.keyboard.down('Space');
    await page.waitForSelector('[data-testid=recording]');
    await page.locator('.mic').dispatchEvent('keydown', { key: ' ', repeat: true });
    await page.keyboard.up('Space');
    await until(async () => (await h.calls('voice_stop')).length === 3, 'space');
    assert.deepEqual((await h.calls('voice_stop')).map((c) => c.body.cancel), [true, true, false]);
    assert.equal((await h.calls('voice_start')).length, 3);
    await close();
  });

  it('a 300 s hold stops and sends by itself, named from the local start time', async () => {
    const { page, close } = await openThread({ clock: NOW - 60_000 });
    await page.clock.pauseAt(NOW);
    await h.queue('voice_stop', { ok: line({ kind: 'FILE', text: 'voice-20261215-130405.m4a', imagePath: null }) });
    await hold(page, 0, { lift: false });
    await page.clock.runFor(299_000);
    assert.equal((await h.calls('voice_stop')).length, 0);
    assert.match(await page.textContent('[data-testid=recording] .clock'), /^4:5[89]$/);
    await page.clock.runFor(1_000);
    await until(async () => (await h.calls('voice_stop')).length === 1, 'capped stop');
    await page.mouse.up();
    await page.waitForTimeout(100);
    assert.deepEqual((await h.calls('voice_stop')).map((c) => c.body),
      [{ key: KEY, name: 'voice-20261215-130405.m4a', cancel: false }]);
    await page.waitForSelector('[data-screen=thread] .voice');
    await close();
  });

  it('a release during the start gives the hold hint and no note; start failures read by kind', async () => {
    const { page, close } = await openThread();
    await h.queue('voice_start', { hold: 'start' }, { ok: null }, { err: { kind: 'InCall' } });
    await h.queue('voice_stop', { ok: null });
    const mic = page.locator('.mic');
    await mic.dispatchEvent('pointerdown', { pointerId: 1, clientX: 10 });
    await until(async () => (await h.calls('voice_start')).length === 1, 'start asked');
    await mic.dispatchEvent('pointerup', { pointerId: 1, clientX: 10 });
    await h.control('release', { tag: 'start' });
    await page.waitForSelector('[data-testid=thread-error]:has-text("Hold to record, release to send")');
    assert.deepEqual((await h.calls('voice_stop')).map((c) => c.body.cancel), [true]);
    assert.equal(await page.locator('[data-testid=recording]').count(), 0);
    await mic.dispatchEvent('pointerdown', { pointerId: 1, clientX: 10 });
    await page.waitForSelector('[data-testid=thread-error]:has-text("Voice messages cannot be recorded during a call")');
    assert.equal(await page.locator('[data-testid=recording]').count(), 0);
    await close();
  });
});

describe('a thread closing', () => {
  const closeThread = (page) => page.locator('header button[aria-label="Settings"]').dispatchEvent('click');

  it('cancels a running recording, and one whose start was still on its way', async () => {
    const { page, close } = await openThread();
    await h.queue('voice_stop', { ok: null }, { ok: null });
    await page.locator('.mic').focus();
    await page.keyboard.down('Space');
    await page.waitForSelector('[data-testid=recording]');
    await closeThread(page);
    await page.waitForSelector('[data-screen=settings]');
    await until(async () => (await h.calls('voice_stop')).length === 1, 'the running recording dropped');
    await page.keyboard.up('Space');
    assert.deepEqual((await h.calls('voice_stop')).map((c) => [c.body.key, c.body.cancel]), [[KEY, true]]);

    await h.queue('voice_start', { hold: 'start' }, { ok: null });
    await page.click(`.row[data-key="${KEY}"] .open`);
    await page.waitForSelector('[data-testid=composer]');
    await page.locator('.mic').dispatchEvent('pointerdown', { pointerId: 1, clientX: 10 });
    await until(async () => (await h.calls('voice_start')).length === 2, 'second start asked');
    await closeThread(page);
    await page.waitForSelector('[data-screen=settings]');
    await h.control('release', { tag: 'start' });
    await until(async () => (await h.calls('voice_stop')).length === 2, 'the late start dropped');
    assert.deepEqual((await h.calls('voice_stop')).map((c) => c.body.cancel), [true, true]);
    await close();
  });
});

describe('a paste', () => {
  it('goes to the focused composer once, with the People tab beside the thread', async () => {
    const { page, close } = await openThread();
    await page.click('[data-tab=people]');
    await page.waitForSelector('[data-screen=people]');
    await h.queue('chat_send_photo', { ok: line({ kind: 'IMAGE', text: '', progress: 0 }) });
    await field(page).focus();
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([137, 80, 78, 71])], 'shot.png', { type: 'image/png' }));
      document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await until(async () => (await h.calls('chat_send_photo')).length === 1, 'the photo sent');
    // The QR reading would follow the send in the same task: the send's answer came after it.
    await page.waitForSelector('[data-screen=thread] .line[data-kind=IMAGE]');
    assert.equal((await h.calls('read_qr_image')).length, 0);
    assert.equal(await page.locator('[data-testid=add-card] form').count(), 0, 'the add card stays closed');
    await close();
  });
});

describe('bubbles', () => {
  it('shows a place with five decimals, or the raw text in a disabled button', async () => {
    const { page, close } = await openThread({
      script: () => h.queue('chat_open', { ok: [line({ kind: 'LOCATION', text: '52.5,13.4' }), line({ kind: 'LOCATION', text: '10,200' })] }),
    });
    await page.waitForSelector('.content[data-kind=LOCATION] button');
    const places = page.locator('.content[data-kind=LOCATION] button');
    assert.deepEqual(await places.locator('.small').allTextContents(), ['52.50000, 13.40000', '10,200']);
    assert.deepEqual(await places.evaluateAll((b) => b.map((x) => x.disabled)), [false, true]);
    await close();
  });

  it('shares the place, and reads a refusal of the position', async () => {
    const { page, close } = await openThread();
    await h.queue('location_here', { ok: { lat: 1.5, lon: 2.25 } }, { err: 'Denied' });
    await h.queue('chat_send_location', { ok: { lines: [line({ kind: 'LOCATION', text: '1.5,2.25' })], problem: null } });
    await page.click('button[aria-label="Send a photo"]');
    await page.click('[data-testid=attach] button:has-text("Share my location")');
    await page.waitForSelector('.content[data-kind=LOCATION] button:has-text("1.50000, 2.25000")');
    assert.equal(await page.locator('[data-testid=attach]').count(), 0);
    assert.deepEqual((await h.calls('chat_send_location')).map((c) => c.body), [{ key: KEY, lat: 1.5, lon: 2.25 }]);
    await page.click('button[aria-label="Send a photo"]');
    await page.click('[data-testid=attach] button:has-text("Share my location")');
    await page.waitForSelector('.alert:has-text("location is off for this app")');
    await close();
  });

  it('the peer\'s photo at 0.37 shows 37 % moving, then paused 15 s after its last change', async () => {
    const photo = line({ mine: false, kind: 'IMAGE', text: '', progress: 0.37, status: 'SENT' });
    const { page, close } = await openThread({ clock: NOW, script: () => h.queue('chat_open', { ok: [photo] }) });
    await page.waitForSelector('[data-testid=transfer-text]');
    await h.emit('chat-change', { key: KEY, changed: [photo], removed: [], unread: 0, news: false, timer: null, onScreen: true });
    await page.waitForSelector('.content[data-phase=moving] [data-testid=transfer-text]');
    assert.equal(await page.textContent('[data-testid=transfer-text]'), '37%');
    assert.equal(await page.getAttribute('.content .progress progress', 'value'), '37');
    assert.match(await page.textContent('.content[data-kind=IMAGE]'), /Receiving photo/);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/composer_progress.png' });
    await page.clock.runFor(15_000);
    await page.waitForSelector('.content[data-phase=paused] [data-testid=transfer-text]');
    assert.equal(await page.textContent('[data-testid=transfer-text]'), 'paused at 37% · resumes automatically');
    // Whole percentages in integers: 0.29 is not 28.999…%.
    await h.emit('chat-change', { key: KEY, changed: [{ ...photo, progress: 0.29 }], removed: [], unread: 0, news: false, timer: null, onScreen: true });
    await page.waitForSelector('.content[data-phase=moving] [data-testid=transfer-text]');
    assert.equal(await page.textContent('[data-testid=transfer-text]'), '29%');
    await close();
  });
});

describe('stored files', () => {
  it('fetches a stored photo once per id and path, typed image/jpeg, and a voice note as audio/mp4', async () => {
    const photo = line({ mine: false, kind: 'IMAGE', text: '', imagePath: '/store/p1', progress: 1 });
    const note = line({ mine: false, kind: 'FILE', text: 'voice-20261215-101500.m4a', imagePath: '/store/v1', progress: 1 });
    // The object addresses' types, as the page made them (the page's policy keeps fetch to ipc:).
    const init = () => {
      const make = URL.createObjectURL;
      window.__types = {};
      URL.createObjectURL = (b) => {
        const u = make(b);
        window.__types[u] = b.type;
        return u;
      };
    };
    const { page, close } = await openThread({
      init,
      script: () => Promise.all([h.queue('chat_open', { ok: [photo, note] }),
        h.queue('chat_media', { bytes: [0xff, 0xd8, 0xff] }, { bytes: [1, 2, 3] }, { bytes: [0xff, 0xd8] })]),
    });
    await page.waitForSelector('.content[data-kind=IMAGE] img');
    await page.waitForSelector('.voice .play:not([disabled])');
    const typeOf = (sel) => page.$eval(sel, (e) => window.__types[e.src]);
    assert.equal(await typeOf('.content[data-kind=IMAGE] img'), 'image/jpeg');
    assert.equal(await typeOf('.voice audio'), 'audio/mp4');
    const change = (l) => h.emit('chat-change', { key: KEY, changed: [l], removed: [], unread: 0, news: false, timer: null, onScreen: true });
    await change({ ...photo, status: 'READ' });
    await page.waitForTimeout(200);
    assert.equal((await h.calls('chat_media')).length, 2);
    await change({ ...photo, imagePath: '/store/p2' });
    await until(async () => (await h.calls('chat_media')).length === 3, 'a new path fetched again');
    await close();
  });
});

describe('forward', () => {
  it('offers unblocked others, at most five, with the limit warning', async () => {
    const people = [contact(0), contact(1, { blocked: true }), ...[2, 3, 4, 5, 6, 7].map((i) => contact(i))];
    const text = line({ text: 'pass it on' });
    const { page, close } = await openThread({ script: () => h.queue('chat_open', { ok: [text] }) });
    // The chat list and the thread each ask for the contacts as they open: the forward list's
    // answer is queued once both have, or a loaded machine's late one would take it.
    await until(async () => (await h.calls('contacts')).length === 2, 'the opening contacts loads');
    await h.queue('contacts', { ok: people });
    await page.hover('[data-screen=thread] .line');
    await page.click('[data-screen=thread] .line button[aria-label=Forward]');
    await page.waitForSelector('[data-testid=forward] [role=checkbox]');
    const rows = page.locator('[data-testid=forward] [role=checkbox]');
    assert.deepEqual(await rows.locator('.name').allTextContents(), ['Peer 2', 'Peer 3', 'Peer 4', 'Peer 5', 'Peer 6', 'Peer 7']);
    for (let i = 0; i < 6; ++i) await rows.nth(i).click();
    await page.waitForSelector('[data-testid=forward] .alert:has-text("You can forward to up to 5 chats at once")');
    assert.equal(await rows.nth(5).getAttribute('aria-checked'), 'false');
    await rows.nth(0).click();
    assert.equal(await page.locator('[data-testid=forward] .alert').count(), 0);
    await rows.nth(5).click();
    await page.fill('[data-testid=forward] input', ' peer 7 ');
    assert.equal(await rows.count(), 1);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/composer_forward.png' });
    await page.click('[role=dialog] button:has-text("Send")');
    await page.waitForSelector('[data-testid=thread-notice]:has-text("Forwarded")');
    assert.deepEqual((await h.calls('chat_forward')).map((c) => c.body),
      [{ keys: [3, 4, 5, 6, 7].map((i) => contact(i).key), from: KEY, id: text.id }]);
    await close();
  });
});
