// A user's first day with the real program under the page: installations of their own (home,
// session bus with keyring, sound server, engine host) talking through the rendezvous test
// server. The cases of a describe run in order, each going on from where the one before left.
// Usage: node --test first_day.test.mjs (QUINDREL_PAGE_HOST, QUINDREL_RENDEZVOUS).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT, freePort, listens, startBrowser, startInstallation, startRendezvous, startTurn } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const PHOTOS = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'photo');

let turn, server, browser;
before(async () => {
  turn = await startTurn();
  server = await startRendezvous({ turn });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await turn?.stop();
});

// `--movable-clock`: a case moves the program's clock on instead of waiting out a timer.
const install = () => startInstallation({ server, browser, host: ['--movable-clock'] });
// Two installations started side by side; when one fails, the one that started is stopped,
// or its processes would keep the run from ending.
async function installTwo() {
  const got = await Promise.allSettled([install(), install()]);
  const failed = got.find((g) => g.status === 'rejected');
  if (!failed) return got.map((g) => g.value);
  await Promise.all(got.filter((g) => g.status === 'fulfilled').map((g) => g.value.stop()));
  throw failed.reason;
}

const until = async (fn, what, ms = WAIT) => {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    const v = await fn();
    if (v) return v;
  }
  assert.fail('timed out waiting for ' + what);
};
// Waits for an own line's mark; a timeout names the mark it stayed at.
const markBecomes = async (page, text, want, what) => {
  let last;
  await until(async () => (last = await markOf(page, text)) === want, what).catch((e) => {
    throw new Error(e.message + ' (the mark stayed "' + last + '")');
  });
};

// The Me screen's own code, from the Main shell.
async function ownCode(page) {
  await page.click('button.me');
  const code = (await page.locator('[data-testid=own-code]').textContent()).trim();
  await page.click('[data-screen=me] header button');
  return code;
}

describe('the host in real-engine mode', () => {
  it('binds every command to the program\'s handler; a first start makes the identity shown as the own code', async () => {
    const a = await install();
    try {
      const bound = await a.host.control('bound');
      assert.deepEqual(bound, { commands: 86, unbound: [] });
      const { page, close } = await a.host.open();
      const code = await ownCode(page);
      assert.match(code, /^([0-9A-Z]{4}-){12}[0-9A-Z]{4}$/);
      // The identity stays: the same code after the program starts again.
      await close();
      await a.restart();
      const again = await a.host.open();
      assert.equal(await ownCode(again.page), code);
      if (SHOTS) await again.page.screenshot({ path: SHOTS + '/first-day-shell.png' });
      await again.close();
    } finally {
      await a.stop();
    }
  });
});

// A's contact B's thread, opened from the People tab.
async function openContact(page, key) {
  await page.click('[data-tab=people]');
  await page.click(`[data-testid=contacts] li[data-key="${key}"] button.main`);
  await page.waitForSelector('[data-testid=composer] textarea');
}
async function say(page, text) {
  await page.fill('[data-testid=composer] textarea', text);
  await page.press('[data-testid=composer] textarea', 'Enter');
}
// The last own line with this text, and its mark's title.
const mine = (page, text) => page.locator('li.line.mine', { hasText: text }).last();
const markOf = async (page, text) => mine(page, text).locator('[data-testid=mark]').getAttribute('title');
const theirs = (page, text) => page.locator('li.line:not(.mine)', { hasText: text });

