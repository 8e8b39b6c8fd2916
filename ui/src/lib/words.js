import { isCode, isRightToLeft } from './languages.js';
import { fill } from './fill.js';
import { TABLES, loadTable } from './tables.js';

function storedLanguage(storage) {
  try {
    return storage?.getItem('language') ?? null;
  } catch {
    return null; // a storage that cannot be read counts as empty
  }
}

// The stored choice when it is one of the codes exactly, else the first preferred system
// language that is one once lower-cased and cut at its first "-", else English.
export function chooseLanguage(storage, nav) {
  const stored = storedLanguage(storage);
  if (isCode(stored)) return stored;
  const preferred = nav?.languages?.length ? nav.languages : nav?.language ? [nav.language] : [];
  for (const tag of preferred) {
    const code = String(tag).toLowerCase().split('-')[0];
    if (isCode(code)) return code;
  }
  return 'en';
}

export function makeLookup(code, tables = TABLES) {
  const chosen = tables[code] ?? {};
  const english = tables.en ?? {};
  return (key, ...args) => {
    const text = Object.hasOwn(chosen, key) ? chosen[key] : Object.hasOwn(english, key) ? english[key] : key;
    return fill(text, args);
  };
}

// A count in the form the language's plural rules choose for it: "<key>_<form>" ("count_calls_one")
// where the table has that form, else "<key>", the text for any count. A key the language
// lacks is English's, in English's forms.
export function makeCount(code, tables = TABLES) {
  const chosen = tables[code] ?? {};
  const english = tables.en ?? {};
  const rules = new Intl.PluralRules(code);
  const englishRules = new Intl.PluralRules('en');
  return (key, n) => {
    const [table, form] = Object.hasOwn(chosen, key) ? [chosen, rules.select(n)] : [english, englishRules.select(n)];
    const text = Object.hasOwn(table, `${key}_${form}`) ? table[`${key}_${form}`] : Object.hasOwn(table, key) ? table[key] : key;
    return fill(text, [n]);
  };
}

export function applyDocumentLanguage(root, code) {
  root.lang = code;
  root.dir = isRightToLeft(code) ? 'rtl' : 'ltr';
}

// Chosen once when the page loads; changing it means reloading the page.
export const pageLanguage = chooseLanguage(globalThis.localStorage, globalThis.navigator);
let lookupIn = makeLookup(pageLanguage);
let countIn = makeCount(pageLanguage);
export const lookup = (key, ...args) => lookupIn(key, ...args);
export const count = (key, n) => countIn(key, n);

// The page language's table is a script of its own: the page fetches it before its first
// screen (main.js). Until it is there every text is English's.
export async function loadPageTable() {
  await loadTable(pageLanguage);
  lookupIn = makeLookup(pageLanguage);
  countIn = makeCount(pageLanguage);
}
