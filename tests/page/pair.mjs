// Two installations of the real program calling each other: the network they share (coturn
// and the rendezvous test server naming it as every call's relay), a host address for direct
// calls, and the page steps both sides take (own code, adding by code, calling and answering).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startRendezvous, startTurn } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;

// coturn and the rendezvous server: {flags, env, stop()} for startInstallation. With
// `camera`, the developer build's test servers file installs the test-pattern camera (only
// its camera counts: the flags name the servers).
export async function startCallNetwork({ camera = false } = {}) {
  const turn = await startTurn();
  // The caller's after() only stops what it was given: a relay left running keeps the run alive.
  const server = await startRendezvous({ turn }).catch(async (e) => { await turn.stop(); throw e; });
  const env = {};
  let dir = null;
  if (camera) {
    dir = mkdtempSync(join(tmpdir(), 'nq-servers-'));
    const file = join(dir, 'test-servers');
    writeFileSync(file, `fleet_key ${server.fleetKey}\nserver ${server.url} ${server.pin}\nstun ${turn.stun}\ncamera test-pattern\n`);
    env.QUINDREL_TEST_SERVERS = file;
  }
  return {
    ...server,
    env,
    async stop() {
      await server.stop();
      await turn.stop();
      if (dir) rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A host address with the default route (a veth pair in the caller's own namespace; nothing
// leaves it): the ICE host candidate is the address toward it, so calls can go direct.
export function hostAddress() {
  const ip = (...args) => spawnSync('ip', args, { encoding: 'utf8' });
  if (ip('addr', 'show', 'nqv0').status === 0) return;
  for (const args of [['link', 'add', 'nqv0', 'type', 'veth', 'peer', 'name', 'nqv1'],
    ['addr', 'add', '198.51.100.1/24', 'dev', 'nqv0'], ['link', 'set', 'nqv0', 'up'], ['link', 'set', 'nqv1', 'up'],
    ['route', 'add', 'default', 'via', '198.51.100.2', 'dev', 'nqv0']]) {
    const r = ip(...args);
    if (r.status !== 0) throw new Error('ip ' + args.join(' ') + ': ' + r.stderr);
  }
}

export async function ownCode(page) {
  await page.click('.top .me, header .me, button.me');
  const code = (await page.locator('[data-testid=own-code]').textContent()).trim();
  await page.click('[data-screen=me] header button');
  return code;
}

export async function addByCode(page, code, name, host) {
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
export const invoke = (page, name, args = {}) => page.evaluate(async ([name, args]) => {
  const res = await fetch(location.origin + '/ipc/' + encodeURIComponent(name), {
    method: 'POST', body: JSON.stringify(args), headers: { 'content-type': 'text/plain;charset=UTF-8' }, cache: 'no-store',
  });
  const type = res.headers.get('content-type') || '';
  const value = type.startsWith('application/json') ? await res.json() : await res.text();
  return res.headers.get('x-nq-outcome') === 'ok' ? value : { failed: value };
}, [name, args]);

export async function callAndAnswer(pa, pb, name) {
  await pa.click('[data-tab=people]');
  await pa.locator('[data-testid=contacts] li', { hasText: name }).locator('[data-action=call]').click();
  await pb.waitForSelector('button:has-text("Answer")');
  await pb.click('button:has-text("Answer")');
  const words = async (p) => {
    await p.waitForFunction(() => (document.querySelector('[data-testid=words]')?.textContent || '').trim().split(/\s+/).length >= 3,
      null).catch(async (e) => {
      // Whether the call connected late or ended: what each side's call screen says by then.
      for (const [side, q] of [['caller', pa], ['answerer', pb]])
        console.error(`no words; the ${side}'s call screen:`, await q.evaluate(() => ['kicker', 'status', 'carrier', 'timer', 'why']
          .map((t) => `${t}: ${document.querySelector(`[data-testid=${t}]`)?.textContent?.trim() ?? '-'}`).join('; ')).catch(() => '?'));
      throw e;
    });
    return (await p.locator('[data-testid=words]').textContent()).trim();
  };
  return [await words(pa), await words(pb)];
}
