// Calls and messages reaching an installation the desktop's ways, in the program's own
// windows: the microphone chosen in Settings is the one a call records from, a notification's
// click opens its conversation and a ringing call's Answer answers it, and a locked window
// rings above its lock with nothing else of it reachable. The cases run in order, each going
// on from where the one before left. Usage as first_day.test.mjs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { testNetwork, until } from './desktop.mjs';
import { hearTone, openThread, ownCode, pair, pointAt, say, theirs, writeTone } from './steps.mjs';

const SHOTS = process.env.QUINDREL_PROGRAM_SHOTS;

const net = testNetwork(SHOTS);

// The names of the sources that clients' recording streams read now on an installation.
function recordedSources(desktop) {
  const names = new Map();
  for (const line of desktop.pactl('list', 'short', 'sources').stdout.split('\n')) {
    const [index, name] = line.split('\t');
    if (name) names.set(index, name);
  }
  const out = [];
  for (const line of desktop.pactl('list', 'short', 'source-outputs').stdout.split('\n')) {
    const [, source, client] = line.split('\t');
    // A module's own stream (the echo source reads the speaker's monitor) has no client.
    if (client && client !== '-' && names.has(source)) out.push(names.get(source));
  }
  return out;
}

// The notifications the installation's notification server was given, each with the id it
// answered: a new one takes the next number from 1, a replacing one keeps the id it names.
function notifications(desktop) {
  const log = join(desktop.home, 'notify.log');
  if (!existsSync(log)) return [];
  const q = '"((?:[^"\\\\]|\\\\.)*)"';
  const notify = new RegExp(`Notify ${q} (\\d+) ${q} ${q} ${q} \\[([^\\]]*)\\]`);
  let next = 1;
  return readFileSync(log, 'utf8').split('\n').map((l) => notify.exec(l)).filter(Boolean).map((m) => {
    const replaces = Number(m[2]);
    return { id: replaces || next++, title: m[4], body: m[5], actions: m[6] };
  });
}

// A user's click on a notification: the server's ActionInvoked for `action` ("default" for
// the notification itself), until `done` holds (the program learns a notification's id from
// the server's answer, which may still be on its way at the first click).
async function clickNotification(desktop, note, action, done, what) {
  for (let i = 0; ; ++i) {
    const sent = spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.Notifications',
      '--object-path', '/org/freedesktop/Notifications', '--method', 'org.freedesktop.DBus.Mock.EmitSignal',
      'org.freedesktop.Notifications', 'ActionInvoked', 'us', `[<uint32 ${note.id}>, <'${action}'>]`],
    { env: desktop.env, encoding: 'utf8', timeout: 30000 });
    assert.equal(sent.status, 0, sent.stderr);
    try {
      return await until(done, what, 15000);
    } catch (e) {
      if (i === 2) throw e;
    }
  }
}

// The program's window closed to the tray (the program keeps running).
async function closeToTray(desktop) {
  assert.equal(spawnSync('wmctrl', ['-F', '-c', 'Quindrel'], { env: desktop.env }).status, 0);
  await until(() => !desktop.windowShown(), `${desktop.name}: the window to close`);
  assert.equal(desktop.ended(), false, 'closing the window leaves the program running');
}

// The program's window minimised: it is there, without the focus.
async function minimise(desktop) {
  assert.equal(spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Quindrel$', 'windowminimize'],
    { env: desktop.env, timeout: 30000 }).status, 0);
  await until(() => !desktop.windowShown(), `${desktop.name}: the window to be minimised`);
}

// The driver on the newest window of the program, once its page has its tabs.
async function followWindow(p, what) {
  await until(async () => {
    const handles = await p.driver.handles();
    await p.driver.use(handles[handles.length - 1]);
    return (await p.count('[data-tab=chats]')) > 0;
  }, what, 60000);
}

const secured = (p) => until(async () => {
  const w = (await p.text('[data-testid=words]')).trim();
  return w.split(/\s+/).length >= 3 && w;
}, 'the safety words', 60000);

async function endCall(pa, pb) {
  await pa.click('.screen.call button.round.end');
  await Promise.all([pa.gone('.screen.call[data-phase]', 60000).catch(() => {}), pb.gone('.screen.call button.round.end', 60000)]);
}

