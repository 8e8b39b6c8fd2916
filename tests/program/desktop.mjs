// One installation of the real program (QUINDREL_PROGRAM, build/app/quindrel) as a person
// has it: a home of its own (HOME and the XDG folders under it, Downloads named in
// user-dirs.dirs), its own X display (Xvfb) with openbox, a private session bus with an
// unlocked gnome-keyring, a recording notification server and a tray host (the test
// watcher), and a private PulseAudio with null sinks. The program runs on the test servers
// (QUINDREL_TEST_SERVERS) and lets WebKitWebDriver drive its window (QUINDREL_AUTOMATION);
// the tests see and touch only that window.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { WAIT, daemon, ended, freePort, listens, startRendezvous, startTurn } from '../page/host.mjs';
import { attach } from './webdriver.mjs';
import { windowPage } from './window.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const WATCHER = join(HERE, '..', 'fixtures', 'sni_watcher.py');
import { pause } from './pause.mjs';
export { pause };

export async function until(fn, what, ms = WAIT) {
  let last;
  for (const end = Date.now() + ms; ; await pause(100)) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + (last ? ` (${last.message})` : ''));
  }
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

// The rendezvous test server and coturn of a test file: {network, stop()}, `network` as
// serversFile takes it.
export async function startNetwork() {
  const turn = await startTurn();
  let server;
  try {
    server = await startRendezvous({ turn });
  } catch (e) {
    await turn.stop();
    throw e;
  }
  return {
    network: { fleetKey: server.fleetKey, url: server.url, pin: server.pin, stun: turn.stun },
    async stop() {
      await server.stop();
      await turn.stop();
    },
  };
}

// A test file's servers, started before its cases (the screenshots' folder `shots` emptied
// first) and stopped after them. `desktop` starts an installation on them (startDesktop's
// options but `network` and `shots`); `desktops` starts several side by side and, when one
// fails, stops the others and throws its error.
export function testNetwork(shots) {
  let servers;
  before(async () => {
    if (shots) rmSync(shots, { recursive: true, force: true });
    servers = await startNetwork();
  });
  after(async () => {
    await servers?.stop();
  });
  const desktop = (options) => startDesktop({ ...options, network: servers.network, shots });
  return {
    desktop,
    async desktops(...options) {
      const got = await Promise.allSettled(options.map(desktop));
      const failed = got.find((g) => g.status === 'rejected');
      if (!failed) return got.map((g) => g.value);
      await Promise.all(got.map((g) => g.value?.stop()));
      throw failed.reason;
    },
  };
}

// The servers every installation of a test uses: `network` is {fleetKey, url, pin, stun}.
export function serversFile(dir, network, { camera = false } = {}) {
  const file = join(dir, 'test-servers');
  writeFileSync(file, `fleet_key ${network.fleetKey}\nserver ${network.url} ${network.pin}\nstun ${network.stun}\nlan off\n` +
    (camera ? 'camera test-pattern\n' : ''));
  return file;
}

// `shots` is the folder the steps' screenshots go to, `name` the installation's in their names.
// The app lock's password with `pam`: PAM through pam_wrapper, whose service "quindrel" checks
// a passwords file of the installation's own with pam_matrix (no system account is used).
export const PASSWORD = 'right horse';
const MATRIX = '/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so';