describe("a user's first day", () => {
  let a, b, pa, pb, keyA, keyB;
  before(async () => {
    [a, b] = await installTwo();
    [pa, pb] = await Promise.all([a.host.open(), b.host.open()]);
  });
  after(async () => {
    await Promise.all([a?.stop(), b?.stop()]);
  });

  it('A adds B by code; B sees a message request and accepts it', async () => {
    const [codeA, codeB] = [await ownCode(pa.page), await ownCode(pb.page)];
    const page = pa.page;
    await page.click('[data-tab=people]');
    await page.click('[data-testid=add-card] .head');
    await page.fill('input[name=code]', codeB.toLowerCase());
    await page.fill('input[name=name]', 'Bea');
    await page.click('[data-testid=add-card] button[type=submit]');
    const row = page.locator('[data-testid=contacts] li', { hasText: 'Bea' });
    await row.waitFor();
    keyB = await row.getAttribute('data-key');
    await openContact(page, keyB);
    await say(page, 'hello from A');
    // B: the request in the chat list, its banner, then an ordinary conversation.
    const head = pb.page.locator('li.row[data-standing=Request]');
    await head.waitFor();
    keyA = await head.getAttribute('data-key');
    await head.locator("button.open").click();
    await pb.page.waitForSelector('[data-testid=request-banner]');
    await theirs(pb.page, 'hello from A').waitFor();
    if (SHOTS) await pb.page.screenshot({ path: SHOTS + '/first-day-request.png' });
    await pb.page.click('[data-testid=request-banner] .btn-primary');
    await until(async () => (await pb.page.locator('[data-testid=request-banner]').count()) === 0, 'the banner to go');
    await pb.page.waitForSelector('[data-testid=composer] textarea');
    const added = await b.host.calls('add_contact');
    assert.equal(added.length, 1);
    assert.equal(added[0].ok.name, '', 'accepting saves A as a contact without a name');
    // Such a contact is listed by its display code, as a request was.
    const shown = pb.page.locator(`li.row[data-key="${keyA}"][data-standing=Contact] .name`);
    await until(async () => (await shown.count()) === 1 && (await shown.textContent()) === codeA.slice(0, 19), 'the row by its display code');
  });

  it('texts cross both ways with delivered and read marks; with read receipts off on B the read mark stops', async () => {
    // Both have the thread open: each line is read as it arrives.
    await say(pb.page, 'hello back from B');
    await theirs(pa.page, 'hello back from B').waitFor();
    await markBecomes(pb.page, 'hello back from B', '✓✓ seen', 'the read mark on B');
    await say(pa.page, 'how are you');
    await theirs(pb.page, 'how are you').waitFor();
    await markBecomes(pa.page, 'how are you', '✓✓ seen', 'the read mark on A');
    // Read receipts off in B's Settings: A's next line is delivered and stays so.
    await pb.page.click('header button[aria-label="Settings"]');
    await pb.page.click('[data-testid=readReceipts] .title');
    assert.equal(await pb.page.isChecked('[data-testid=readReceipts] input'), false);
    await pb.page.click('[data-tab=chats]');
    await pb.page.click(`li.row[data-key="${keyA}"] button.open`);
    await say(pa.page, 'second from A');
    await theirs(pb.page, 'second from A').waitFor();
    await markBecomes(pa.page, 'second from A', '✓✓ delivered', 'the delivered mark');
    // B answers, so a read receipt would have had its chance to go.
    await say(pb.page, 'B saw it');
    await theirs(pa.page, 'B saw it').waitFor();
    assert.equal(await markOf(pa.page, 'second from A'), '✓✓ delivered');
    if (SHOTS) await pa.page.screenshot({ path: SHOTS + '/first-day-thread.png' });
  });

  it('a photo and a file cross; the photo shows through "chat_media"; "Save to Downloads" keeps a copy', async () => {
    await pa.page.setInputFiles('[data-testid=picture-chooser]', join(PHOTOS, 'orient_1.jpg'));
    const photo = pb.page.locator('li.line:not(.mine)[data-kind=IMAGE]').last();
    await photo.locator('img').waitFor();
    await until(() => photo.locator('img').evaluate((img) => img.complete && img.naturalWidth > 0), 'the photo drawn');
    assert.ok((await b.host.calls('chat_media')).some((c) => c.ok === '<bytes>'), 'its bytes came from "chat_media"');
    const notes = 'first day notes\n'.repeat(100);
    await pa.page.setInputFiles('[data-testid=file-chooser]',
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from(notes) });
    const file = pb.page.locator('li.line:not(.mine)[data-kind=FILE]').last();
    for (const [line, what] of [[photo, 'photo'], [file, 'file']]) {
      const save = line.locator('button[aria-label="Save to Downloads"]');
      await until(async () => (await save.count()) === 1, 'the ' + what + ' to be complete');
      await line.hover();
      await save.click();
    }
    // A copy is written under a hidden name first and named when whole: count the named ones.
    const named = () => readdirSync(b.downloads).filter((n) => !n.startsWith('.'));
    await until(() => named().length === 2, 'two copies in Downloads');
    assert.equal(readFileSync(join(b.downloads, 'notes.txt'), 'utf8'), notes);
    const kept = named().find((n) => n !== 'notes.txt');
    assert.ok(readFileSync(join(b.downloads, kept)).length > 0);
    if (SHOTS) await pb.page.screenshot({ path: SHOTS + '/first-day-photo.png' });
  });

  it('a voice note recorded from A\'s silent microphone crosses and plays on B', async () => {
    const mic = pa.page.locator('.mic');
    const pressed = Date.now();
    await mic.dispatchEvent('pointerdown', { pointerId: 1, clientX: 10 });
    await pa.page.waitForSelector('[data-testid=recording]');
    await new Promise((r) => setTimeout(r, 1500));
    await mic.dispatchEvent('pointerup', { pointerId: 1, clientX: 10 });
    const stopped = await until(async () => (await a.host.calls('voice_stop')).find((c) => c.ok || c.err), 'the recording sent');
    // A loaded machine starts and stops the recorder late: the note runs from some time after
    // the press to some time before the stop's answer, at least the 1.5 s it showed as recording.
    const held = (Date.now() - pressed) / 1000;
    assert.ok(stopped.ok, JSON.stringify(stopped.err));
    const note = pb.page.locator('li.line:not(.mine) .voice').last();
    await note.locator('button.play:enabled').waitFor();
    await note.locator('button.play').click();
    const audio = note.locator('audio');
    await until(() => audio.evaluate((el) => el.currentTime > 0.2), 'B to play it');
    const seconds = await audio.evaluate((el) => el.duration);
    assert.ok(seconds > 1 && seconds < held + 0.5, `as long as it was recorded: ${seconds} of at most ${held} s`);
  });

  it('a disappearing timer set on A applies on B, and its lines go on both sides', async () => {
    await pa.page.click('.menu-at > button');
    await pa.page.click('[role=menuitem]:has-text("Disappearing messages")');
    await pa.page.check('[role=radiogroup] input[value="30"]');
    await pa.page.click('[role=dialog] .btn-primary');
    for (const p of [pa.page, pb.page]) await p.locator('[data-testid=timer-badge]').waitFor();
    await pb.page.locator('li.note[data-kind=TIMER]').last().waitFor();
    await say(pa.page, 'gone soon');
    await theirs(pb.page, 'gone soon').waitFor();
    for (const p of [pa.page, pb.page])
      await p.locator('li.line', { hasText: 'gone soon' }).locator('[data-testid=expires]').waitFor();
    if (SHOTS) await pb.page.screenshot({ path: SHOTS + '/first-day-timer.png' });
    // Past the timer on both computers' clocks: the line goes, the earlier ones stay.
    await Promise.all([a.host.control('advance', { ms: 35000 }), b.host.control('advance', { ms: 35000 })]);
    for (const p of [pa.page, pb.page])
      await until(async () => (await p.locator('li.line', { hasText: 'gone soon' }).count()) === 0, 'the line to go');
    assert.equal(await theirs(pb.page, 'how are you').count(), 1);
    assert.equal(await mine(pa.page, 'how are you').count(), 1);
  });

  it('a backup exported on A with its code imports into a fresh installation with its counts and photos; a wrong code is refused', async () => {
    await pa.page.click('header button[aria-label="Settings"]');
    await pa.page.click('[data-testid=backup-export]');
    const code = (await pa.page.locator('[data-testid=backup-code]').textContent()).trim();
    await pa.page.check('[data-testid=backup-kept]');
    await pa.page.click('[data-testid=backup-save]');
    await pa.page.locator('[data-testid=backup-saved]').waitFor();
    const exported = (await a.host.calls('backup_export')).find((c) => c.ok).ok;
    // English counts: one, and every other number.
    const count = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
    assert.equal(await pa.page.getAttribute('[data-testid=backup-saved]', 'title'), exported.path);
    assert.ok(exported.messages >= 8 && exported.contacts === 1, JSON.stringify(exported));
    await pa.page.click('[role=dialog] .btn-primary');
    assert.equal(await pa.page.textContent('[data-testid=backup-message]'),
      `Exported ${count(exported.messages, 'message')}, ${count(exported.calls, 'call')} and ${count(exported.contacts, 'contact')}`);

    const c = await install();
    try {
      const { page } = await c.host.open();
      await page.click('header button[aria-label="Settings"]');
      await page.setInputFiles('[data-testid=backup-file]', exported.path);
      // A code of the right form that is not this backup's.
      const wrong = code.replace(/[A-Z2-9]/, (ch) => (ch === 'A' ? 'B' : 'A'));
      await page.fill('[data-testid=backup-typed]', wrong);
      await page.click('[data-testid=backup-import-go]');
      await until(async () => (await page.locator('[data-testid=backup-dialog-error]').count()) === 1, 'the refusal');
      assert.equal(await page.textContent('[data-testid=backup-dialog-error]'), 'That code does not open this backup');
      await page.fill('[data-testid=backup-typed]', code.toLowerCase());
      await page.click('[data-testid=backup-import-go]');
      await page.locator('[data-testid=backup-message]').waitFor();
      const restored = (await c.host.calls('backup_import')).find((x) => x.ok).ok;
      assert.deepEqual(restored, { messages: exported.messages, calls: exported.calls, contacts: exported.contacts });
      assert.equal(await page.textContent('[data-testid=backup-message]'),
        `Imported ${count(exported.messages, 'message')}, ${count(exported.calls, 'call')} and ${count(exported.contacts, 'contact')}`);
      // The restored conversation with B, its photo drawn from the restored files.
      await page.reload();
      await page.click(`li.row[data-key="${keyB}"] button.open`);
      const photo = page.locator('li.line.mine[data-kind=IMAGE] img').last();
      await photo.waitFor();
      await until(() => photo.evaluate((img) => img.complete && img.naturalWidth > 0), 'the restored photo drawn');
      if (SHOTS) await page.screenshot({ path: SHOTS + '/first-day-restored.png' });
    } finally {
      await c.stop();
    }
  });

  it('an identity exported on A and imported on a fresh C, then restarted: B\'s next message to A arrives at C', async () => {
    // The page asks for an unlock first (the lock's own cases); here the commands themselves.
    const exported = await a.host.invoke('identity_export');
    assert.ok(exported.ok, JSON.stringify(exported.err));
    const c = await install();
    try {
      const codeC = await ownCode((await c.host.open()).page);
      const imported = await c.host.invoke('identity_import', readFileSync(exported.ok.path),
        { code: exported.ok.code.replace(/-/g, '') });
      assert.ok('ok' in imported, JSON.stringify(imported.err));
      // The program's own restart: the host runs again on its port, with A's identity.
      await c.host.invoke('app_restart', {}, {}, 2000).catch(() => {});
      await until(() => c.host.starts() === 2, 'the restarted program');
      const { page } = await c.host.open();
      const codeA = await ownCode(page);
      assert.notEqual(codeA, codeC);
      assert.equal(codeA, await ownCode(pa.page));
      // A's computer is off now: the next message reaches the identity's new home.
      await a.host.stop();
      await say(pb.page, 'are you there');
      const head = page.locator(`li.row[data-key="${keyB}"]`);
      await head.waitFor();
      await head.locator('button.open').click();
      await theirs(page, 'are you there').waitFor();
    } finally {
      await c.stop();
    }
  });
});

