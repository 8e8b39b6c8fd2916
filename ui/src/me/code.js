// The transfer code as typed: upper case, and only the 30 code characters kept, so blanks,
// dashes and the look-alikes 0, 1, I, L, O and U vanish.
const KEPT = /[ABCDEFGHJKMNPQRSTVWXYZ2-9]/;
export const CODE_LENGTH = 20;

export function cleanCode(typed) {
  return [...String(typed ?? '').toUpperCase()].filter((c) => KEPT.test(c)).join('');
}

// The saved file's name: what follows the last "/" or "\".
export function fileNameOf(path) {
  const p = String(path ?? '');
  return p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
}

// The largest identity file the page reads: the program takes no larger body for an import.
export const IDENTITY_FILE_LIMIT = 1024 * 1024;
