// What the People screen derives from what the user typed, pasted or dropped.
import { count as pageCount, lookup as pageLookup } from '../lib/words.js';

export const CODE_LENGTH = 52;

// The hint under the code field: none for a blank text, a link, or a whole code.
export function codeHint(text, lookup = pageLookup, count = pageCount) {
  if (text.trim() === '' || text.includes(':') || text.includes('/')) return null;
  const n = [...text].filter((c) => /[\p{L}\p{N}]/u.test(c)).length;
  if (n < CODE_LENGTH) return { alert: false, text: lookup('dialog_code_progress', n, CODE_LENGTH) };
  if (n > CODE_LENGTH) return { alert: true, text: lookup('dialog_code_too_long', count('count_characters', n), CODE_LENGTH) };
  return null;
}

// The first picture among pasted or dropped files; later ones are not looked at.
export function firstPicture(files) {
  for (const f of files ?? []) if (typeof f?.type === 'string' && f.type.startsWith('image/')) return f;
  return null;
}

// The menu's error line: a failure's detail, a bare text as it stands, else the people text.
export function menuErrorText(failure, peopleText) {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure === 'object' && typeof failure.detail === 'string' && failure.detail !== '')
    return failure.detail;
  return peopleText(failure);
}
