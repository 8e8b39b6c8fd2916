// The People tab, its Contact menu and the Camera dialog against the page host; the camera is
// chromium's fake device showing a QR code made with qrencode.
// Usage: node --test people.test.mjs (QUINDREL_PAGE_HOST).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, until } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const CODE = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789ABCDEFGHJKLMNPQRSTUV'; // 52
const LINK = 'nq://' + CODE;
const dir = mkdtempSync(join(tmpdir(), 'nq-people-'));
execFileSync('qrencode', ['-s', '8', '-m', '4', '-o', join(dir, 'qr.png'), LINK]);
execFileSync('ffmpeg', ['-loglevel', 'error', '-loop', '1', '-i', join(dir, 'qr.png'), '-vf',
  'scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2:white',
  '-t', '2', '-r', '10', '-pix_fmt', 'yuv420p', join(dir, 'qr.y4m')]);
const PNG = [...readFileSync(join(dir, 'qr.png'))];

let h;
before(async () => (h = await startHost({
  args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--use-file-for-fake-video-capture=' + join(dir, 'qr.y4m')],
})));
after(async () => {
  await h?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const person = (i, extra = {}) => ({ key: i.toString(16).padStart(2, '0') + 'ab'.repeat(31), display: 'DSP-' + i,
  name: 'Peer ' + i, verified: false, blocked: false, pairedAtMs: 0, lastCallMs: 0, ...extra });
const near = (i, extra = {}) => ({ key: 'f' + i + 'cd'.repeat(31) + 'e', display: 'NB-' + i, name: null, blocked: false, ...extra });

// The page opens on the chat list, which asks for the contacts first: the script's answers
// are queued once it has.
async function openPeople(script = async () => {}) {
  await h.reset();
  const opened = await h.open({ permissions: ['camera', 'clipboard-read', 'clipboard-write'] });
  await until(async () => (await h.calls('contacts')).length === 1, 'the chat list');
  await script();
  await opened.page.click('[data-tab=people]');
  await opened.page.waitForSelector('[data-screen=people]');
  return opened;
}
const openCard = (page) => page.click('[data-testid=add-card] .head');
const hint = (page) => page.locator('[data-testid=code-hint]');

// A paste or a drop carrying these files, as the page would see it from the system.
async function carry(page, kind, target, files) {
  await page.evaluate(([kind, target, files]) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }));
    const el = document.querySelector(target);
    const ev = kind === 'paste' ? new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true })
      : new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    el.dispatchEvent(ev);
  }, [kind, target, files]);
}

