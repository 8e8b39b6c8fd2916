// The composer's rules: which form a file goes in, its limits and how sizes read, the voice
// note's name, the forward choice, and the texts of each failure. Each text function takes the page lookup last so a
// test can hand in a table of its own.
import { lookup as pageLookup } from '../lib/words.js';
import { chatFailureText } from '../lib/texts.js';

export const FILE_LIMIT = 25_600_000;
export const DIRECT_ONLY_OVER = 1_000_000;
// The program takes no larger body for a photo: refused here before the file is read.
export const PHOTO_BODY_LIMIT = 128 * 1024 * 1024;
export const VOICE_CAP_MS = 300_000;
export const SLIDE_CANCEL_PX = 110;
export const FORWARD_MAX = 5;
export const FIELD_MAX_PX = 160;
export const NOTICE_MS = 4000;

const PICTURE_TYPES = ['image/jpeg', 'image/png', 'image/webp', 'image/bmp'];
export const PICTURE_ACCEPT = PICTURE_TYPES.join(',');

export function isPicture(file) {
  return PICTURE_TYPES.includes(file?.type) || /\.(jpg|jpeg|png|webp|bmp)$/i.test(file?.name ?? '');
}

// 'picture' and 'camera' send photos, 'file' files; pasted and dropped files go by their kind.
export function formOf(file, source) {
  if (source === 'picture' || source === 'camera') return 'photo';
  if (source === 'file') return 'file';
  return isPicture(file) ? 'photo' : 'file';
}

// Decimal units: 1 KB is 1,000 bytes.
export function sizeText(bytes) {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1_000_000) return `${Math.round(bytes / 1000)} KB`;
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

// "x-name": the file's name, or "file" without one, as a URI component.
export const nameHeader = (file) => encodeURIComponent(file?.name || 'file');

export function uploadFailureText(failure, form, lookup = pageLookup) {
  const kind = failure !== null && typeof failure === 'object' ? failure.kind : undefined;
  const photo = form === 'photo';
  if (kind === 'TooLarge') return lookup(photo ? 'err_photo_too_large' : 'err_file_too_large');
  if (kind === 'Unreadable') return lookup('err_photo_unreadable');
  if (kind === 'NotAContact') return lookup('request_body');
  return lookup(photo ? 'err_photo_unreadable' : 'err_file_unreadable');
}

// The error line after a send: the outcome's problem, or none.
export function problemText(problem, lookup = pageLookup) {
  if (problem === 'NotRegistered') return lookup('err_not_registered');
  if (problem === 'NotTheirKey') return lookup('home_error_title');
  return null;
}

export function locationFailureText(failure, lookup = pageLookup) {
  if (failure === 'Denied') return lookup('err_location_denied');
  if (failure === 'Vague') return lookup('err_location_vague');
  return lookup('err_location_unavailable');
}

export function voiceFailureText(failure, lookup = pageLookup) {
  const kind = failure !== null && typeof failure === 'object' ? failure.kind : undefined;
  if (kind === 'InCall') return lookup('voice_busy_in_call');
  if (kind === 'TooShort') return lookup('voice_hold_hint');
  return lookup('voice_failed');
}

export { chatFailureText };

const two = (n) => String(n).padStart(2, '0');

// The note's name from the local time its recording started.
export function voiceName(startMs) {
  const d = new Date(startMs);
  return `voice-${String(d.getFullYear()).padStart(4, '0')}${two(d.getMonth() + 1)}${two(d.getDate())}` +
    `-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}.m4a`;
}

// Choosing a forward target: a chosen one is unchosen; a sixth is refused with the warning.
export function choose(chosen, key) {
  if (chosen.includes(key)) return { chosen: chosen.filter((k) => k !== key), limit: false };
  if (chosen.length >= FORWARD_MAX) return { chosen, limit: true };
  return { chosen: [...chosen, key], limit: false };
}

// The forward candidates: not blocked, not this conversation, matching the search.
export function candidates(contacts, from, search) {
  const needle = search.trim().toLowerCase();
  return (contacts ?? [])
    .filter((c) => !c.blocked && c.key !== from)
    .filter((c) => (c.name || c.display || '').toLowerCase().includes(needle));
}
