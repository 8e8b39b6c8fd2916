// A small W3C WebDriver client for WebKitWebDriver attached to a running program (its
// --target): the program's own window is the session's browsing context. Clicks and keys go
// through WebKit's automation, which delivers them to the view as input events.
import { spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
import { WAIT, freePort, listens } from '../page/host.mjs';
import { pause } from './pause.mjs';

export class DriverError extends Error {
  constructor(code, message) { super(`${code}: ${message}`); this.code = code; }
}

// Starts WebKitWebDriver against the automation server on `target` ("127.0.0.1:port") and
// opens a session; `log` keeps the driver's output.
export async function attach({ target, env, log }) {
  const port = await freePort();
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', 'WebKitWebDriver', `--port=${port}`, `--target=${target}`],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = createWriteStream(log, { flags: 'a' });
  child.stdout.pipe(out);
  child.stderr.pipe(out);
  for (const end = Date.now() + WAIT; !(await listens(port)); await pause(50))
    if (Date.now() > end || child.exitCode !== null) throw new Error('WebKitWebDriver did not start');
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, path, body) => {
    const res = await fetch(base + path, {
      method, headers: { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const { value } = await res.json();
    if (value && value.error) throw new DriverError(value.error, value.message);
    return value;
  };
  let session;
  // The program's automation server may take a moment after its port opens.
  for (const end = Date.now() + 60000; ; await pause(250)) {
    try {
      session = (await request('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {} } } })).sessionId;
      break;
    } catch (e) {
      if (Date.now() > end) throw e;
    }
  }
  const s = (path) => `/session/${session}${path}`;
  const id = (el) => el[ELEMENT];
  return {
    request, session: () => session,
    // An async function's body run in the page, with `args`; its result (elements as references).
    run: (body, ...args) => request('POST', s('/execute/async'), {
      script: `const done = arguments[arguments.length - 1];
        (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(done, (e) => done({ __thrown: String(e) }));`,
      args,
    }).then((v) => {
      if (v && v.__thrown) throw new Error('in the page: ' + v.__thrown);
      return v;
    }),
    click: (el) => request('POST', s(`/element/${id(el)}/click`), {}),
    // The pointer moved onto the element's centre, as a user hovers it.
    hover: (el) => request('POST', s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', duration: 0, origin: el, x: 0, y: 0 }] }] }),
    // Pointer actions of the one mouse, its state kept between calls (a press held, then let go).
    pointer: (actions) => request('POST', s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] }),
    // Key actions of the one keyboard, to whatever has the focus: [{type: 'keyDown', value}, …].
    keys: (actions) => request('POST', s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] }),
    clear: (el) => request('POST', s(`/element/${id(el)}/clear`), {}),
    type: (el, text) => request('POST', s(`/element/${id(el)}/value`), { text }),
    screenshot: async () => Buffer.from(await request('GET', s('/screenshot')), 'base64'),
    handles: () => request('GET', s('/window/handles')),
    use: (handle) => request('POST', s('/window'), { handle }),
    handle: () => request('GET', s('/window')),
    async close() {
      await request('DELETE', s('')).catch(() => {});
      child.kill('SIGKILL');
    },
    kill: () => child.kill('SIGKILL'),
  };
}
