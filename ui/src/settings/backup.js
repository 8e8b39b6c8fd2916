// The Backup panel's rules: the code's characters, a typed code's reduction, failure texts.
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
