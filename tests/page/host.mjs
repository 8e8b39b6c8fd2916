// The page's test host (build/app/page_host) for one test file: the built page with the real
// dispatcher and the scripted fake engine, driven through its control endpoint; or, with
// startInstallation, the real program under the page.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, existsSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { connect, createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// The flags that keep chromium from reaching out on a closed network.
// The bound on whatever a page test waits for, where a case names none of its own: on two
// cores with a build beside the tests, a page took over 20 s to show its shell and a click
// over 30 s to land. A wait that is met ends at once, so only a failure waits it out.
export const WAIT = 120000;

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
  // Its log is opened once it holds its name on the bus; calls made from then on are queued
  // for it. A busy machine may take many seconds to start python.
  if (mock) await waitFor(() => existsSync(log), 'the notification server');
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
// flags (a fake camera); with `browser: false` no chromium starts (the host's window only),
// and a chromium given as `browser` (startBrowser) is shared and left running by stop().
// `replace` makes `env` the host's whole environment.
export async function startHost({ env = {}, host = [], args = [], browser: given = true, replace = false } = {}) {
  const program = process.env.QUINDREL_PAGE_HOST;
  if (!program) throw new Error('QUINDREL_PAGE_HOST must name the page host program');
  const child = spawn(program, host, { stdio: ['ignore', 'pipe', 'inherit'], env: replace ? env : { ...process.env, ...env } });
  let stopping = false;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    if (!stopping) console.error(`page host ended by itself: ${signal || code}`);
    resolve();
  }));
  // Each start of the program prints its address: a restart prints it again.
  let starts = 0;
  const url = await new Promise((resolve, reject) => {
    child.once('exit', (c) => starts === 0 && reject(new Error('page host exited with ' + c)));
    createInterface({ input: child.stdout }).on('line', (l) => {
      if (l.startsWith('http') && ++starts === 1) resolve(l);
    });
  });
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
  const own = given === true ? await startBrowser(args) : null;
  const browser = own || given || null;
  const pages = new Set();
  return {
    url,
    child,
    browser,
    control,
    // Queues answers for a command: each {ok}, {err}, {hold: tag} or a typed fixture.
    queue: (name, ...outcomes) => control('queue', { name, outcomes }),
    // The answer a command gives whenever its queue is empty: {ok} or {err}.
    answer: (name, outcome) => control('answer', { name, ...outcome }),
    // Sends a packed test-pattern frame on a channel of the page (see the host's header).
    frame: (channel, frame) => control('frame', { channel, ...frame }),
    emit: (event, payload) => control('emit', { event, payload }),
    // Calls a command as the page does (JSON arguments, or raw bytes with `headers`); resolves
    // {ok: value} or {err: value}. `ms` gives up on an answer that never comes.
    async invoke(name, args = {}, headers = {}, ms = 60000) {
      const raw = args instanceof Uint8Array;
      const res = await fetch(base + 'ipc/' + encodeURIComponent(name), {
        method: 'POST', body: raw ? args : JSON.stringify(args), signal: AbortSignal.timeout(ms),
        headers: { cookie, 'content-type': raw ? 'application/octet-stream' : 'text/plain;charset=UTF-8', ...headers },
      });
      const type = res.headers.get('content-type') || '';
      const value = type.includes('json') ? await res.json() : new Uint8Array(await res.arrayBuffer());
      return res.headers.get('x-nq-outcome') === 'ok' ? { ok: value } : { err: value };
    },
    // How many times the program started in this host (a restart counts).
    starts: () => starts,
    calls: async (name) => (await control('calls')).filter((c) => !name || c.name === name),
    // With "--window": runs an async function body in the window's page, gives its result.
    evaluate: async (body) => (await control('eval', { body })).value,
    // Empties the queues, the record and the events, and closes the pages still open: call
    // before scripting a case. A failed case never reaches its own close, and its page would
    // go on calling and taking the next case's events (a second fetch of its photo).
    async reset() {
      await Promise.all([...pages].map((close) => close()));
      pages.clear();
      return control('reset');
    },
    // A fresh page on the host; `setup(page)` runs before the page loads (clocks, scripts).
    async open(options = {}, setup) {
      const { context, page, release } = await freshPage(browser, { viewport: { width: 1000, height: 700 }, ...options });
      let open = true;
      const close = async () => {
        if (!open) return;
        open = false;
        pages.delete(close);
        await release();
      };
      pages.add(close);
      if (setup) await setup(page);
      await page.goto(url);
      return { page, context, close };
    },
    async stop() {
      await own?.close();
      stopping = true;
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        // The program ends its engine first; one that hangs is ended hard.
        const hard = setTimeout(() => child.kill('SIGKILL'), 10000);
        await exited;
        clearTimeout(hard);
      }
    },
  };
}