describe('calls and messages through the desktop', () => {
  let a, b, pa, pb;
  before(async () => {
    [a, b] = await net.desktops({ name: 'a' }, { name: 'b', pam: true });
    [pa, pb] = await Promise.all([a.start(), b.start()]);
    await pair(pa, pb, await ownCode(pb, b), 'Bea', 'hello from A');
  });
  after(async () => {
    await Promise.all([a?.stop(), b?.stop()]);
  });

  it('a call records from the microphone chosen in Settings, not the default one', async () => {
    // The sound server's default source is Echo-Mic; B chooses Pipe-Mic.
    await pb.click('button.icon-btn[aria-label=Settings]');
    const picker = '[data-testid=microphone] select';
    await pb.find(`${picker} option[value="Pipe-Mic"]`);
    await pb.run(`const s = document.querySelector(args[0]); s.value = 'Pipe-Mic';
      s.dispatchEvent(new Event('change', { bubbles: true })); return true;`, picker);
    const saved = join(b.dataDir, 'settings.json');
    await until(() => existsSync(saved) && JSON.parse(readFileSync(saved, 'utf8')).microphone === 'Pipe-Mic', 'the choice saved');
    await pb.click('[data-screen=settings] header button.back');

    await pa.click('[data-tab=people]');
    await pa.click([['[data-testid=contacts] li', 'Bea'], ['[data-action=call]']]);
    await pb.click([['button', 'Answer']], { timeout: 60000 });
    assert.equal(await secured(pa), await secured(pb));
    let reading = [];
    await until(() => (reading = recordedSources(b)).includes('pipe_mic'), "B's call reading Pipe-Mic");
    assert.ok(!reading.includes('echo_mic'), `B also reads the default source: ${reading}`);
    // What is said into the chosen source is heard on A's speaker.
    const dir = mkdtempSync(join(tmpdir(), 'nq-tone-'));
    const tone = join(dir, 'tone.raw');
    writeTone(tone, 16000);
    const heard = hearTone(a);
    // The pipe source reads at its own pace, so the writer is held to it.
    const talk = spawn('sh', ['-c', 'for i in $(seq 60); do cat "$1"; done > "$2"', 'talk', tone, b.fifo],
      { stdio: 'ignore', detached: true });
    try {
      await heard;
    } finally {
      try { process.kill(-talk.pid, 'SIGKILL'); } catch { /* ended */ }
      rmSync(dir, { recursive: true, force: true });
    }
    b.shot('microphone', 'call');
    await endCall(pa, pb);
  });

  it("with the window in the tray, a message notification's click opens its conversation", async () => {
    await closeToTray(b);
    const before = notifications(b).length;
    await openThread(pa, 'Bea');
    await say(pa, 'note for B');
    const note = await until(() => notifications(b).slice(before).find((n) => n.actions.startsWith('"default"')),
      "B's message notification", 60000);
    // A message from the one contact: its conversation, through the window the click opens.
    await clickNotification(b, note, 'default', () => b.windowShown(), 'the window the click opens');
    await followWindow(pb, "the click's window and page");
    await theirs(pb, 'note for B');
    await pb.find('[data-testid=composer] textarea');
    // Seen, not only there: no call screen is left over it, and nothing counts as unread.
    await pb.gone('.screen.call');
    await pb.gone('[data-testid=unread]');
    await pb.gone('li.row .badge.unread');
    b.shot('notification', 'opened');
  });

  it("with the window minimised on another pane, the page's notification's click opens the conversation", async () => {
    await pb.click('button.icon-btn[aria-label=Settings]');
    await pb.find('[data-screen=settings]');
    await minimise(b);
    const before = notifications(b).length;
    await say(pa, 'second note for B');
    const note = await until(() => notifications(b).slice(before).find((n) => n.actions.startsWith('"default"')),
      "B's message notification", 60000);
    await clickNotification(b, note, 'default', () => b.windowShown(), 'the window the click brings back');
    await followWindow(pb, "the window's page");
    await pb.gone('[data-screen=settings]');
    await theirs(pb, 'second note for B');
    await pb.find('[data-testid=composer] textarea');
    await pb.gone('[data-testid=unread]');
    b.shot('notification', 'opened-again');
  });

  for (const [where, away] of [['in the tray', closeToTray], ['minimised', minimise]]) {
    it(`with the window ${where}, a ringing call's Answer on its notification answers it`, async () => {
      await away(b);
      const before = notifications(b).length;
      await pa.click('[data-tab=people]');
      await pa.click([['[data-testid=contacts] li', 'Bea'], ['[data-action=call]']]);
      const ring = await until(() => notifications(b).slice(before).find((n) => n.actions.includes('"app.call-answer"')),
        "B's ringing notification", 60000).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(notifications(b).slice(before))}`); });
      assert.match(ring.actions, /"app\.call-decline", "Decline"/);
      await clickNotification(b, ring, 'app.call-answer',
        () => pa.run("return document.querySelector('[data-testid=words]')?.textContent.trim().split(/\\s+/).length >= 3;"),
        "A's call answered");
      await followWindow(pb, "the ring's window and page");
      assert.equal(await secured(pb), await secured(pa));
      b.shot('notification', 'answered');
      await endCall(pa, pb);
    });
  }

  it("a tooltip goes with its view when the view changes under the user's still pointer", async () => {
    await openThread(pb, null);
    const call = '.thread header button.icon-btn.call';
    const tip = (text) => pb.run(`const t = document.querySelector('.page-tip');
      return !!t && !t.hidden && t.getClientRects().length > 0 && t.textContent === args[0];`, text);
    const label = await pb.attr(call, 'title');
    await pointAt(b, pb, call);
    await until(() => tip(label), "the call button's tooltip");
    b.shot('tooltip', 'shown');
    // A's call rings on B: its screen covers the button, the pointer has not moved.
    await pa.click('[data-tab=people]');
    await pa.click([['[data-testid=contacts] li', 'Bea'], ['[data-action=call]']]);
    await pb.find('.screen.call[data-phase=ringing]', 60000);
    await until(async () => !(await tip(label)), 'the tooltip to go with the covered button');
    b.shot('tooltip', 'gone');
    await endCall(pa, pb);
  });

  it('locked, a call rings above the lock and is answered there; nothing else of the window is reachable', async () => {
    assert.equal(await b.quit(), 0, b.log());
    const file = join(b.dataDir, 'settings.json');
    writeFileSync(file, JSON.stringify({ ...JSON.parse(readFileSync(file, 'utf8')), appLock: true }));
    pb = await b.start();
    await pb.find('[data-screen=lock] button.unlock', 60000);
    // The page's own console asking for data: the program refuses while locked.
    const ask = (name) => pb.run(`const r = await fetch('ipc://localhost/' + args[0], { method: 'POST', body: '{}',
      headers: { 'content-type': 'text/plain;charset=UTF-8' }, cache: 'no-store' });
      return { outcome: r.headers.get('x-nq-outcome'), answer: await r.json() };`, name);
    // Neither Tab, Ctrl+A nor a click at one of its buttons reaches the shell under the cover.
    const reachable = async () => {
      const key = (value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }];
      const focused = [];
      for (let i = 0; i < 8; ++i) {
        await pb.driver.keys(key('\uE004'));
        focused.push(await pb.run(`const e = document.activeElement;
          return e && e.closest('.shell') ? e.outerHTML.slice(0, 80) : null;`));
      }
      await pb.driver.keys([{ type: 'keyDown', value: '\uE009' }, ...key('a'), { type: 'keyUp', value: '\uE009' }]);
      const selected = await pb.run('return String(window.getSelection());');
      const hit = await pb.run(`const b = document.querySelector('.shell button.icon-btn[aria-label=Settings]');
        if (!b) return 'no settings button';
        const r = b.getBoundingClientRect();
        const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        return at && at.closest('.shell') ? at.outerHTML.slice(0, 80) : null;`);
      return { focused: focused.filter(Boolean), selected: selected.includes('hello from A'), hit };
    };
    const none = { focused: [], selected: false, hit: null };
    assert.deepEqual(await reachable(), none);
    for (const name of ['chat_heads', 'contacts', 'me']) {
      const { outcome, answer } = await ask(name);
      assert.notEqual(outcome, 'ok', name);
      assert.equal(answer.kind, 'Locked', `${name}: ${JSON.stringify(answer)}`);
    }

    await pa.click('[data-tab=people]');
    await pa.click([['[data-testid=contacts] li', 'Bea'], ['[data-action=call]']]);
    await pb.find('.screen.call[data-phase=ringing] button.round.answer', 60000);
    assert.equal(await pb.count('[data-screen=lock]'), 1);
    b.shot('lock', 'ringing');
    assert.deepEqual(await reachable(), none);
    await pb.click('.screen.call button.round.answer');
    assert.equal(await secured(pa), await secured(pb));
    assert.equal(await pb.count('[data-screen=lock]'), 1);
    assert.equal(await pb.attr('.shell', 'inert'), '');
    assert.deepEqual(await reachable(), none);
    assert.equal((await ask('chat_heads')).answer.kind, 'Locked');
    b.shot('lock', 'answered');
    await endCall(pa, pb);
    // The call over, the lock is still there.
    await pb.find('[data-screen=lock] button.unlock');
    assert.equal((await ask('chat_heads')).answer.kind, 'Locked');
  });
});