export async function startDesktop({ name, network, shots, camera = false, pam = false }) {
  const program = process.env.QUINDREL_PROGRAM;
  if (!program) throw new Error('QUINDREL_PROGRAM must name the program (build/app/quindrel)');
  const home = mkdtempSync(join(tmpdir(), `nq-${name}-`));
  const run = join(home, 'run');
  for (const d of ['run', '.local/share', '.cache', '.config', 'Downloads', 'Pictures', 'Documents', 'bus.d'])
    mkdirSync(join(home, d), { recursive: true });
  chmodSync(run, 0o700);
  const bus = 'unix:path=' + join(run, 'bus');
  writeFileSync(join(home, 'bus.conf'), '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n' +
    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
    `<busconfig><type>session</type><listen>${bus}</listen><auth>EXTERNAL</auth>` +
    `<servicedir>${join(home, 'bus.d')}</servicedir><policy context="default">` +
    '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n');
  writeFileSync(join(home, 'client.conf'), 'autospawn = no\n');
  writeFileSync(join(home, '.config', 'user-dirs.dirs'),
    'XDG_DOWNLOAD_DIR="$HOME/Downloads"\nXDG_PICTURES_DIR="$HOME/Pictures"\nXDG_DOCUMENTS_DIR="$HOME/Documents"\n');
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: home, XDG_RUNTIME_DIR: run,
    XDG_DATA_HOME: join(home, '.local/share'), XDG_CACHE_HOME: join(home, '.cache'),
    XDG_CONFIG_HOME: join(home, '.config'),
    DBUS_SESSION_BUS_ADDRESS: bus,
    PULSE_SERVER: 'unix:' + join(run, 'pulse.sock'), PULSE_CLIENTCONFIG: join(home, 'client.conf'),
    GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', LANG: 'C.UTF-8',
  };
  const owner = (n) => spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:' + n], { env, encoding: 'utf8' })
    .stdout.includes('boolean true');
  const pactl = (...args) => spawnSync('pactl', args, { env, encoding: 'utf8' });
  const kids = [];
  const notifyLog = join(home, 'notify.log');
  let watcher = null;
  const watched = [];
  // On two loaded cores the window manager alone has taken more than 20 s to come up.
  // A daemon that ended before it was ready fails the start at once, with what it wrote.
  // The X server's own words beside a daemon's: one that cannot open the display says only that.
  const xvfbLog = join(home, 'xvfb.log');
  let x = null;
  const display = () => {
    if (!x) return '';
    const state = x.exitCode === null && x.signalCode === null ? 'running' : `ended (${x.exitCode ?? x.signalCode})`;
    return `; the X server on ${env.DISPLAY ?? '?'}: ${state}: ` + (existsSync(xvfbLog) ? readFileSync(xvfbLog, 'utf8').slice(-1000) : '');
  };
  const wait = async (ready, what, ms = WAIT, kid = null) => {
    for (const end = Date.now() + ms; Date.now() < end; await pause(25)) {
      await new Promise((r) => setImmediate(r));
      if (ready()) return;
      if (kid && (kid.exitCode !== null || kid.signalCode !== null)) {
        await pause(100);  // its log is written as it exits
        const log = kid.log && existsSync(kid.log) ? readFileSync(kid.log, 'utf8').slice(-2000) : '';
        throw new Error(`${name}: ${what} ended (${kid.exitCode ?? kid.signalCode}) before it was ready: ${log}${display()}`);
      }
    }
    throw new Error(`${name}: timed out waiting for ${what}${display()}`);
  };
  const launch = (cmd, argv, log, input) => {
    const kid = daemon(cmd, argv, env, log, input);
    kid.log = log;
    kids.push(kid);
    return kid;
  };
  try {
    const xout = openSync(xvfbLog, 'w');
    x = spawn('setpriv', ['--pdeathsig', 'KILL', 'Xvfb', '-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'pipe', xout] });
    closeSync(xout);
    kids.push(x);
    env.DISPLAY = ':' + (await new Promise((resolve, reject) => {
      x.once('exit', (c) => reject(new Error('Xvfb exited with ' + c)));
      createInterface({ input: x.stdout }).once('line', resolve);
    })).trim();
    const busDaemon = launch('dbus-daemon', ['--nofork', '--config-file=' + join(home, 'bus.conf')], join(home, 'bus.log'));
    await wait(() => existsSync(join(run, 'bus')) && owner('org.freedesktop.DBus'), 'the session bus', WAIT, busDaemon);
    const wm = launch('openbox', ['--sm-disable'], join(home, 'openbox.log'));
    await wait(() => spawnSync('wmctrl', ['-m'], { env }).status === 0, 'the window manager', WAIT, wm);
    const keyring = launch('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
      join(home, 'keyring.log'), 'test-only keyring password');
    await wait(() => owner('org.freedesktop.secrets'), 'the keyring on the bus', WAIT, keyring);
    // Debian's python3: it has python3-gi and dbusmock.
    const notifier = launch('/usr/bin/python3', ['-m', 'dbusmock', '--session', '--template', 'notification_daemon', '-l', notifyLog],
      join(home, 'dbusmock.log'));
    await wait(() => owner('org.freedesktop.Notifications'), 'the notification server', WAIT, notifier);
    watcher = spawn('setpriv', ['--pdeathsig', 'KILL', '/usr/bin/python3', WATCHER], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    kids.push(watcher);
    createInterface({ input: watcher.stdout }).on('line', (l) => { try { watched.push(JSON.parse(l)); } catch { /* not ours */ } });
    await wait(() => watched.some((w) => w.what === 'ready'), 'the tray host');
    const pulse = launch('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
      '--use-pid-file=no', '--log-target=stderr', '--log-level=warning', ...pulseModules(run)], join(home, 'pulse.log'));
    await wait(() => pactl('info').status === 0, 'pulseaudio', WAIT, pulse);
    pactl('set-default-sink', 'speaker_null');
    pactl('set-default-source', 'echo_mic');
    // The null sink idles at 2 s latency without a client asking for less.
    launch('parec', ['--raw', '--latency-msec=10', '-d', 'speaker_null.monitor', '/dev/null'], join(home, 'keeper.log'));
  } catch (e) {
    for (const k of kids.reverse()) await ended(k);
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  const servers = serversFile(home, network, { camera });
  const programEnv = { QUINDREL_TEST_SERVERS: servers, QUINDREL_AUTOMATION: '1' };
  if (pam) {
    const dir = join(home, 'pam');
    mkdirSync(dir);
    const user = (process.env.USER || spawnSync('id', ['-un'], { encoding: 'utf8' }).stdout.trim() || 'root');
    writeFileSync(join(dir, 'passdb'), `${user}:${PASSWORD}:quindrel\n`);
    writeFileSync(join(dir, 'quindrel'), `auth required ${MATRIX} passdb=${join(dir, 'passdb')}\n` +
      `account required ${MATRIX} passdb=${join(dir, 'passdb')}\n`);
    writeFileSync(join(dir, 'other'), 'auth required pam_deny.so\naccount required pam_deny.so\n');
    // The preloaded wrapper cannot set itself up inside WebKit's sandbox.
    Object.assign(programEnv, { LD_PRELOAD: 'libpam_wrapper.so', PAM_WRAPPER: '1', PAM_WRAPPER_SERVICE_DIR: dir,
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' });
  }
  let runs = 0;
  let step = 0;

  const desktop = {
    name, home, env, pactl,
    fifo: join(run, 'talk.fifo'),
    dataDir: join(home, '.local/share', 'com.quindrel.desktop'),
    downloads: join(home, 'Downloads'),
    program: null,
    page: null,
    // The desktop notifications shown so far: {title, body}.
    notes() {
      if (!existsSync(notifyLog)) return [];
      const q = '"((?:[^"\\\\]|\\\\.)*)"';
      const notify = new RegExp(`Notify ${q} \\d+ ${q} ${q} ${q}`);
      return readFileSync(notifyLog, 'utf8').split('\n').map((l) => notify.exec(l)).filter(Boolean)
        .map((m) => ({ title: m[3], body: m[4] }));
    },
    // Asks the tray host: "use <item>", "activate", "click <label>"; its answer.
    async tray(command, want) {
      const from = watched.length;
      watcher.stdin.write(command + '\n');
      await until(() => watched.slice(from).some((w) => w.what === want || w.what === 'error'), 'the tray host: ' + command);
      return watched.slice(from).find((w) => w.what === want || w.what === 'error');
    },
    trayItems: () => watched.filter((w) => w.what === 'registered').map((w) => w.sender),
    // Whether the program's window is mapped on this display.
    windowShown: () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Quindrel$'], { env }).status === 0,
    // The whole display as the user sees it, kept as <shots>/<flow>-<step>-<name>.png.
    shot(flow, what) {
      if (!shots) return null;
      mkdirSync(shots, { recursive: true });
      const file = join(shots, `${flow}-${String(++step).padStart(2, '0')}-${what}-${name}.png`);
      spawnSync('import', ['-window', 'root', file], { env });
      return file;
    },
    // Starts the program and attaches the driver to its window.
    async start() {
      const port = await freePort();
      const log = join(home, `program-${++runs}.log`);
      const child = daemon(program, [], { ...env, ...programEnv, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` }, log);
      const exited = new Promise((r) => child.once('exit', (code, signal) => r(signal ? 128 : code)));
      desktop.program = { child, log, exited, status: () => (child.exitCode ?? (child.signalCode ? child.signalCode : null)) };
      await until(async () => {
        if (child.exitCode !== null || child.signalCode !== null)
          throw new Error(`${name}: the program ended at start (${child.exitCode ?? child.signalCode})`);
        return listens(port);
      }, `${name}: the program's automation port`, 60000).catch((e) => { throw new Error(e.message + '\n' + desktop.log()); });
      desktop.program.port = port;
      return desktop.attach();
    },
    // A new driver session on the running program's window (after its own restart, say).
    async attach() {
      const p = desktop.program;
      p.driver?.kill();
      await until(() => listens(p.port), `${name}: the program's automation port`, 60000);
      p.driver = await attach({ target: `127.0.0.1:${p.port}`, env: { ...env }, log: join(home, `driver-${runs}.log`) });
      desktop.page = windowPage(p.driver, name);
      return desktop.page;
    },
    // Answers the program's own unlock dialog with the password, as a user types it, if the
    // dialog comes before `next` (the page's state after the step) does; whether it came.
    async unlock(next, password = PASSWORD) {
      const x = (...args) => spawnSync('xdotool', args, { env, timeout: 30000 }).status === 0;
      const dialog = () => x('search', '--onlyvisible', '--name', '^Unlock Quindrel$');
      const asked = await until(async () => (dialog() && 'dialog') || ((await next()) && 'page'), `${name}: the unlock dialog or the next step`);
      if (asked === 'page') return false;
      assert.ok(x('search', '--onlyvisible', '--name', '^Unlock Quindrel$', 'windowactivate', '--sync'));
      assert.ok(x('type', '--delay', '10', password) && x('key', 'Return'));
      return true;
    },
    log: () => {
      const log = desktop.program?.log;
      return log && existsSync(log) ? readFileSync(log, 'utf8').slice(-4000) : '';
    },
    // Whether the program has ended (its status then), and ending it as the tray's Quit does.
    ended: () => desktop.program && (desktop.program.child.exitCode !== null || desktop.program.child.signalCode !== null),
    async quit() {
      const p = desktop.program;
      if (!p) return null;
      p.driver?.kill();
      spawnSync(program, ['--quit'], { env: { ...env, QUINDREL_TEST_SERVERS: servers } });
      const code = await Promise.race([p.exited, pause(20000).then(() => 'hung')]);
      if (code === 'hung') await ended(p.child);
      desktop.program = null;
      return code;
    },
    async stop({ keep = false } = {}) {
      if (desktop.program) {
        desktop.program.driver?.kill();
        await ended(desktop.program.child, 10000);
      }
      for (const k of kids.reverse()) await ended(k);
      // QUINDREL_PROGRAM_KEEP keeps the homes (logs, data, the crash log) to look at.
      if (!keep && !process.env.QUINDREL_PROGRAM_KEEP) rmSync(home, { recursive: true, force: true });
    },
  };
  return desktop;
}