describe('add card', () => {
  it('hints by the count of letters and digits, none for a link; Add needs a non-blank code', async () => {
    const { page, close } = await openPeople();
    await openCard(page);
    const field = page.locator('input[name=code]');
    const dashed = CODE.match(/.{1,4}/g).join('-');
    const cases = [
      [CODE, null],
      [dashed, null],
      [CODE.slice(0, 51), '51 of 52 so far.'],
      [CODE + 'W', 'That is 53 characters; a code has 52.'],
      [LINK, null],
      [' ab', '2 of 52 so far.'],
    ];
    for (const [text, want] of cases) {
      await field.fill(text);
      if (want === null) assert.equal(await hint(page).count(), 0, text);
      else assert.equal(await hint(page).textContent(), want, text);
    }
    assert.equal(await hint(page).evaluate((e) => e.classList.contains('warn')), false);
    await field.fill(CODE + 'W');
    assert.equal(await hint(page).evaluate((e) => e.classList.contains('warn')), true);
    await field.fill('   ');
    assert.equal(await page.locator('button[type=submit]').isDisabled(), true);
    await close();
  });

  it('adds as typed, clears and reloads; the own code reads "This is you" and keeps the fields', async () => {
    const { page, close } = await openPeople(() => h.queue('contacts', { ok: [] }, { ok: [person(1)] }));
    await openCard(page);
    await h.queue('add_contact', { err: { kind: 'ThatIsYou' } }, { ok: person(1) });
    await page.fill('input[name=code]', ' ' + CODE);
    await page.fill('input[name=name]', ' Me ');
    await page.press('input[name=name]', 'Enter');
    await page.waitForSelector('.alert:has-text("This is you")');
    assert.equal(await page.inputValue('input[name=code]'), ' ' + CODE);
    await page.fill('input[name=name]', 'Peer 1 ');
    await page.click('button[type=submit]');
    await page.waitForSelector('[data-testid=contacts] .row');
    assert.equal(await page.inputValue('input[name=code]'), '');
    assert.equal(await page.inputValue('input[name=name]'), '');
    assert.equal(await page.locator('.alert').count(), 0);
    assert.deepEqual((await h.calls('add_contact')).map((c) => c.body),
      [{ link: ' ' + CODE, name: ' Me ' }, { link: ' ' + CODE, name: 'Peer 1 ' }]);
    await close();
  });

  it('reads a pasted or dropped picture, never pasted text or a dropped text file', async () => {
    const { page, close } = await openPeople(() => h.queue('read_qr_image', { ok: LINK },
      { err: { kind: 'NoCode' } }, { ok: LINK + '2' }));
    // The answers come in their order: a read of the text, or later of the text file, would
    // take the picture's answer, and the picture after it would show the next one.
    await carry(page, 'paste', 'body', [{ name: 'a.txt', type: 'text/plain', bytes: [104, 105] }]);
    // A picture pasted anywhere opens the card and fills the field; only the first is read.
    await carry(page, 'paste', 'body', [{ name: 'qr.png', type: 'image/png', bytes: PNG },
      { name: 'b.png', type: 'image/png', bytes: [1, 2] }]);
    await until(async () => (await page.locator('input[name=code]').count()) &&
      (await page.inputValue('input[name=code]')) === LINK, 'pasted code');
    const read = await h.calls('read_qr_image');
    assert.equal(read.length, 1);
    assert.equal(read[0].body, `<${PNG.length} bytes>`);

    await carry(page, 'drop', '[data-testid=add-card]', [{ name: 'n.txt', type: 'text/plain', bytes: [1] }]);
    await carry(page, 'drop', '[data-testid=add-card]', [{ name: 'qr.png', type: 'image/png', bytes: PNG }]);
    await page.waitForSelector('.alert:has-text("No QR code could be read in that picture.")');
    assert.equal((await h.calls('read_qr_image')).length, 2);
    await carry(page, 'drop', '[data-testid=add-card]', [{ name: 'qr.png', type: 'image/png', bytes: PNG }]);
    await until(async () => (await page.inputValue('input[name=code]')) === LINK + '2', 'dropped code');
    assert.equal(await page.locator('.alert').count(), 0);
    await close();
  });
});

