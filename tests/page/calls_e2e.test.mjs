// Calls between two installations of the real program under their pages, through the
// rendezvous test server and coturn (loopback gives no host candidates, so every call here is
// relayed): A calls B, B answers, both see the same safety words, tones cross both ways, the
// hang-up reaches both call logs and B's redacted diagnostics; with "alwaysRelay" and
// "showCarrier" on, the call screen says "Via server".
// Usage: node --test calls_e2e.test.mjs (QUINDREL_PAGE_HOST, QUINDREL_RENDEZVOUS).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { startBrowser, startInstallation } from './host.mjs';
import { addByCode, callAndAnswer, invoke, ownCode, startCallNetwork } from './pair.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

let network, browser;
before(async () => {
  network = await startCallNetwork();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await network?.stop();
});

const install = () => startInstallation({ server: network, browser });

// One installation's microphone: a sine of `freq` Hz written into its pipe source, which is
// made the default source so that the call opens it.
function speak(inst, freq) {
  inst.pactl('set-default-source', 'pipe_mic');
  const out = createWriteStream(inst.fifo);
  out.on('error', () => {});  // the sound server went first
  const rate = 16000, block = 320;
  let n = 0;
  const timer = setInterval(() => {
    const b = Buffer.alloc(block * 2);
    for (let i = 0; i < block; ++i, ++n) b.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * freq * n / rate)), i * 2);
    out.write(b);
  }, 20);
  return () => { clearInterval(timer); out.destroy(); };
}

// What the installation's speaker played for `ms`, as 16 kHz mono samples.
function hear(inst, ms) {
  return new Promise((resolve) => {
    const rec = spawn('parec', ['--raw', '--format=s16le', '--rate=16000', '--channels=1', '-d', 'speaker_null.monitor'],
      { env: inst.env, stdio: ['ignore', 'pipe', 'ignore'] });
    const parts = [];
    rec.stdout.on('data', (d) => parts.push(d));
    rec.once('exit', () => {
      const b = Buffer.concat(parts);
      resolve(new Int16Array(b.buffer, b.byteOffset, Math.floor(b.length / 2)));
    });
    setTimeout(() => rec.kill(), ms);
  });
}

// tests/support/tone.h's Goertzel share: the part of the signal's energy at `freq`.
function toneShare(pcm, freq, rate = 16000) {
  const w = 2 * Math.PI * freq / rate, coeff = 2 * Math.cos(w);
  let s1 = 0, s2 = 0, energy = 0;
  for (const x of pcm) {
    const s = x + coeff * s1 - s2;
    s2 = s1; s1 = s;
    energy += x * x;
  }
  if (energy <= 0) return 0;
  return 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (pcm.length * energy);
}

describe('calls between two installations', () => {
  it('A calls B, B answers: the same words, tones both ways, both call logs, and B\'s report redacted', async () => {
    const a = await install(), b = await install();
    const quiet = [];
    try {
      const A = await a.host.open(), B = await b.host.open();
      const codeA = await ownCode(A.page), codeB = await ownCode(B.page);
      await addByCode(A.page, codeB, 'Bea', a.host);
      quiet.push(speak(a, 440), speak(b, 1000));
      const [wordsA, wordsB] = await callAndAnswer(A.page, B.page, 'Bea');
      assert.equal(wordsA, wordsB);
      await A.page.waitForSelector('[data-testid=timer]');
      await B.page.waitForSelector('[data-testid=timer]');
      if (SHOTS) {
        await A.page.screenshot({ path: SHOTS + '/e2e-call-a.png' });
        await B.page.screenshot({ path: SHOTS + '/e2e-call-b.png' });
      }
      await pause(3000);  // past the connect sound
      // Each hears the other's tone and never its own, in 100 ms blocks: a relayed call on a
      // busy machine has gaps, so half a second of clear tone is enough, listened for in
      // rounds of three seconds until it is heard, a minute at most.
      const clear = (pcm, freq) => {
        let n = 0;
        for (let at = 0; at + 1600 <= pcm.length; at += 1600) n += toneShare(pcm.subarray(at, at + 1600), freq) > 0.5;
        return n;
      };
      let fromA = 0, fromB = 0, own = 0;
      for (let round = 0; round < 20 && (fromA < 5 || fromB < 5); ++round) {
        const [atB, atA] = await Promise.all([hear(b, 3000), hear(a, 3000)]);
        assert.ok(atB.length > 16000 && atA.length > 16000, 'both speakers were recorded');
        fromA += clear(atB, 440);
        fromB += clear(atA, 1000);
        own += clear(atB, 1000) + clear(atA, 440);
      }
      assert.ok(fromA >= 5, `A's tone at B: ${fromA} clear blocks`);
      assert.ok(fromB >= 5, `B's tone at A: ${fromB} clear blocks`);
      assert.equal(own, 0, 'nobody hears itself');

      await A.page.click('button:has-text("End call")');
      await B.page.waitForSelector('[data-testid=why]');
      for (const [p, direction, pill] of [[A.page, 'DIALED', 'Dialed'], [B.page, 'RECEIVED', 'Received']]) {
        await p.click('[data-tab=calls]');
        await p.click(`.pills .pill:has-text("${pill}")`);
        await p.waitForSelector(`.log .row[data-direction=${direction}]`)
          .catch(async (e) => { if (SHOTS) await p.screenshot({ path: `${SHOTS}/e2e-log-${direction}.png` }); throw e; });
        assert.equal(await p.locator('.log .row').count(), 1);
      }
      const report = await invoke(B.page, 'diagnostics_report');
      assert.match(report, /Recent calls:\n {2}\d+ RECEIVED \d+s\n/);
      const bare = codeA.replaceAll('-', '');
      for (const secret of [codeA, bare, bare.toLowerCase()]) assert.ok(!report.includes(secret), 'no caller code in the report');
      if (SHOTS) await B.page.screenshot({ path: SHOTS + '/e2e-calls-b.png' });
      await A.close();
      await B.close();
    } finally {
      for (const q of quiet) q();
      await a.stop();
      await b.stop();
    }
  });

  it('with alwaysRelay and showCarrier on, the call screen says "Via server"', async () => {
    const a = await install(), b = await install();
    try {
      const A = await a.host.open(), B = await b.host.open();
      const codeB = await ownCode(B.page);
      await addByCode(A.page, codeB, 'Bea', a.host);
      const now = await invoke(A.page, 'settings_get');
      const set = await invoke(A.page, 'settings_set', { next: { ...now, alwaysRelay: true, showCarrier: true } });
      assert.equal(set.alwaysRelay, true);
      await callAndAnswer(A.page, B.page, 'Bea');
      // A path through coturn is allocated and checked first: slow on busy cores.
      await A.page.waitForSelector('[data-testid=carrier]:has-text("Via server")');
      if (SHOTS) await A.page.screenshot({ path: SHOTS + '/e2e-via-server.png' });
      await A.page.click('button:has-text("End call")');
      await B.page.waitForSelector('[data-testid=why]');
      await A.close();
      await B.close();
    } finally {
      await a.stop();
      await b.stop();
    }
  });
});
