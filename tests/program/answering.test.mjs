// Calls reaching an installation the desktop's ways, in the program's own windows: the
// microphone chosen in Settings is the one a call records from. The cases run in order, each
// going on from where the one before left. Usage as first_day.test.mjs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDesktop, startNetwork, until } from './desktop.mjs';
import { hearTone, ownCode, pair, writeTone } from './steps.mjs';

const SHOTS = process.env.QUINDREL_PROGRAM_SHOTS;

let servers, network;
before(async () => {
  if (SHOTS) rmSync(SHOTS, { recursive: true, force: true });
  servers = await startNetwork();
  network = servers.network;
});
after(async () => {
  await servers?.stop();
});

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
    const got = await Promise.allSettled([startDesktop({ name: 'a', network, shots: SHOTS }),
      startDesktop({ name: 'b', network, shots: SHOTS, pam: true })]);
    [a, b] = got.map((g) => g.value);
    const failed = got.find((g) => g.status === 'rejected');
    if (failed) throw failed.reason;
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
    await pb.find(`${picker} option[value="Pipe-Mic"]`, 30000);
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
});
