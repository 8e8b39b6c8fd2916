// The page's test host (build/app/page_host) for one test file: the built page with the real
// dispatcher and the scripted fake engine, driven through its control endpoint.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// The flags that keep chromium from reaching out on a closed network.
export const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const firstLine = (child, what) => new Promise((resolve, reject) => {
  child.once('exit', (c) => reject(new Error(what + ' exited with ' + c)));
  createInterface({ input: child.stdout }).once('line', resolve);
});
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A private session bus with python3-dbusmock's notification daemon, which logs every Notify.
// `env` names the bus for the programs started on it; `notes()` reads the logged
// notifications as {title, body}.
// With `daemon: false` the bus has no notification server.
export async function startBus({ daemon = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'nq-bus-'));
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = (await firstLine(bus, 'dbus-daemon')).trim();
  const env = { DBUS_SESSION_BUS_ADDRESS: address };
  const log = join(dir, 'notify.log');
  // Debian's python3: it has python3-gi and dbusmock, a pyenv python on the PATH does not.
  const mock = daemon && spawn('/usr/bin/python3', ['-m', 'dbusmock', '--session', '--template', 'notification_daemon', '-l', log],
    { stdio: 'ignore', env: { ...process.env, ...env } });
  if (mock) {
    for (let i = 0; i < 200 && !existsSync(log); ++i) await pause(25);
    await pause(200);
  }
  const quoted = '"((?:[^"\\\\]|\\\\.)*)"';
  const notify = new RegExp(`Notify ${quoted} \\d+ ${quoted} ${quoted} ${quoted}`);
  return {
    env,
    notes() {
      if (!existsSync(log)) return [];
      return readFileSync(log, 'utf8').split('\n').map((l) => notify.exec(l)).filter(Boolean)
        .map((m) => ({ title: m[3], body: m[4] }));
    },
    stop() {
      if (mock) mock.kill();
      bus.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A private X display (Xvfb); `env` names it for GTK programs.
export async function startDisplay() {
  const x = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const n = (await firstLine(x, 'Xvfb')).trim();
  return { env: { DISPLAY: ':' + n, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' }, stop: () => x.kill() };
}

// `env` is added to the host's environment (QUINDREL_PROBE runs the real probe commands);
// `host` are the host's own flags ("--notify", "--window"); `args` are further chromium
// flags (a fake camera); with `browser: false` no chromium starts (the host's window only).
export async function startHost({ env = {}, host = [], args = [], browser: withBrowser = true } = {}) {
  const program = process.env.QUINDREL_PAGE_HOST;
  if (!program) throw new Error('QUINDREL_PAGE_HOST must name the page host program');
  const child = spawn(program, host, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const url = await firstLine(child, 'page host');
  const base = url.slice(0, url.indexOf('?'));
  const cookie = 'nq=' + url.slice(url.indexOf('t=') + 2);
  const control = async (what, body = {}) => {
    const res = await fetch(base + '__control/' + what, {
      method: 'POST', body: JSON.stringify(body), headers: { cookie },
    });
    const value = await res.json();
    if (value && value.error) throw new Error(`control ${what}: ${value.error}`);
    return value;
  };
  const browser = withBrowser
    ? await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...FLAGS, ...args] })
    : null;
  return {
    url,
    control,
    // Queues answers for a command: each {ok}, {err}, {hold: tag} or a typed fixture.
    queue: (name, ...outcomes) => control('queue', { name, outcomes }),
    // The answer a command gives whenever its queue is empty: {ok} or {err}.
    answer: (name, outcome) => control('answer', { name, ...outcome }),
    // Sends a packed test-pattern frame on a channel of the page (see the host's header).
    frame: (channel, frame) => control('frame', { channel, ...frame }),
    emit: (event, payload) => control('emit', { event, payload }),
    calls: async (name) => (await control('calls')).filter((c) => !name || c.name === name),
    // With "--window": runs an async function body in the window's page, gives its result.
    evaluate: async (body) => (await control('eval', { body })).value,
    // A fresh page on the host; `setup(page)` runs before the page loads (clocks, scripts).
    // Empties the queues, the record and the events: call before scripting a case.
    reset: () => control('reset'),
    async open(options = {}, setup) {
      const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, ...options });
      const page = await context.newPage();
      page.on('pageerror', (e) => console.error('page error:', e.message));
      if (setup) await setup(page);
      await page.goto(url);
      return { page, context, close: () => context.close() };
    },
    async stop() {
      await browser?.close();
      child.kill();
    },
  };
}