describe('contacts and nearby', () => {
  it('draws contacts with their tags, calls, and refuses a call with its text', async () => {
    const { page, close } = await openPeople(() => h.queue('contacts', { ok: [
      person(1, { verified: true }), person(2, { name: '' }), person(3, { blocked: true })] }));
    await page.waitForSelector('[data-testid=contacts] .row');
    const rows = page.locator('[data-testid=contacts] .row');
    assert.deepEqual(await rows.locator('.name').allTextContents(), ['Peer 1', 'Unknown', 'Peer 3']);
    assert.deepEqual(await rows.locator('.tag').allTextContents(), ['verified in person', 'not yet verified', 'Blocked']);
    assert.deepEqual(await rows.locator('.main').evaluateAll((b) => b.map((x) => x.disabled)), [false, false, true]);
    assert.equal(await rows.locator('[data-action=call]').count(), 2);
    assert.equal(await rows.nth(1).locator('.main').getAttribute('aria-label'), 'Chat DSP-2');
    await h.queue('call_dial', { err: { kind: 'Refused', detail: 'Blocked' } });
    await rows.nth(0).locator('[data-action=call]').click();
    await page.waitForSelector('.alert');
    assert.deepEqual((await h.calls('call_dial')).map((c) => c.body), [{ key: person(1).key }]);
    if (SHOTS) await page.screenshot({ path: SHOTS + '/people.png' });
    await close();
  });

  it('saves a nameless nearby person, who then shows the name and a call button', async () => {
    const { page, close } = await openPeople(() => h.queue('nearby_list', { ok: [near(1)] },
      { ok: [near(1, { name: 'Ana' })] }));
    await page.waitForSelector('[data-testid=nearby] .row:has-text("tap the name to save them")');
    assert.equal(await page.locator('[data-testid=nearby] [data-action=call]').count(), 0);
    await page.click('[data-testid=nearby] .main');
    await page.click('[role=dialog] button:has-text("Save contact")');
    assert.equal(await page.inputValue('[role=dialog] input'), '');
    await page.fill('[role=dialog] input', '  Ana ');
    await page.press('[role=dialog] input', 'Enter');
    await page.waitForSelector('[data-testid=nearby] .row:has-text("Ana")');
    assert.equal(await page.locator('[data-testid=nearby] [data-action=call]').getAttribute('aria-label'), 'Call Ana');
    assert.deepEqual((await h.calls('contact_rename')).map((c) => c.body), [{ key: near(1).key, name: 'Ana' }]);
    // "nearby-change" replaces the list.
    await h.emit('nearby-change', []);
    await page.waitForSelector('[data-testid=nobody]:has-text("Nobody here yet")');
    await close();
  });

  it('"Delete everything" removes the contact, then its conversation', async () => {
    const { page, close } = await openPeople(() => h.queue('contacts', { ok: [person(1)] }, { ok: [] }));
    await h.queue('contact_address', { ok: { code: 'ABCD-EFGH', uri: LINK } });
    await h.queue('chat_delete_conversation', { err: { kind: 'Store', detail: 'gone' } });
    await page.click('[data-testid=contacts] [data-action=menu]');
    await page.waitForSelector('[data-testid=their-code]:has-text("ABCD-EFGH")');
    await page.click('[role=dialog] button:has-text("Delete contact")');
    await page.click('[role=dialog] button:has-text("Delete everything")');
    await page.waitForSelector('[role=dialog]', { state: 'detached' });
    await until(async () => (await page.locator('[data-testid=contacts]').count()) === 0, 'reloaded list');
    const order = (await h.calls()).map((c) => c.name).filter((n) => n === 'remove_contact' || n === 'chat_delete_conversation');
    assert.deepEqual(order, ['remove_contact', 'chat_delete_conversation']);
    await close();
  });

  it('copies the code and link, and shows a failure\'s detail or the people text', async () => {
    const { page, close } = await openPeople(() => h.queue('contacts', { ok: [person(1)] }));
    await h.queue('contact_address', { ok: { code: 'ABCD-EFGH', uri: LINK } });
    await page.click('[data-testid=contacts] .row', { button: 'right' });
    await page.click('[data-copy=link]');
    await page.waitForSelector('[data-copy=link]:has-text("Copied")');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LINK);
    await page.click('[data-copy=code]');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ABCD-EFGH');

    await h.queue('block', { err: { kind: 'KeystoreSilent' } }, { err: { kind: 'Store', detail: 'disk full' } });
    await page.click('[role=dialog] button:has-text("Block")');
    assert.match(await page.locator('[role=dialog] h2').textContent(), /^Block Peer 1\?$/);
    const confirm = page.locator('[role=dialog] .actions button:has-text("Block")');
    await confirm.click();
    await page.waitForSelector('[role=dialog] .alert:has-text("Couldn\'t do that")');
    await confirm.click();
    await page.waitForSelector('[role=dialog] .alert:has-text("disk full")');
    await h.queue('report_block', { ok: false });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role=dialog]', { state: 'detached' });
    assert.equal((await h.calls('contacts')).length, 2); // closed without a change
    await close();
  });
});

