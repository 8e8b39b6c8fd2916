// What the chat list and the thread derive from the lines the native side answered: order,
// merging, spans, status marks and transfer phases. Kept free of the page so the unit tests
// can hand in their own lookup.
import { lookup as pageLookup } from '../lib/words.js';
import { callLineText } from '../lib/texts.js';

export const PAGE = 100;

// Lines without a microsecond stamp fall back to their millisecond wall time.
export const stamp = (line) => (line.atUs ? line.atUs : line.atMs * 1000);

// Removed ids go first; a shown line is replaced where it stands, a new one goes after the
// last shown line not stamped later than it.
export function mergeChanged(lines, changed = [], removed = []) {
  const gone = new Set(removed);
  const out = gone.size ? lines.filter((l) => !gone.has(l.id)) : lines.slice();
  for (const line of changed) {
    const at = out.findIndex((l) => l.id === line.id);
    if (at >= 0) {
      out[at] = line;
      continue;
    }
    const s = stamp(line);
    let i = out.length - 1;
    while (i >= 0 && stamp(out[i]) > s) i -= 1;
    out.splice(i + 1, 0, line);
  }
  return out;
}

// How far an own line got on its way; a photo or file also by its progress.
const REACHED = { SENT: 1, DELIVERED: 2, READ: 3 };
const reached = (l) => REACHED[l.status] ?? 0;
const ahead = (a, b) => reached(a) > reached(b) || (reached(a) === reached(b) && a.progress > b.progress);

// A command's answer left the program before changes that may already be shown: an own line
// shown further along than the answer has it stays as it is.
export function mergeAnswer(lines, answered = [], removed = []) {
  const shown = new Map(lines.map((l) => [l.id, l]));
  const newer = answered.filter((line) => {
    const was = shown.get(line.id);
    return !(was && was.mine && line.mine && ahead(was, line));
  });
  return mergeChanged(lines, newer, removed);
}

// An older page goes before everything shown; lines already shown are not taken twice.
export function mergeOlder(lines, older) {
  const shown = new Set(lines.map((l) => l.id));
  return [...older.filter((l) => !shown.has(l.id)), ...lines];
}

export const VOICE_NOTE = /^voice-\d{8}-\d{6}\.m4a$/;
export const isVoiceNote = (line) => line.kind === 'FILE' && VOICE_NOTE.test(line.text ?? '');

export function preview(line, lookup = pageLookup) {
  if (!line) return '';
  switch (line.kind) {
    case 'IMAGE':
      return lookup('home_photo_preview');
    case 'FILE':
      return lookup(isVoiceNote(line) ? 'home_voice_preview' : 'home_file_preview');
    case 'LOCATION':
      return lookup('home_location_preview');
    case 'CALL':
      return callLineText(line.text ?? '', lookup);
    default:
      return String(line.text ?? '').split(/\r\n|\r|\n/)[0];
  }
}

const UNITS = [
  ['week', 604800],
  ['day', 86400],
  ['hour', 3600],
  ['minute', 60],
  ['second', 1],
];

export function spanText(span, language) {
  return new Intl.NumberFormat(language, { style: 'unit', unit: span.unit, unitDisplay: 'long' })
    .format(span.count);
}

// A timer value: the largest unit that divides it exactly; null for off.
export function timerSpan(seconds) {
  if (!(seconds > 0)) return null;
  const [unit, len] = UNITS.find(([, len]) => seconds % len === 0);
  return { count: seconds / len, unit };
}

// The time left until `expireAtMs`, rounded up, moving to the next unit when the rounding
// reaches it (59.5 s left reads 1 minute).
export function countdownSpan(expireAtMs, now) {
  const r = expireAtMs - now;
  if (!(r > 0)) return { count: 0, unit: 'second' };
  let i = UNITS.findIndex(([, len]) => len * 1000 <= r);
  if (i < 0) i = UNITS.length - 1;
  let count = Math.ceil(r / (UNITS[i][1] * 1000));
  while (i > 0 && count * UNITS[i][1] >= UNITS[i - 1][1]) {
    i -= 1;
    count = Math.ceil(r / (UNITS[i][1] * 1000));
  }
  return { count, unit: UNITS[i][0] };
}