describe('adding by a QR picture', () => {
  let a, b, dir;
  before(async () => {
    [a, b] = await installTwo();
    dir = mkdtempSync(join(tmpdir(), 'nq-qr-'));
  });
  after(async () => {
    await Promise.all([a?.stop(), b?.stop()]);
    rmSync(dir, { recursive: true, force: true });
  });

  it('a picture of B\'s code fills the code field, and Add saves B', async () => {
    const pb = await b.host.open();
    await ownCode(pb.page);
    const card = (await b.host.calls('me')).find((c) => c.ok)?.ok;
    assert.match(card.uri, /^nq:\/\//);
    execFileSync('qrencode', ['-s', '6', '-m', '4', '-o', join(dir, 'code.png'), card.uri]);
    const { page } = await a.host.open();
    await page.click('[data-tab=people]');
    await page.click('[data-testid=add-card] .head');
    await page.setInputFiles('[data-testid=qr-chooser]', join(dir, 'code.png'));
    await until(async () => (await page.inputValue('input[name=code]')) === card.uri, 'the code from the picture');
    await page.click('[data-testid=add-card] button[type=submit]');
    await page.locator(`[data-testid=contacts] li[data-key="${card.key}"]`).waitFor();
  });
});

// Adds `other` on `inst`'s page by its code (the People tab) and answers its key.
async function addByCode(page, code) {
  await page.click('[data-tab=people]');
  await page.click('[data-testid=add-card] .head');
  await page.fill('input[name=code]', code);
  await page.click('[data-testid=add-card] button[type=submit]');
  const row = page.locator('[data-testid=contacts] li').last();
  await row.waitFor();
  return row.getAttribute('data-key');
}

describe('settings reach the engine at once', () => {
  let u, k, pu, pk, keyK;
  before(async () => {
    [u, k] = await installTwo();
    [pu, pk] = await Promise.all([u.host.open(), k.host.open()]);
    keyK = await addByCode(pu.page, await ownCode(pk.page));
  });
  after(async () => {
    await Promise.all([u?.stop(), k?.stop()]);
  });

  it('"silenceUnknown" stops an unknown caller\'s ring: a missed call instead', async () => {
    const dial = () => pu.page.click(`[data-testid=contacts] li[data-key="${keyK}"] [data-action=call]`);
    const ringing = pk.page.locator('.screen.call[data-phase=ringing]');
    const silence = async (on) => {
      await pk.page.click('header button[aria-label="Settings"]');
      await pk.page.click('[data-testid=silenceUnknown] .title');
      assert.equal(await pk.page.isChecked('[data-testid=silenceUnknown] input'), on);
      await pk.page.click('[data-tab=chats]');
    };
    const callerEnded = () => until(async () => ['ended', 'idle'].includes((await u.host.invoke('call_view')).ok?.phase),
      'the caller\'s end');
    // On, from K's Settings: the call leaves a silenced missed call and never rings.
    await silence(true);
    await dial();
    const keyU = (await u.host.invoke('me')).ok.key;
    const preview = pk.page.locator(`li.row[data-key="${keyU}"] .preview`);
    await until(async () => (await preview.count()) === 1 && (await preview.textContent()) === 'Missed call (silenced)',
      'the silenced missed call');
    assert.equal(await ringing.count(), 0);
    assert.equal((await k.host.control('shell')).filter((x) => x[0] === 'ringing').length, 0);
    await u.host.invoke('call_hangup');
    await callerEnded();
    // Off again: the unknown caller rings; K declines.
    await silence(false);
    await dial();
    await ringing.waitFor();
    await pk.page.click('.screen.call button.round.end');
    await callerEnded();
    await until(async () => (await ringing.count()) === 0, 'the ring to stop');
    assert.ok((await k.host.control('shell')).filter((x) => x[0] === 'ringing').length >= 1,
      'the ring asked the shell to show it');
    // The log lists the silenced call (a caller's unanswered calls within a minute of it are
    // counted into its line).
    await pk.page.click('[data-tab=calls]');
    const missed = pk.page.locator('li.row[data-direction=MISSED]');
    await until(async () => (await missed.count()) >= 1, 'the missed call in the log');
  });

  it('a SOCKS5 proxy set in the page carries the engine\'s rendezvous traffic from its next start; its password never reaches the page', async () => {
    const port = await freePort();
    const password = 'proxy-secret-' + port;
    const socks = spawn('setpriv', ['--pdeathsig', 'KILL', 'microsocks', '-i', '127.0.0.1', '-p', String(port), '-u', 'nq', '-P', password],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let seen = '';
    socks.stdout.on('data', (d) => (seen += d));
    socks.stderr.on('data', (d) => (seen += d));
    const said = (e) => { throw new Error(`${e.message}\nthe proxy said: ${seen || '(nothing)'}`); };
    try {
      await until(async () => socks.exitCode !== null || (await listens(port)), 'the proxy').catch(said);
      assert.equal(socks.exitCode, null, 'the proxy ended: ' + seen);
      await pu.page.click('header button[aria-label="Settings"]');
      for (const [field, value] of [['host', ' 127.0.0.1 '], ['port', String(port)], ['username', 'nq'], ['password', password]])
        await pu.page.fill(`[data-testid=proxy] [name=${field}]`, value);
      await pu.page.click('[data-testid=proxy-save]');
      await until(async () => (await pu.page.locator('[data-testid=proxy]').count()) === 0, 'the screen to close');
      // The engine reads the proxy when it starts.
      await pu.close();
      await u.restart();
      pu = await u.host.open();
      await pu.page.click('header button[aria-label="Settings"]');
      // The form fills in once the stored settings have come.
      await until(async () => (await pu.page.inputValue('[data-testid=proxy] [name=host]')) === '127.0.0.1', 'the stored proxy');
      assert.notEqual(await pu.page.inputValue('[data-testid=proxy] [name=password]'), password);
      await pu.page.click('[data-tab=people]');
      await pu.page.click(`[data-testid=contacts] li[data-key="${keyK}"] button.main`);
      await say(pu.page, 'through the proxy');
      await pk.page.click('[data-tab=chats]');
      await pk.page.locator('li.row .preview', { hasText: 'through the proxy' }).waitFor().catch(said);
      assert.match(seen, new RegExp(`connected to 127\\.0\\.0\\.1:${server.port}`));
      const answers = JSON.stringify((await u.host.calls()).map((c) => [c.ok, c.err]));
      assert.ok(!answers.includes(password), 'no answer to the page holds the password');
    } finally {
      socks.kill();
    }
  });
});