// A page as fresh as one in a new context: what a case left in the browser does not reach
// the next. A new context costs a renderer process and a cold start of the page, seconds of
// CPU a case on two busy cores, so one context of a browser is kept and emptied between
// cases: playwright's reset for reuse (the one its test runner uses) leaves it on a blank
// page with no storage, cookies, cache or installed clock, and the viewport and colours the
// options ask. The page's own init scripts and granted permissions go here. Options that
// cannot change on a context (locale, time zone, permissions) make a new one, and a case
// that holds the kept context while opening another page gets a context of its own.
const reusable = new WeakMap();
async function freshPage(browser, options) {
  const prepare = (context, page) => {
    context.setDefaultTimeout(WAIT);
    page.on('pageerror', (e) => console.error('page error:', e.message));
  };
  if (reusable.get(browser)?.busy) {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    prepare(context, page);
    return { context, page, release: () => context.close() };
  }
  const kept = reusable.get(browser) || { busy: false };
  reusable.set(browser, kept);
  kept.busy = true;
  try {
    const context = await browser._newContextForReuse(options);
    await context.clearPermissions();
    if (options.permissions) await context.grantPermissions(options.permissions);
    let page = context.pages()[0];
    if (!page || page !== kept.page) {
      page = page || await context.newPage();
      prepare(context, page);
      kept.page = page;
      const add = page.addInitScript.bind(page);
      page.addInitScript = async (...args) => {
        const script = await add(...args);
        kept.scripts.push(script);
        return script;
      };
    }
    kept.scripts = [];
    return {
      context, page,
      async release() {
        // The blank page ends the case's timers and requests, as a closed context would.
        try {
          for (const script of kept.scripts) await script.dispose();
          await page.goto('about:blank');
          // A case that failed holding the button would leave it down for the next.
          await page.mouse.up();
        } catch {
          await context.close().catch(() => {});
        } finally {
          kept.busy = false;
        }
      },
    };
  } catch (e) {
    kept.busy = false;
    throw e;
  }
}

// Debian's chromium, headless, on the closed network.
export function startBrowser(args = []) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...FLAGS, ...args] });
}

// Starts a program with its output in `log`; `input` is written to its standard input.
// Each goes with the test process, also when it is killed.
export function daemon(cmd, argv, env, log, input) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', cmd, ...argv], { env, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
  const out = [];
  child.stdout.on('data', (d) => out.push(d));
  child.stderr.on('data', (d) => out.push(d));
  child.on('exit', () => writeFileSync(log, Buffer.concat(out)));
  if (input !== undefined) child.stdin.end(input);
  return child;
}

// Each check waits for the event loop's I/O first. The checks block the loop (spawnSync);
// two waits side by side whose checks outlast the pause would keep it running timers only,
// and a child's stdin (the keyring's password) would not be written until both ended.
async function waitFor(ready, what, ms = WAIT) {
  for (const end = Date.now() + ms; Date.now() < end; await pause(25)) {
    await new Promise((r) => setImmediate(r));
    if (ready()) return;
  }
  throw new Error('timed out waiting for ' + what);
}

// A page test's wait for what `fn` (async) gives truthy: by a deadline, not a count of
// polls, with room for a loaded two-core machine.
export async function until(fn, what, ms = WAIT) {
  for (const end = Date.now() + ms; ; await pause(50)) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
  }
}

export async function ended(child, ms = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const hard = setTimeout(() => child.kill('SIGKILL'), ms);
  await done;
  clearTimeout(hard);
}

