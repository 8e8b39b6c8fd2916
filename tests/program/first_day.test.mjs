// A first day with the real program, two installations side by side, each driven only
// through its own window: the cases run in order, each going on from where the one before
// left. Usage (inside scripts/isolated): node --test first_day.test.mjs, with
// QUINDREL_PROGRAM, QUINDREL_RENDEZVOUS and QUINDREL_PROGRAM_SHOTS (the screenshots' folder).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { testNetwork, until } from './desktop.mjs';
import { addByCode, figure, hearTone, mine, ownCode, markOf, openThread, say, sawAt, theirs, watchArrivals, writeTone } from './steps.mjs';

const SHOTS = process.env.QUINDREL_PROGRAM_SHOTS;
const CODE = /^([0-9A-Z]{4}-){12}[0-9A-Z]{4}$/;

const net = testNetwork(SHOTS);

describe("a user's first day in the program's own windows", () => {
  let a, b, pa, pb, codeA, codeB;
  before(async () => {
    [a, b] = await net.desktops({ name: 'a' }, { name: 'b' });
  });
  after(async () => {
    await Promise.all([a?.stop(), b?.stop()]);
  });

  it('first start makes the identity and shows the own code', async () => {
    [pa, pb] = await Promise.all([a.start(), b.start()]);
    [codeA, codeB] = await Promise.all([ownCode(pa, a, 'first-start'), ownCode(pb, b, 'first-start')]);
    assert.match(codeA, CODE);
    assert.match(codeB, CODE);
    assert.notEqual(codeA, codeB);
  });

  it('A adds B by code; B sees the request and accepts it', async () => {
    await addByCode(pa, codeB, 'Bea');
    await openThread(pa, 'Bea');
    await say(pa, 'hello from A');
    const request = [['li.row[data-standing=Request]']];
    await pb.find(request, 60000);
    await pb.click([...request, ['button.open']]);
    await pb.find('[data-testid=request-banner]');
    await theirs(pb, 'hello from A');
    b.shot('add', 'request');
    await pb.click('[data-testid=request-banner] .btn-primary');
    await pb.gone('[data-testid=request-banner]');
    await pb.find('[data-testid=composer] textarea');
    b.shot('add', 'accepted');
  });

  it('texts cross both ways with delivered and read marks', async () => {
    await watchArrivals(pa);
    await watchArrivals(pb);
    const toA = await say(pb, 'hello back from B');
    await theirs(pa, 'hello back from B');
    await until(async () => (await markOf(pb, 'hello back from B')) === '✓✓ seen', 'the read mark on B');
    const toB = await say(pa, 'how are you');
    await theirs(pb, 'how are you');
    await until(async () => (await markOf(pa, 'how are you')) === '✓✓ seen', 'the read mark on A');
    figure('text B→A, click "send" to the line shown (ms)', (await sawAt(pa, 'hello back from B')) - toA);
    figure('text A→B, click "send" to the line shown (ms)', (await sawAt(pb, 'how are you')) - toB);
    a.shot('texts', 'thread');
    b.shot('texts', 'thread');
  });

  it("a voice note recorded from A's microphone plays on B and is heard on B's speaker", async () => {
    const dir = mkdtempSync(join(tmpdir(), 'nq-tone-'));
    try {
      const tone = join(dir, 'tone.raw');
      writeTone(tone);
      const mic = await pa.find('[data-testid=composer] .mic');
      await pa.driver.pointer([{ type: 'pointerMove', duration: 0, origin: mic, x: 0, y: 0 }, { type: 'pointerDown', button: 0 }]);
      await pa.find('[data-testid=recording]');
      // The press lasts as long as the tone plays into A's microphone (its speaker's monitor).
      const played = spawnSync('pacat', ['--playback', '--raw', '--format=s16le', '--rate=48000', '--channels=1', '--latency-msec=20', tone],
        { env: a.env, timeout: 30000 });
      assert.equal(played.status, 0, String(played.stderr));
      await pa.driver.pointer([{ type: 'pointerUp', button: 0 }]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    const note = [['li.line:not(.mine) .voice']];
    await pb.find([...note, ['button.play:enabled']], 60000);
    const heard = hearTone(b);
    await pb.click([...note, ['button.play']]);
    await heard;
    b.shot('voice', 'played');
  });

  it('a voice call shows the same safety words on both windows', async () => {
    await pa.click('[data-tab=people]');
    await pa.click([['[data-testid=contacts] li', 'Bea'], ['[data-action=call]']]);
    await pb.click([['button', 'Answer']], { timeout: 60000 });
    const words = (p) => until(async () => {
      const w = (await p.text('[data-testid=words]')).trim();
      return w.split(/\s+/).length >= 3 && w;
    }, 'the safety words', 60000);
    const [wa, wb] = await Promise.all([words(pa), words(pb)]);
    assert.equal(wa, wb);
    a.shot('call', 'words');
    b.shot('call', 'words');
    await pa.click('.screen.call button.round.end');
    await Promise.all([pa.gone('.screen.call[data-phase]', 60000).catch(() => {}), pb.gone('.screen.call button.round.end', 60000)]);
  });

  it('the window closed to the tray still receives and notifies; the tray brings it back', async () => {
    await openThread(pa, 'Bea');
    const before = a.notes().length;
    assert.equal(spawnSync('wmctrl', ['-F', '-c', 'Quindrel'], { env: a.env }).status, 0);
    await until(() => !a.windowShown(), 'the window to close');
    assert.equal(a.ended(), false, 'closing the window leaves the program running');
    await say(pb, 'while you were away');
    const note = await until(() => a.notes().slice(before).find((n) => n.body.includes('while you were away') || n.title), 'a notification', 60000);
    assert.ok(note, 'notified');
    a.shot('tray', 'notified');
    // Nothing is on screen while the window is closed: the lines stay delivered, not read.
    await until(async () => (await markOf(pb, 'while you were away')) === '✓✓ delivered', 'the delivered mark on B');
    await say(pb, 'and this too');
    await until(async () => (await markOf(pb, 'and this too')) === '✓✓ delivered', 'the second delivered mark on B');
    assert.equal(await markOf(pb, 'while you were away'), '✓✓ delivered', 'no read mark from a closed window');
    const item = a.trayItems()[0];
    assert.ok(item, 'the program has a tray item');
    assert.equal((await a.tray('use ' + item, 'using')).what, 'using');
    assert.equal((await a.tray('activate', 'activated')).what, 'activated');
    await until(() => a.windowShown(), 'the window back');
    // The window is a new one: the driver takes its browsing context.
    await until(async () => {
      const handles = await pa.driver.handles();
      await pa.driver.use(handles[handles.length - 1]);
      return (await pa.count('[data-tab=chats]')) > 0;
    }, 'the reopened window\'s page');
    // The call ended before the window closed: the new page shows none of it, not even briefly.
    a.shot('tray', 'reopened-first');
    assert.equal(await pa.count('.screen.call'), 0);
    await openThread(pa, 'Bea');
    await theirs(pa, 'while you were away');
    await until(async () => (await markOf(pb, 'and this too')) === '✓✓ seen', 'the read mark once A looks');
    a.shot('tray', 'reopened');
  });

  it('a disappearing timer set on A applies on both sides; a line deleted for both goes on both', async () => {
    await openThread(pb, null);
    await pa.click('.menu-at > button');
    await pa.click([['[role=menuitem]', 'Disappearing messages']]);
    await pa.click('[role=radiogroup] input[value="30"]');
    await pa.click('[role=dialog] .btn-primary');
    for (const p of [pa, pb]) await p.find('[data-testid=timer-badge]');
    await pb.find('li.note[data-kind=TIMER]');
    await say(pa, 'gone soon');
    await theirs(pb, 'gone soon');
    for (const p of [pa, pb]) await p.find([['li.line', 'gone soon'], ['[data-testid=expires]']]);
    a.shot('timer', 'set');
    b.shot('timer', 'set');
    const line = [['li.line.mine', 'how are you']];
    await pa.hover(line);
    await pa.click([...line, ['button[aria-label=Delete]']]);
    await pa.click([['[role=dialog] button', 'Delete for both']]);
    await pa.gone(line);
    await pb.gone([['li.line:not(.mine)', 'how are you']], 60000);
    a.shot('delete', 'gone');
    b.shot('delete', 'gone');
  });

  it('quit and start again: the history is kept', async () => {
    assert.equal(await a.quit(), 0, a.log());
    pa = await a.start();
    assert.equal(await ownCode(pa, a, 'restart'), codeA);
    await openThread(pa, 'Bea');
    await theirs(pa, 'hello back from B');
    await mine(pa, 'hello from A');
    await theirs(pa, 'while you were away');
    a.shot('restart', 'history');
  });
});
