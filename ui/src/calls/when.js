// When a call happened, in the page language: relative minutes, hours or days, the time of
// day beyond the first hour, and the call's length when it had one.
import { clockText } from '../lib/texts.js';

// Halves round upwards: -2.5 gives -2.
const round = (x) => Math.floor(x + 0.5);

export function whenText(entry, now, language) {
  const rel = new Intl.RelativeTimeFormat(language, { numeric: 'auto' });
  const time = new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit' });
  const m = round((entry.atMs - now) / 60000);
  let text;
  if (Math.abs(m) < 60) text = rel.format(m, 'minute');
  else {
    const h = round(m / 60);
    const unit = Math.abs(h) < 24 ? rel.format(h, 'hour') : rel.format(round(h / 24), 'day');
    text = unit + ' · ' + time.format(new Date(entry.atMs));
  }
  if (entry.durationSec > 0) text += ' · ' + clockText(entry.durationSec * 1000);
  return text;
}

export const SHOWN_MAX = 30;
export const shown = (entries, filter) =>
  (entries || []).filter((e) => e.direction === filter).slice(0, SHOWN_MAX);
