// A video call between two installations of the real program under their pages, each with
// the developer build's test-pattern camera: the call goes direct (a relayed call carries no
// video), so the test network gets a host address with a default route first (a veth pair in
// the test's namespace; nothing leaves it). Both cameras on, each page draws the other's
// picture.
// Usage: node --test video_e2e.test.mjs (QUINDREL_PAGE_HOST, QUINDREL_RENDEZVOUS).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connect } from 'node:net';
import { createInterface } from 'node:readline';
import { startBrowser, startInstallation } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A host address with the default route: the ICE host candidate is the address toward it.
function hostAddress() {
  const ip = (...args) => spawnSync('ip', args, { encoding: 'utf8' });
  if (ip('addr', 'show', 'nqv0').status === 0) return;
  for (const args of [['link', 'add', 'nqv0', 'type', 'veth', 'peer', 'name', 'nqv1'],
    ['addr', 'add', '198.51.100.1/24', 'dev', 'nqv0'], ['link', 'set', 'nqv0', 'up'], ['link', 'set', 'nqv1', 'up'],
    ['route', 'add', 'default', 'via', '198.51.100.2', 'dev', 'nqv0']]) {
    const r = ip(...args);
    if (r.status !== 0) throw new Error('ip ' + args.join(' ') + ': ' + r.stderr);
  }
}

// coturn on loopback with one long-term user, and the rendezvous test server naming it as
// the relay of every call.
async function startNetwork() {
  const dir = mkdtempSync(join(tmpdir(), 'nq-turn-'));
  const port = 30000 + Math.floor(Math.random() * 20000);
  const base = 20000 + Math.floor(Math.random() * 400) * 100;
  const turn = spawn('turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1',
    `--listening-port=${port}`, `--min-port=${base}`, `--max-port=${base + 99}`, '--lt-cred-mech',
    '--user=alice:secret', '--realm=test.invalid', '--fingerprint', '--no-cli', '--no-dtls', '--no-tls',
    '--allow-loopback-peers', `--userdb=${join(dir, 'turndb')}`, `--pidfile=${join(dir, 'turn.pid')}`,
    '--log-file=stdout', '--simple-log'], { stdio: ['ignore', 'ignore', 'ignore'] });
  const listening = () => new Promise((resolve) => {
    const s = connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
  for (let i = 0; !(await listening()); ++i) {
    if (i > 200 || turn.exitCode !== null) throw new Error('turnserver did not start');
    await pause(25);
  }
  const ice = JSON.stringify({ ice_servers: [{ urls: [`turn:127.0.0.1:${port}?transport=udp`], username: 'alice', credential: 'secret' }] });
  const child = spawn(process.env.QUINDREL_RENDEZVOUS, ['--ice-answer', ice], { stdio: ['ignore', 'pipe', 'inherit'] });
  const values = {};
  await new Promise((resolve, reject) => {
    child.once('exit', (c) => reject(new Error('rendezvous server exited with ' + c)));
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (l) => {
      const at = l.indexOf(' ');
      values[l.slice(0, at)] = l.slice(at + 1);
      if (values.url && values.pin && values.fleet_key) { lines.close(); resolve(); }
    });
  });
  const stop = async (p) => {
    if (p.exitCode !== null || p.signalCode !== null) return;
    const done = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    await done;
  };
  // The developer build's test file: only its camera counts here (the flags name the servers).
  const file = join(dir, 'test-servers');
  writeFileSync(file, `fleet_key ${values.fleet_key}\nserver ${values.url} ${values.pin}\nstun stun:127.0.0.1:${port}\ncamera test-pattern\n`);
  return {
    env: { QUINDREL_TEST_SERVERS: file },
    flags: ['--rendezvous', values.url, '--pin', values.pin, '--fleet-key', values.fleet_key, '--stun', `stun:127.0.0.1:${port}`],
    async stop() {
      await stop(child);
      await stop(turn);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

let network, browser;
before(async () => {
  hostAddress();
  network = await startNetwork();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await network?.stop();
});

const install = () => startInstallation({ server: network, browser, env: network.env });

async function ownCode(page) {
  await page.click('.top .me, header .me, button.me');
  const code = (await page.locator('[data-testid=own-code]').textContent()).trim();
  await page.click('[data-screen=me] header button');
  return code;
}

async function addByCode(page, code, name, host) {
  await page.click('[data-tab=people]');
  await page.click('[data-testid=add-card] .head');
  await page.fill('input[name=code]', code.toLowerCase());
  await page.fill('input[name=name]', name);
  await page.click('[data-testid=add-card] button[type=submit]');
  await page.locator('[data-testid=contacts] li', { hasText: name }).waitFor()
    .catch(async (e) => {
      if (SHOTS) await page.screenshot({ path: SHOTS + '/e2e-add-failed.png' });
      console.error('calls:', JSON.stringify(await host.control('calls')));
      throw e;
    });
}

// A command of the program, sent from inside the page as its client sends it (wire.h);
// a refusal comes back as {failed}.
const invoke = (page, name, args = {}) => page.evaluate(async ([name, args]) => {
  const res = await fetch(location.origin + '/ipc/' + encodeURIComponent(name), {
    method: 'POST', body: JSON.stringify(args), headers: { 'content-type': 'text/plain;charset=UTF-8' }, cache: 'no-store',
  });
  const type = res.headers.get('content-type') || '';
  const value = type.startsWith('application/json') ? await res.json() : await res.text();
  return res.headers.get('x-nq-outcome') === 'ok' ? value : { failed: value };
}, [name, args]);

async function callAndAnswer(pa, pb, name) {
  await pa.click('[data-tab=people]');
  await pa.locator('[data-testid=contacts] li', { hasText: name }).locator('[data-action=call]').click();
  await pb.waitForSelector('button:has-text("Answer")', { timeout: 30000 });
  await pb.click('button:has-text("Answer")');
  const words = async (p) => {
    await p.waitForFunction(() => (document.querySelector('[data-testid=words]')?.textContent || '').trim().split(/\s+/).length >= 3,
      null, { timeout: 30000 });
    return (await p.locator('[data-testid=words]').textContent()).trim();
  };
  return [await words(pa), await words(pb)];
}

describe('video between two installations', () => {
  it('a direct call with both cameras on draws each side\'s picture on the other', async () => {
    const a = await install(), b = await install();
    try {
      const A = await a.host.open(), B = await b.host.open();
      const codeB = await ownCode(B.page);
      await addByCode(A.page, codeB, 'Bea', a.host);
      await callAndAnswer(A.page, B.page, 'Bea');
      await A.page.click('[data-testid=video-button]:enabled', { timeout: 20000 });
      await B.page.click('[data-testid=video-ask] .btn-primary', { timeout: 20000 });
      const drawn = (p) => p.evaluate(() => Number(document.querySelector('[data-testid=theirs]')?.dataset.sequence ?? -1));
      for (const p of [A.page, B.page]) {
        await p.waitForFunction(() => Number(document.querySelector('[data-testid=theirs]')?.dataset.sequence ?? -1) >= 0,
          null, { timeout: 30000 });
        const first = await drawn(p);
        await pause(1000);
        assert.ok((await drawn(p)) > first + 10, 'the other side\'s picture keeps coming');
      }
      if (SHOTS) {
        await A.page.screenshot({ path: SHOTS + '/e2e-video-a.png' });
        await B.page.screenshot({ path: SHOTS + '/e2e-video-b.png' });
      }
      await A.page.click('button:has-text("End call")');
      await A.close();
      await B.close();
    } finally {
      await a.stop();
      await b.stop();
    }
  });
});
