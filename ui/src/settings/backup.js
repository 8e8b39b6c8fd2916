// The Backup panel's rules: the code's characters, a typed code's reduction, failure texts,
// reading the chosen file.
export const CODE_SYMBOLS = 'ABCDEFGHJKMNPQRSTVWXYZ23456789';
export const CODE_LENGTH = 20;

// Upper-cased, every character that is not a code symbol dropped.
export function reduceCode(typed) {
  return [...String(typed ?? '').toUpperCase()].filter((c) => CODE_SYMBOLS.includes(c)).join('');
}

export function codeComplete(typed) {
  return reduceCode(typed).length === CODE_LENGTH;
}

// The file's name: the part of the path after its last "/" or "\".
export function fileName(path) {
  const p = String(path ?? '');
  return p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
}

const KEYS = { NotABackup: 'backup_not_a_backup', TooNew: 'backup_too_new', WrongCode: 'backup_wrong_code',
  Damaged: 'backup_damaged' };

export function backupFailureText(f, lookup, textOf) {
  const kind = f && typeof f === 'object' ? f.kind : null;
  if (Object.hasOwn(KEYS, kind)) return lookup(KEYS[kind]);
  if ((kind === 'NotSaved' || kind === 'Unavailable') && typeof f.detail === 'string') return f.detail;
  return textOf(f);
}

// The largest body the program takes for an import (and for telling a file's kind).
export const IMPORT_LIMIT = 1024 * 1024 * 1024;

// The chosen file's bytes; null when it is larger than the program takes or cannot be read,
// so nothing larger is read into the page.
export async function readBackup(file, limit = IMPORT_LIMIT) {
  if (!(file.size <= limit)) return null;
  try {
    return new Uint8Array(await file.arrayBuffer());
  } catch {
    return null;
  }
}
