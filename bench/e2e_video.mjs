// A 720p30 video call between two installations of the real program under their pages (the
// developer build's test-pattern camera, a direct call over a host address of the test
// network, as tests/page/video_e2e.test.mjs sets it up), both cameras on for 30 s: prints
// per side the frames drawn per second (goal: at least 29), the frames the page's channel
// dropped (goal: none) and the drawn picture's size.
// Usage: QUINDREL_PAGE_HOST=build/app/page_host QUINDREL_RENDEZVOUS=build/quindrel/rendezvous/rendezvous_server
//        scripts/isolated node bench/e2e_video.mjs
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startBrowser, startInstallation } from '../tests/page/host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;
const SECONDS = Number(process.env.SECONDS_OF_VIDEO || 30);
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


hostAddress();
const network = await startNetwork();
const browser = await startBrowser();
const a = await startInstallation({ server: network, browser, env: network.env });
const b = await startInstallation({ server: network, browser, env: network.env });
try {
  const A = await a.host.open({ viewport: { width: 1280, height: 800 } }), B = await b.host.open({ viewport: { width: 1280, height: 800 } });
  const dropped = { A: 0, B: 0 };
  for (const [name, p] of [['A', A.page], ['B', B.page]])
    p.on('response', (r) => {
      if (r.url().includes('/ipc/__channel/pull/')) dropped[name] += Number(r.headers()['x-nq-dropped'] || 0);
    });
  const codeB = await ownCode(B.page);
  await addByCode(A.page, codeB, 'Bea', a.host);
  await callAndAnswer(A.page, B.page, 'Bea');
  await A.page.click('[data-testid=video-button]:enabled', { timeout: 20000 });
  await B.page.click('[data-testid=video-ask] .btn-primary', { timeout: 20000 });
  for (const p of [A.page, B.page])
    await p.waitForFunction(() => Number(document.querySelector('[data-testid=theirs]')?.dataset.sequence ?? -1) >= 0, null, { timeout: 30000 });
  await pause(2000);  // past the first key frame and the rate's ramp
  const watch = (p) => p.evaluate(() => {
    const c = document.querySelector('[data-testid=theirs]');
    window.__draws = 0;
    window.__first = Number(c.dataset.sequence);
    new MutationObserver(() => { window.__draws += 1; }).observe(c, { attributes: true, attributeFilter: ['data-sequence'] });
  });
  const read = (p) => p.evaluate(() => {
    const c = document.querySelector('[data-testid=theirs]');
    return { draws: window.__draws, sequences: Number(c.dataset.sequence) - window.__first, size: `${c.width}x${c.height}` };
  });
  dropped.A = 0; dropped.B = 0;
  await Promise.all([watch(A.page), watch(B.page)]);
  await pause(SECONDS * 1000);
  const [ra, rb] = await Promise.all([read(A.page), read(B.page)]);
  for (const [name, r] of [['A', ra], ['B', rb]])
    console.log(`${name}: ${(r.draws / SECONDS).toFixed(1)} frames drawn per second (${r.draws} in ${SECONDS} s, ` +
      `${r.sequences} sequence numbers), ${dropped[name]} dropped by the channel, picture ${r.size}`);
  await A.page.click('button:has-text("End call")');
  await A.close();
  await B.close();
} finally {
  await a.stop();
  await b.stop();
  await browser.close();
  await network.stop();
}
