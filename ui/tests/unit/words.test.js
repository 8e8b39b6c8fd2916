import { describe, expect, it } from 'vitest';
import { applyDocumentLanguage, chooseLanguage, lookup, makeLookup } from '../../src/lib/words.js';
import { fill } from '../../src/lib/fill.js';
import { TABLES } from '../../src/lib/tables.js';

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

describe('lookup', () => {
  it('falls back to English, then to the key', () => {
    const ru = makeLookup('ru', { en: { a: 'A', only_en: 'English' }, ru: { a: 'А' } });
    expect(ru('a')).toBe('А');
    expect(ru('only_en')).toBe('English');
    expect(ru('no_such_key')).toBe('no_such_key');
    expect(makeLookup('ru')('desktop_keyring_title')).toBe(TABLES.en.desktop_keyring_title);
  });

  it('fills the committed English texts', () => {
    expect(lookup('backup_exported', 12, 3, 4)).toBe('Exported 12 messages, 3 calls and 4 contacts');
    expect(lookup('backup_exported', 12, 3)).toBe('Exported 12 messages, 3 calls and %3$d contacts');
    expect(lookup('thread_transfer_paused', 40)).toBe('paused at 40% · resumes automatically');
    expect([lookup('home_tagline'), lookup('tablet_pick_title'), lookup('tablet_pick_body')]).toEqual([
      'private calls, anywhere', 'Choose a conversation',
      'Pick someone from the list, and your messages and calls with them open here.']);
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
