import { beforeAll, describe, expect, it } from 'vitest';
import { applyDocumentLanguage, chooseLanguage, lookup, makeCount, makeLookup } from '../../src/lib/words.js';
import { fill } from '../../src/lib/fill.js';
import { TABLES, loadTable } from '../../src/lib/tables.js';
import { CODES } from '../../src/lib/languages.js';

const storage = (value) => ({ getItem: (k) => (k === 'language' ? value : null) });

describe('page language', () => {
  it.each([
    ['system list de-DE, fr-CA', null, { languages: ['de-DE', 'fr-CA'] }, 'fr'],
    ['system list de alone', null, { languages: ['de'] }, 'en'],
    ['an empty system list', null, { languages: [] }, 'en'],
    ['no navigator at all', null, undefined, 'en'],
    ['zh-Hans-CN', null, { languages: ['zh-Hans-CN'] }, 'zh'],
    ['PT-br upper-cased', null, { languages: ['PT-br'] }, 'pt'],
    ['the single language without a list', null, { language: 'ur-PK' }, 'ur'],
    ['a stored code', 'hy', { languages: ['fr'] }, 'hy'],
    ['stored "EN" is not a code', 'EN', { languages: ['ru-RU'] }, 'ru'],
    ['stored "xx" is not a code', 'xx', { languages: ['es'] }, 'es'],
  ])('%s', (_name, stored, nav, code) => {
    expect(chooseLanguage(storage(stored), nav)).toBe(code);
  });

  it('a storage that throws counts as empty', () => {
    const broken = { getItem: () => { throw new Error('denied'); } };
    expect(chooseLanguage(broken, { languages: ['ar'] })).toBe('ar');
  });

  it.each([['ar', 'rtl'], ['ur', 'rtl'], ['en', 'ltr'], ['hy', 'ltr']])('%s is written %s', (code, dir) => {
    const root = {};
    applyDocumentLanguage(root, code);
    expect(root).toEqual({ lang: code, dir });
  });
});

// English is in the first script; every other table is fetched when asked for.
describe('tables', () => {
  it('holds English at once, another language once loaded, and never an unknown code', async () => {
    expect(TABLES.en.app_name).toBe('Quindrel');
    expect(Object.hasOwn(TABLES, 'fr')).toBe(false);
    await loadTable('fr');
    expect(TABLES.fr.home_tab_people).toBeTypeOf('string');
    expect(TABLES.fr.home_tab_people).not.toBe(TABLES.en.home_tab_people);
    await loadTable('xx');
    expect(Object.hasOwn(TABLES, 'xx')).toBe(false);
  });
});

describe('lookup', () => {
  beforeAll(() => Promise.all(CODES.map(loadTable)));

  it('falls back to English, then to the key', () => {
    const ru = makeLookup('ru', { en: { a: 'A', only_en: 'English' }, ru: { a: 'А' } });
    expect(ru('a')).toBe('А');
    expect(ru('only_en')).toBe('English');
    expect(ru('no_such_key')).toBe('no_such_key');
    expect(makeLookup('ru')('desktop_keyring_title')).toBe(TABLES.en.desktop_keyring_title);
  });

  it('fills the committed English texts', () => {
    expect(lookup('backup_exported', '12 messages', '1 call', '0 contacts')).toBe('Exported 12 messages, 1 call and 0 contacts');
    expect(lookup('backup_exported', 'a', 'b')).toBe('Exported a, b and %3$s');
    expect(lookup('thread_transfer_paused', 40)).toBe('paused at 40% · resumes automatically');
    expect([lookup('home_tagline'), lookup('tablet_pick_title'), lookup('tablet_pick_body')]).toEqual([
      'private calls, anywhere', 'Choose a conversation',
      'Pick someone from the list, and your messages and calls with them open here.']);
  });

  // Each language's plural rules choose the form; a form the table lacks is the key's own text.
  it.each([
    ['en', 'count_calls', [[0, '0 calls'], [1, '1 call'], [2, '2 calls']]],
    ['fr', 'count_calls', [[0, '0 appel'], [1, '1 appel'], [2, '2 appels']]],
    ['ru', 'count_messages', [[1, '1 сообщение'], [3, '3 сообщения'], [5, '5 сообщений'], [11, '11 сообщений'], [21, '21 сообщение'], [1.5, '1.5 сообщения']]],
    ['ar', 'count_calls', [[1, '1 مكالمة'], [2, '2 مكالمتان'], [3, '3 مكالمات'], [11, '11 مكالمة'], [100, '100 مكالمة']]],
    ['ur', 'count_contacts', [[1, '1 رابطہ'], [4, '4 روابط']]],
    ['zh', 'count_contacts', [[1, '1 位联系人'], [4, '4 位联系人']]],
  ])('counts in %s', (code, key, cases) => {
    const count = makeCount(code);
    expect(cases.map(([n]) => count(key, n))).toEqual(cases.map(([, text]) => text));
  });

  it('counts a key the language lacks in English and its forms', () => {
    const count = makeCount('ru', { en: { count_x: '%1$d xs', count_x_one: '%1$d x' }, ru: {} });
    expect([count('count_x', 1), count('count_x', 3), count('no_such_key', 2)]).toEqual(['1 x', '3 xs', 'no_such_key']);
  });

  it.each([
    ['%% then %1$s', ['x'], '% then x'],
    ['%2$s before %1$s', ['a', 'b'], 'b before a'],
    ['%s and %s, then %1$s', ['a', 'b'], 'a and b, then a'],
    ['%1$d%%', [1234.5], '1234.5%'],
    ['%1$d and %2$d', [7], '7 and %2$d'],
    ['%s %s', ['only'], 'only %s'],
    ['50% off, %x and a trailing %', ['unused'], '50% off, %x and a trailing %'],
    ['%1$s', ['%2$s'], '%2$s'], // an argument is never scanned again
    ['%0$s', ['a'], '%0$s'],
  ])('fill(%j)', (text, args, result) => {
    expect(fill(text, args)).toBe(result);
  });
});
