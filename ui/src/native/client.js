// The page's end of the program's protocol (app/framework/wire.h): commands with JSON or
// bytes, events from the program, and byte channels the program sends to.
// The transport is chosen at start: the command scheme inside the program's window, the
// loopback host's /ipc/ path in a browser (the test host speaks the same protocol).
import { bodyLimit } from './limits.js';

const EMBEDDED = typeof location === 'undefined' || location.protocol === 'quindrel:';
const BASE = EMBEDDED ? 'ipc://localhost/' : location.origin + '/ipc/';
const OUTCOME = 'x-nq-outcome';
const DROPPED = 'x-nq-dropped';
const GONE = 410;

async function post(path, body, headers) {
  return fetch(BASE + path, { method: 'POST', body, headers, cache: 'no-store' });
}

async function read(res) {
  const type = res.headers.get('content-type') || '';
  if (type.startsWith('application/json')) return res.json();
  return new Uint8Array(await res.arrayBuffer());
}

// A picked file or other blob as the bytes themselves, read within the command's limit.
// Inside the program's window a request body that refers to a file reaches the program in a
// form it cannot read safely, so no command body is ever a Blob. Rejects, as the program
// would, with the command's failure text.
export async function readBody(name, blob) {
  const limit = bodyLimit(name);
  if (blob.size > limit) throw `command "${name}": the body is over its limit of ${limit} bytes`;
  try {
    return new Uint8Array(await blob.arrayBuffer());
  } catch (e) {
    throw `command "${name}": the body could not be read: ${e?.message ?? String(e)}`;
  }
}

// Calls a command: args is an object of named arguments, or bytes (or a Blob, read first)
// sent as the raw body with options.headers beside them. Resolves with the result, rejects
// with the failure.
export async function invoke(name, args = {}, options = {}) {
  const headers = { ...(options.headers || {}) };
  let body;
  if (args instanceof Uint8Array || args instanceof ArrayBuffer || args instanceof Blob) {
    body = args instanceof Blob ? await readBody(name, args) : args;
    if (!('content-type' in headers)) headers['content-type'] = 'application/octet-stream';
  } else {
    body = JSON.stringify(args ?? {});
    // JSON goes as text/plain: a simple request, so no preflight doubles the round trip.
    headers['content-type'] = 'text/plain;charset=UTF-8';
  }
  const res = await post(encodeURIComponent(name), body, headers);
  const value = await read(res);
  if (res.headers.get(OUTCOME) !== 'ok') throw value;
  return value;
}

const listeners = new Map();

// The program runs window.__nqEvent(name, payload) in every loaded page; the answer, how
// many listeners took it, is what the program's event log records.
window.__nqEvent = (event, payload) => {
  let took = 0;
  for (const fn of [...(listeners.get(event) || [])]) {
    try {
      fn({ event, payload });
      took += 1;
    } catch (e) {
      console.error(e);
    }
  }
  return took;
};

// Over loopback the host cannot run script in the page: events come by long poll.
let polling = false;
async function pollEvents() {
  polling = true;
  let next = null;
  for (;;) {
    try {
      const res = await post('__events' + (next === null ? '' : '?after=' + next), '', {});
      if (!res.ok) throw new Error(String(res.status));
      const batch = await res.json();
      next = batch.next;
      for (const [event, payload] of batch.events) window.__nqEvent(event, payload);
    } catch {
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

// Calls fn({event, payload}) for every event of that name; returns the function that stops it.
export function listen(event, fn) {
  if (!EMBEDDED && !polling) pollEvents();
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  return () => listeners.get(event)?.delete(fn);
}

function* messages(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let i = 0;
  while (i + 4 <= bytes.byteLength) {
    const n = view.getUint32(i, true);
    i += 4;
    if (i + n > bytes.byteLength) return;
    yield bytes.subarray(i, i + n);
    i += n;
  }
}

// Open pushed channels by id, for the bridge's deliveries.
const pushed = new Map();

// A byte channel: pass it as an argument, and the program's messages arrive in order at
// onmessage. `dropped` counts messages the program dropped because the page fell behind.
// A message's bytes are lent for the call only (the bridge fills the same memory with the
// next batch): what is kept is copied.
export class Channel {
  constructor(id, onmessage, bridge) {
    this.id = id;
    this.onmessage = onmessage || (() => {});
    this.dropped = 0;
    this.closed = false;
    if (bridge) {
      pushed.set(id, this);
      bridge.deliver ??= (cid, dropped, bytes) => pushed.get(cid)?.take(dropped, bytes);
    } else {
      this.pulling = this.#pull();
    }
  }

  static async open(onmessage) {
    // Inside the program's window the web process's bridge may push batches as messages:
    // a frame then crosses in one piece rather than in the command scheme's small reads.
    const bridge = EMBEDDED ? globalThis.__nqBridge : undefined;
    const res = await post(bridge ? '__channel/open-pushed' : '__channel/open', '', {});
    const value = await res.json();
    if (res.headers.get(OUTCOME) !== 'ok') throw value;
    return new Channel(value.id, onmessage, bridge);
  }

  // A pushed batch, bytes in the same framing as a pulled one (the bridge calls this).
  take(dropped, bytes) {
    if (this.closed) return;
    this.dropped += dropped;
    for (const m of messages(bytes)) this.onmessage(m);
  }

  toJSON() {
    return { __channel: this.id };
  }

  async #pull() {
    while (!this.closed) {
      let res;
      try {
        res = await post('__channel/pull/' + this.id, '', {});
      } catch {
        this.closed = true;
        break;
      }
      if (res.status === GONE) {
        this.closed = true;
        break;
      }
      this.dropped += Number(res.headers.get(DROPPED) || 0);
      const bytes = new Uint8Array(await res.arrayBuffer());
      for (const m of messages(bytes)) this.onmessage(m);
    }
  }

  async close() {
    this.closed = true;
    pushed.delete(this.id);
    await post('__channel/close/' + this.id, '', {});
  }
}