// The project's rendezvous test server (build/quindrel/rendezvous/rendezvous_server, named by
// QUINDREL_RENDEZVOUS): {url, port, pin, fleetKey, flags, stop()}; `flags` are the engine
// host's flags that point it there.
// With `turn` (startTurn) the server names that relay for every call, and the engines use it
// for STUN too: loopback offers no other way for a call's media.
export async function startRendezvous({ turn } = {}) {
  const program = process.env.QUINDREL_RENDEZVOUS;
  if (!program) throw new Error('QUINDREL_RENDEZVOUS must name the rendezvous test server');
  const ice = turn ? ['--ice-answer', JSON.stringify({ ice_servers: [turn.server] })] : [];
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', program, ...ice], { stdio: ['ignore', 'pipe', 'inherit'] });
  const values = {};
  await new Promise((resolve, reject) => {
    child.once('exit', (c) => reject(new Error('rendezvous server exited with ' + c)));
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (l) => {
      const at = l.indexOf(' ');
      values[l.slice(0, at)] = l.slice(at + 1);
      if (values.url && values.port && values.pin && values.fleet_key) { lines.close(); resolve(); }
    });
  });
  const { url, pin, fleet_key: fleetKey } = values;
  return {
    url, port: Number(values.port), pin, fleetKey,
    flags: ['--rendezvous', url, '--pin', pin, '--fleet-key', fleetKey, ...(turn ? ['--stun', turn.stun] : [])],
    stop: () => ended(child),
  };
}

// A loopback port no one holds now, from the system: a random pick could be a port another
// test on the same loopback already has, and coturn then keeps retrying its bind.
export const freePort = () => new Promise((resolve, reject) => {
  const s = createServer();
  s.once('error', reject);
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});
// Whether something takes TCP connections on the loopback port now.
export const listens = (port) => new Promise((resolve) => {
  const s = connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
  s.once('error', () => resolve(false));
});

// coturn on loopback with one long-term user: {server (an ICE server entry), stun, stop()}.
export async function startTurn() {
  const dir = mkdtempSync(join(tmpdir(), 'nq-turn-'));
  const port = await freePort();
  const base = 20000 + Math.floor(Math.random() * 90) * 100;
  const log = join(dir, 'turn.log');
  const turn = daemon('turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1',
    `--listening-port=${port}`, `--min-port=${base}`, `--max-port=${base + 99}`, '--lt-cred-mech',
    '--user=nq:test-only', '--realm=test.invalid', '--fingerprint', '--no-cli', '--no-dtls', '--no-tls',
    '--allow-loopback-peers', `--userdb=${join(dir, 'turndb')}`, `--pidfile=${join(dir, 'turn.pid')}`,
    '--log-file=stdout', '--simple-log'], process.env, log);
  const stop = async () => {
    await ended(turn);
    rmSync(dir, { recursive: true, force: true });
  };
  // A loaded machine has taken over 5 s to bring coturn up.
  for (const end = Date.now() + 30000; !(await listens(port)); await pause(25)) {
    if (Date.now() > end || turn.exitCode !== null) {
      await ended(turn);
      const said = existsSync(log) ? readFileSync(log, 'utf8').slice(-2000) : '';
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`turnserver did not start on port ${port}: ${said}`);
    }
  }
  return {
    server: { urls: [`turn:127.0.0.1:${port}?transport=udp`], username: 'nq', credential: 'test-only' },
    stun: `stun:127.0.0.1:${port}`,
    stop,
  };
}

const pulseModules = (dir) => {
  const desc = '_properties=device.description=';
  return [
    '-L', `module-native-protocol-unix auth-anonymous=1 socket=${dir}/pulse.sock`,
    '-L', `module-null-sink sink_name=speaker_null format=float32le rate=48000 channels=2 sink${desc}Speaker-Null`,
    '-L', `module-remap-source master=speaker_null.monitor source_name=echo_mic source${desc}Echo-Mic`,
    '-L', `module-pipe-source source_name=pipe_mic file=${dir}/talk.fifo format=s16le rate=16000 channels=1 source${desc}Pipe-Mic`,
  ];
};

