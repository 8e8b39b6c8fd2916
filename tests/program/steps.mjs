// The steps a user takes in the window, shared by the program's flows.
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT } from '../page/host.mjs';

const SHOTS = process.env.QUINDREL_PROGRAM_SHOTS;

// A measured figure: printed, and kept beside the screenshots in figures.txt.
export function figure(what, value) {
  const line = `${what}: ${Math.round(value)}`;
  console.log('figure ' + line);
  if (SHOTS) {
    mkdirSync(SHOTS, { recursive: true });
    appendFileSync(join(SHOTS, 'figures.txt'), line + '\n');
  }
}

// The Me screen's own code, from the Main shell (a screenshot of it for `flow`).
export async function ownCode(p, desktop, flow) {
  await p.click('button.me', { timeout: 60000 });
  const code = (await p.text('[data-testid=own-code]')).trim();
  if (flow) desktop.shot(flow, 'own-code');
  await p.click('[data-screen=me] header button');
  return code;
}

export async function addByCode(p, code, name) {
  await p.click('[data-tab=people]');
  await p.click('[data-testid=add-card] .head');
  await p.fill('input[name=code]', code.toLowerCase());
  await p.fill('input[name=name]', name);
  await p.click('[data-testid=add-card] button[type=submit]');
  await p.find([['[data-testid=contacts] li', name]]);
}

// The thread with the contact `name` from the People tab; with no name, the first chat.
export async function openThread(p, name) {
  if (name) {
    await p.click('[data-tab=people]');
    await p.click([['[data-testid=contacts] li', name], ['button.main']]);
  } else {
    await p.click('[data-tab=chats]');
    await p.click('li.row button.open');
  }
  await p.find('[data-testid=composer] textarea');
}

// Types a line and clicks "send"; the wall-clock time of the click.
export async function say(p, text) {
  await p.fill('[data-testid=composer] textarea', text);
  const button = await p.find('[data-testid=composer] button.send:not([disabled])');
  const at = Date.now();
  await p.driver.click(button);
  return at;
}

export const theirs = (p, text, ms = WAIT) => p.find([['li.line:not(.mine)', text]], ms);
export const mine = (p, text, ms = WAIT) => p.find([['li.line.mine', text]], ms);
// The mark's title on the last own line with this text.
export const markOf = (p, text) => p.run(`
  const lines = [...document.querySelectorAll('li.line.mine')].filter((l) => l.textContent.includes(args[0]));
  return lines.length ? lines[lines.length - 1].querySelector('[data-testid=mark]')?.getAttribute('title') : null;`, text);

// From now on the page notes the wall-clock time each line of the other side first appears.
export const watchArrivals = (p) => p.run(`
  window.__nqSeen = window.__nqSeen || {};
  const note = () => {
    for (const l of document.querySelectorAll('li.line:not(.mine)')) {
      const t = l.querySelector('.text')?.textContent;
      if (t && !(t in window.__nqSeen)) window.__nqSeen[t] = Date.now();
    }
  };
  note();
  if (!window.__nqWatch) {
    window.__nqWatch = new MutationObserver(note);
    window.__nqWatch.observe(document.body, { childList: true, subtree: true, characterData: true });
  }
  return true;`);
export const sawAt = (p, text) => p.run('return (window.__nqSeen || {})[args[0]] ?? null;', text);

// A adds B by code as `name`, says `first`, and B accepts the request from its chat list.
export async function pair(pa, pb, codeB, name, first) {
  await addByCode(pa, codeB, name);
  await openThread(pa, name);
  await say(pa, first);
  const request = [['li.row[data-standing=Request]']];
  await pb.find(request, 60000);
  await pb.click([...request, ['button.open']]);
  await theirs(pb, first);
  await pb.click('[data-testid=request-banner] .btn-primary');
  await pb.gone('[data-testid=request-banner]');
}

// No note of a tune: the program's own sounds are not taken for it.
const TONE_HZ = 1230;

// A second of a 1230 Hz tone, mono s16le at `rate` (48 kHz unless told), written to `file`.
export function writeTone(file, rate = 48000) {
  const samples = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; ++i) samples.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * TONE_HZ * i) / rate)), i * 2);
  writeFileSync(file, samples);
}

// Listens on an installation's speaker (its null sink's monitor, 16 kHz) until a tenth of a
// second holds mostly the 1230 Hz tone; rejects after `ms`.
export function hearTone(desktop, ms = WAIT) {
  const ear = spawn('parec', ['--raw', '--format=s16le', '--rate=16000', '--channels=1', '--latency-msec=20', '-d', 'speaker_null.monitor'],
    { env: desktop.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const N = 1600;
  const k = Math.round((N * TONE_HZ) / 16000);
  const w = (2 * Math.PI * k) / N;
  let window = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { ear.kill(); reject(new Error(`${desktop.name}: no tone heard on the speaker`)); }, ms);
    ear.stdout.on('data', (d) => {
      for (let i = 0; i + 1 < d.length; i += 2) {
        window.push(d.readInt16LE(i));
        if (window.length < N) continue;
        // Goertzel: the tone's share of the window's energy.
        let s1 = 0, s2 = 0, energy = 0;
        for (const x of window) {
          const s = x + 2 * Math.cos(w) * s1 - s2;
          s2 = s1;
          s1 = s;
          energy += x * x;
        }
        const tone = (s1 * s1 + s2 * s2 - 2 * Math.cos(w) * s1 * s2) / (N / 2);
        window = [];
        if (energy / N > 1e5 && tone / energy > 0.5) {
          clearTimeout(timer);
          ear.kill();
          resolve();
          return;
        }
      }
    });
  });
}

// The user's own pointer (the display's, not the driver's) moved onto the element's centre,
// coming from a few pixels away as a hand does.
export async function pointAt(desktop, p, sel) {
  const x = (...args) => spawnSync('xdotool', args, { env: desktop.env, encoding: 'utf8', timeout: 30000 });
  const id = x('search', '--onlyvisible', '--name', '^Quindrel$').stdout.trim().split('\n')[0];
  const info = spawnSync('xwininfo', ['-id', id], { env: desktop.env, encoding: 'utf8', timeout: 30000 }).stdout;
  const corner = (axis) => Number(new RegExp(`Absolute upper-left ${axis}:\\s+(-?\\d+)`).exec(info)?.[1]);
  const box = await p.run(`const r = args[0].getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];`, await p.find(sel));
  const [cx, cy] = [Math.round(corner('X') + box[0]), Math.round(corner('Y') + box[1])];
  if (!(x('mousemove', String(cx - 6), String(cy - 6)).status === 0 && x('mousemove', String(cx), String(cy)).status === 0))
    throw new Error(`${desktop.name}: the pointer could not be moved`);
}
