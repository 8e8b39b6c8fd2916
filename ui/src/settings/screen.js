// The Settings screen's rules that hold no state of their own: device lists, the proxy form's
// reading, the version taps, the legal documents and the debug password's check.

// The default entry (value ''), every listed name, then the stored one when it is missing.
export function deviceOptions(names, stored) {
  const list = Array.isArray(names) ? names.filter((n) => typeof n === 'string') : [];
  const out = [''];
  for (const n of list) if (!out.includes(n)) out.push(n);
  if (typeof stored === 'string' && stored !== '' && !out.includes(stored)) out.push(stored);
  return out;
}

// What a save of the proxy form stores. `port` is the field's text.
export function proxyFromForm(form) {
  const host = String(form.host ?? '').trim();
  const kind = host === '' ? 'none' : form.kind === 'http' ? 'http' : 'socks5';
  const n = Number(form.port);
  const port = String(form.port ?? '').trim() === '' || !Number.isFinite(n) ? 0 : n;
  return { kind, host, port, username: form.username ?? '', password: form.password ?? '' };
}

export const TAP_GAP_MS = 4000;
export const TAPS = 12;

// One press of the version line: gives the new {count, last} and whether the dialog opens.
export function tap(state, now) {
  const count = state.count > 0 && now - state.last <= TAP_GAP_MS ? state.count + 1 : 1;
  if (count >= TAPS) return { count: 0, last: now, open: true };
  return { count, last: now, open: false };
}

// Drops the pairs of "**" and of "`", keeping what lies between them.
function unmark(text) {
  return text.replace(/\*\*([^]*?)\*\*/g, '$1').replace(/`([^`]*)`/g, '$1');
}

export function documentTitle(text) {
  for (const line of text.split('\n')) if (line.startsWith('# ')) return unmark(line.slice(2).trim());
  return '';
}

// A document's blocks: {heading: true|false, text}.
export function documentBlocks(text) {
  return text
    .split(/(?:\r?\n){2,}/)
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .map((p) => {
      const m = /^#{1,6} +/.exec(p);
      return m ? { heading: true, text: unmark(p.slice(m[0].length)) } : { heading: false, text: unmark(p) };
    });
}

export function versionLine(label, version, debugOn, diagnosticsOn) {
  const line = label.replace('%1$s', version);
  return debugOn ? line + '  ·  ' + diagnosticsOn : line;
}

// The debug password's check against its salted PBKDF2-SHA-256 hash (hex); the page holds only
// the hash. An empty hash opens nothing.
export async function passwordMatches(typed, deploy, subtle = globalThis.crypto?.subtle) {
  if (!deploy || !deploy.hash || !deploy.salt || !subtle) return false;
  const enc = new TextEncoder();
  const key = await subtle.importKey('raw', enc.encode(typed), 'PBKDF2', false, ['deriveBits']);
  const salt = Uint8Array.from(deploy.salt.match(/../g) ?? [], (h) => parseInt(h, 16));
  const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: deploy.iterations }, key, 256);
  const hex = [...new Uint8Array(bits)].map((b) => b.toString(16).padStart(2, '0')).join('');
  // The lengths are fixed; compare every character so the time does not tell a prefix.
  let diff = hex.length ^ deploy.hash.length;
  for (let i = 0; i < hex.length; ++i) diff |= hex.charCodeAt(i) ^ (deploy.hash.charCodeAt(i) || 0);
  return diff === 0;
}

export const RINGTONE_FAILURES = {
  NotMusic: 'desktop_ringtone_not_music',
  TooBig: 'desktop_ringtone_too_big',
  TooShort: 'desktop_ringtone_too_short',
};
export function ringtoneFailureKey(f) {
  const kind = f && typeof f === 'object' ? f.kind : f;
  return Object.hasOwn(RINGTONE_FAILURES, kind) ? RINGTONE_FAILURES[kind] : 'desktop_ringtone_cannot_play';
}