// One installation of the real program: a home of its own (HOME and the XDG folders under
// it), a private session bus with an unlocked gnome-keyring, a private PulseAudio with null
// sinks (the default speaker "speaker_null", whose monitor "echo_mic" is the default
// microphone, and "pipe_mic" fed through `fifo`), and the page host in --engine mode against
// `server` (startRendezvous). `home` reuses a folder an earlier installation kept.
// Returns {home, dataDir, downloads, env, fifo, pactl(...args), host, restart(), stop({keep})}:
// `host` is startHost's object; restart() starts the host again over the same home.
export async function startInstallation({ server, home, browser, host: flags = [], env: extra = {} } = {}) {
  home = home || mkdtempSync(join(tmpdir(), 'nq-install-'));
  const run = join(home, 'run');
  for (const d of ['run', '.local/share', '.cache', '.config', 'Downloads', 'bus.d']) mkdirSync(join(home, d), { recursive: true });
  chmodSync(run, 0o700);
  rmSync(join(run, 'bus'), { force: true });
  rmSync(join(run, 'pulse.sock'), { force: true });
  const bus = 'unix:path=' + join(run, 'bus');
  writeFileSync(join(home, 'bus.conf'), '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n' +
    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
    `<busconfig><type>session</type><listen>${bus}</listen><auth>EXTERNAL</auth>` +
    `<servicedir>${join(home, 'bus.d')}</servicedir><policy context="default">` +
    '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n');
  writeFileSync(join(home, 'client.conf'), 'autospawn = no\n');
  // GLib names no Downloads folder without this file.
  writeFileSync(join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: home, XDG_RUNTIME_DIR: run,
    XDG_DATA_HOME: join(home, '.local/share'), XDG_CACHE_HOME: join(home, '.cache'),
    XDG_CONFIG_HOME: join(home, '.config'),
    DBUS_SESSION_BUS_ADDRESS: bus,
    PULSE_SERVER: 'unix:' + join(run, 'pulse.sock'), PULSE_CLIENTCONFIG: join(home, 'client.conf'),
    NO_AT_BRIDGE: '1', LANG: 'C.UTF-8',
  };
  const owner = (name) => spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:' + name], { env, encoding: 'utf8' })
    .stdout.includes('boolean true');
  const pactl = (...args) => spawnSync('pactl', args, { env, encoding: 'utf8' });
  const kids = [];
  const fifo = join(run, 'talk.fifo');
  try {
    kids.push(daemon('dbus-daemon', ['--nofork', '--config-file=' + join(home, 'bus.conf')], env, join(home, 'bus.log')));
    await waitFor(() => existsSync(join(run, 'bus')) && owner('org.freedesktop.DBus'), 'the session bus');
    // A throw-away keyring password: the keyring is unlocked from its first start.
    kids.push(daemon('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], env,
      join(home, 'keyring.log'), 'test-only keyring password'));
    await waitFor(() => owner('org.freedesktop.secrets'), 'the keyring on the bus', WAIT);
    kids.push(daemon('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
      '--use-pid-file=no', '--log-target=stderr', '--log-level=warning', ...pulseModules(run)], env, join(home, 'pulse.log')));
    await waitFor(() => pactl('info').status === 0, 'pulseaudio', WAIT);
    pactl('set-default-sink', 'speaker_null');
    pactl('set-default-source', 'echo_mic');
    // The null sink idles at 2 s latency without a client asking for less.
    kids.push(daemon('parec', ['--raw', '--latency-msec=10', '-d', 'speaker_null.monitor', '/dev/null'], env, join(home, 'keeper.log')));
    await pause(300);
  } catch (e) {
    for (const k of kids.reverse()) await ended(k);
    throw e;
  }
  Object.assign(env, extra);
  const hostFlags = ['--engine', ...(server ? server.flags : []), ...flags];
  let host;
  try {
    host = await startHost({ env, host: hostFlags, browser, replace: true });
  } catch (e) {
    for (const k of kids.reverse()) await ended(k);
    throw e;
  }
  const installation = {
    home, env, fifo, pactl, host,
    dataDir: join(home, '.local/share', 'com.quindrel.desktop'),
    downloads: join(home, 'Downloads'),
    async restart() {
      await installation.host.stop();
      installation.host = await startHost({ env, host: hostFlags, browser, replace: true });
      return installation.host;
    },
    async stop({ keep = false } = {}) {
      await installation.host.stop();
      for (const k of kids.reverse()) await ended(k);
      if (!keep) rmSync(home, { recursive: true, force: true });
    },
  };
  return installation;
}