describe('contact menu', () => {
  it('reports and blocks, keeping the menu open without a mail program; a blocked person unblocks', async () => {
    const { page, close } = await openPeople(() => h.queue('contacts', { ok: [person(1), person(2, { blocked: true })] },
      { ok: [person(1, { blocked: true }), person(2, { blocked: true })] }));
    await page.waitForSelector('[data-testid=contacts] .row');
    await page.locator('[data-testid=contacts] [data-action=menu]').first().click();
    await page.click('[role=dialog] button:has-text("Report and block")');
    await h.queue('report_block', { ok: false }, { err: { kind: 'Store' } }, { ok: true });
    const report = page.locator('[role=dialog] .actions button:has-text("Report and block")');
    for (let i = 0; i < 2; ++i) {
      await report.click();
      await until(async () => (await h.calls('report_block')).length === i + 1, 'report ' + i);
      await page.waitForSelector('[role=dialog] .alert');
      assert.equal(await page.locator('[data-testid=contact-menu]').getAttribute('data-view'), 'report');
    }
    await report.click();
    await page.waitForSelector('[role=dialog]', { state: 'detached' });
    await until(async () => (await h.calls('contacts')).length === 3, 'reloaded');

    await page.locator('[data-testid=contacts] .row').nth(1).click({ button: 'right' });
    await page.waitForSelector('[role=dialog] button:has-text("Unblock")');
    assert.equal(await page.locator('[role=dialog] .actions button:text-is("Block")').count(), 0);
    await page.click('[role=dialog] button:has-text("Unblock")');
    await page.waitForSelector('[role=dialog]', { state: 'detached' });
    assert.deepEqual((await h.calls('unblock')).map((c) => c.body), [{ key: person(2).key }]);
    await close();
  });
});

describe('camera dialog', () => {
  // Records what the page asks of getUserMedia and the streams it got.
  const watchCamera = (page) => page.addInitScript(() => {
    const md = navigator.mediaDevices;
    const real = md.getUserMedia.bind(md);
    window.__asked = [];
    window.__streams = [];
    md.getUserMedia = async (c) => {
      window.__asked.push(JSON.parse(JSON.stringify(c)));
      const s = await real(c);
      window.__streams.push(s);
      return s;
    };
  });

  async function openWithCamera(camera) {
    await h.reset();
    await h.queue('settings_get', { settings: { camera } });
    const opened = await h.open({ permissions: ['camera'] }, watchCamera);
    await opened.page.click('[data-tab=people]');
    await openCard(opened.page);
    return opened;
  }

  it('scans the fake camera\'s QR code into the field and stops the camera', async () => {
    const { page, close } = await openWithCamera(null);
    await h.queue('read_qr_image', { err: { kind: 'NoCode' } }, { ok: LINK });
    await page.click('button:has-text("Scan their QR code")');
    await page.waitForSelector('[data-testid=camera] video.live');
    if (SHOTS) await page.screenshot({ path: SHOTS + '/people_scan.png' });
    await until(async () => (await page.locator('[data-testid=camera]').count()) === 0, 'scan');
    assert.equal(await page.inputValue('input[name=code]'), LINK);
    const reads = await h.calls('read_qr_image');
    assert.equal(reads.length, 2);
    assert.match(reads[0].body, /^<\d+ bytes>$/);
    assert.deepEqual(await page.evaluate(() => window.__asked), [{ video: true, audio: false }]);
    assert.deepEqual(await page.evaluate(() => window.__streams.flatMap((s) => s.getTracks().map((t) => t.readyState))), ['ended']);
    await close();
  });

  it('asks for the camera the settings name, and for any camera when it is gone', async () => {
    // The fake camera's label is the file it shows.
    for (const [camera, exact] of [[join(dir, 'qr.y4m'), true], ['Gone Camera', false]]) {
      const { page, close } = await openWithCamera(camera);
      await page.click('button:has-text("Scan their QR code")');
      await page.waitForSelector('[data-testid=camera] video.live');
      const asked = await page.evaluate(() => window.__asked);
      assert.equal(asked.length, 1);
      if (exact) assert.equal(typeof asked[0].video.deviceId.exact, 'string', camera);
      else assert.deepEqual(asked[0], { video: true, audio: false }, camera);
      await page.click('[role=dialog] button:has-text("Cancel")');
      await page.waitForSelector('[data-testid=camera]', { state: 'detached' });
      assert.deepEqual(await page.evaluate(() => window.__streams.flatMap((s) => s.getTracks().map((t) => t.readyState))), ['ended']);
      await close();
    }
  });
});