export const TIMER_CHOICES = [0, 30, 300, 3600, 28800, 86400, 604800, 2419200];
export const TIMER_MAX = 31536000;

export function timerChoices(current) {
  const all = TIMER_CHOICES.slice();
  if (Number.isInteger(current) && current >= 1 && current <= TIMER_MAX && !all.includes(current)) {
    all.push(current);
    all.sort((a, b) => a - b);
  }
  return all;
}

const MARKS = {
  SENDING: ['clock', 'thread_status_sending'],
  SENT: ['check', 'thread_status_sent'],
  DELIVERED: ['checks', 'thread_status_delivered'],
  READ: ['checks', 'thread_status_seen'],
};

// The icon and text key of an own line's status.
export function statusMark(line) {
  if (line.status === 'FAILED') {
    if (line.kind === 'TEXT' || line.kind === 'LOCATION') return { icon: 'alert', key: 'thread_status_waiting_send' };
    if (line.kind === 'IMAGE' || line.kind === 'FILE') return { icon: 'alert', key: 'thread_status_paused' };
    return { icon: 'alert', key: 'thread_status_failed' };
  }
  const m = MARKS[line.status];
  return m ? { icon: m[0], key: m[1], seen: line.status === 'READ' } : null;
}

// The whole percentage of a transfer's progress, in integers: 0.29 * 100 is 28.999999999999996
// in floating point, so the fraction is first taken to millionths. Only a finished transfer
// reads 100.
export function percentOf(progress) {
  const p = Number(progress) || 0;
  if (!(p > 0)) return 0;
  if (p >= 1) return 100;
  const millionths = Math.round(p * 1_000_000);
  return Math.min(99, (millionths - (millionths % 10_000)) / 10_000);
}

export const MOVING_FOR_MS = 15000;
const isTransfer = (line) => line.kind === 'IMAGE' || line.kind === 'FILE';
export const complete = (line) => line.progress >= 1;

// The phase handed to a photo's or file's content; null when none shows.
export function transferPhase(line, held, lastChange, now) {
  if (!isTransfer(line)) return null;
  if (line.mine && held.has(line.id)) {
    const p = held.get(line.id);
    return p === 'failed' || p == null ? null : p;
  }
  if (complete(line) && (line.imagePath || line.mine)) return null;
  if (!line.mine && line.status === 'FAILED') return null;
  if (line.mine) return line.status === 'SENDING' ? 'moving' : line.status === 'FAILED' ? 'paused' : null;
  const at = lastChange.get(line.id);
  return at !== undefined && now - at < MOVING_FOR_MS ? 'moving' : 'paused';
}

// Own photos and files still on their way: the lines the transfer poll asks about.
export const unfinishedOwn = (lines) => lines.filter((l) => l.mine && isTransfer(l) && !(l.progress >= 1));

export function forwardable(line) {
  if (line.kind === 'TEXT') return String(line.text ?? '').trim() !== '';
  if (line.kind === 'LOCATION') return true;
  if (isTransfer(line)) return !!line.imagePath && (line.mine || complete(line));
  return false;
}

// A shared place as written in a LOCATION line's text: "lat,lon".
export function place(line) {
  const m = /^\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*$/.exec(line.text ?? '');
  if (!m) return null;
  const lat = Number(m[1]);
  const lon = Number(m[2]);
  return Math.abs(lat) <= 90 && Math.abs(lon) <= 180 ? { lat, lon } : null;
}

// The local calendar date a line's separator compares.
export const dayOf = (ms) => {
  const d = new Date(ms);
  return d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();
};
