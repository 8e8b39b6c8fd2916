// The page's test host (build/app/page_host) for one test file: the built page with the real
// dispatcher and the scripted fake engine, driven through its control endpoint.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// The flags that keep chromium from reaching out on a closed network.
export const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// `args` are further chromium flags (a fake camera); `env` is added to the host's environment
// (QUINDREL_PROBE runs the real probe commands).
export async function startHost({ args = [], env = {} } = {}) {
  const program = process.env.QUINDREL_PAGE_HOST;
  if (!program) throw new Error('QUINDREL_PAGE_HOST must name the page host program');
  const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const url = await new Promise((resolve, reject) => {
    child.once('exit', (c) => reject(new Error('page host exited with ' + c)));
    createInterface({ input: child.stdout }).once('line', resolve);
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
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...FLAGS, ...args] });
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
      await browser.close();
      child.kill();
    },
  };
}
