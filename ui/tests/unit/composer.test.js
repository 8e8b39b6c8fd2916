import { describe, expect, it } from 'vitest';
import {
  candidates, choose, formOf, locationFailureText, nameHeader, problemText, sizeText, uploadFailureText,
  voiceFailureText, voiceName,
} from '../../src/composer/files.js';
import { codeHint, firstPicture, menuErrorText } from '../../src/people/code.js';
import { makeLookup } from '../../src/lib/words.js';

const en = makeLookup('en');
const keys = (key, ...args) => `<${key}${args.length ? ':' + args.join(',') : ''}>`;

describe('uploads', () => {
  it.each([
    [0, '0 B'], [999, '999 B'], [1000, '1 KB'], [1499, '1 KB'], [999_499, '999 KB'],
    [1_000_000, '1.0 MB'], [25_600_000, '25.6 MB'], [30_049_999, '30.0 MB'],
  ])('%d bytes read %s', (n, text) => expect(sizeText(n)).toBe(text));

  it.each([
    [{ name: 'a.JPEG', type: '' }, 'paste', 'photo'],
    [{ name: 'scan', type: 'image/bmp' }, 'drop', 'photo'],
    [{ name: 'a.gif', type: 'image/gif' }, 'drop', 'file'],
    [{ name: 'a.png.txt', type: 'text/plain' }, 'paste', 'file'],
    [{ name: 'a.txt', type: 'text/plain' }, 'picture', 'photo'],
    [{ name: 'a.webp', type: 'image/webp' }, 'file', 'file'],
    [{ name: 'photo-1.jpg', type: 'image/jpeg' }, 'camera', 'photo'],
  ])('%o from %s goes as a %s', (file, source, form) => expect(formOf(file, source)).toBe(form));

  it('names a nameless file "file" and encodes the rest as a URI component', () => {
    expect(nameHeader({ name: '' })).toBe('file');
    expect(nameHeader({ name: 'a b/ü.txt' })).toBe('a%20b%2F%C3%BC.txt');
  });

  it.each([
    [{ kind: 'TooLarge' }, 'photo', 'err_photo_too_large'], [{ kind: 'TooLarge' }, 'file', 'err_file_too_large'],
    [{ kind: 'Unreadable' }, 'file', 'err_photo_unreadable'], [{ kind: 'Empty' }, 'photo', 'err_photo_unreadable'],
    [{ kind: 'Empty' }, 'file', 'err_file_unreadable'], [{ kind: 'NotAContact' }, 'photo', 'request_body'],
    ['gone', 'photo', 'err_photo_unreadable'], [null, 'file', 'err_file_unreadable'],
  ])('%o of a %s reads %s', (f, form, key) => expect(uploadFailureText(f, form, keys)).toBe(`<${key}>`));
});

describe('texts', () => {
  it('reads problems, position failures and voice failures by their kind', () => {
    expect(problemText('NotRegistered', keys)).toBe('<err_not_registered>');
    expect(problemText('NotTheirKey', keys)).toBe('<home_error_title>');
    expect(problemText(null, keys)).toBe(null);
    expect(['Denied', 'Vague', 'Unavailable', { kind: 'Denied' }].map((f) => locationFailureText(f, keys)))
      .toEqual(['<err_location_denied>', '<err_location_vague>', '<err_location_unavailable>', '<err_location_unavailable>']);
    expect([{ kind: 'InCall' }, { kind: 'TooShort' }, { kind: 'Busy' }, 'InCall'].map((f) => voiceFailureText(f, keys)))
      .toEqual(['<voice_busy_in_call>', '<voice_hold_hint>', '<voice_failed>', '<voice_failed>']);
    expect(en('err_file_over_limit', sizeText(25_600_000))).toBe('That file is too large to send: up to 25.6 MB can go');
  });

  it('names a voice note from the local start time', () => {
    expect(voiceName(new Date(2026, 0, 2, 3, 4, 5).getTime())).toBe('voice-20260102-030405.m4a');
    expect(voiceName(new Date(2026, 11, 31, 23, 59, 59, 999).getTime())).toBe('voice-20261231-235959.m4a');
  });
});

describe('forward', () => {
  it('takes up to five, refuses a sixth with the warning, and unchoosing makes room', () => {
    let s = { chosen: [] };
    for (const k of ['a', 'b', 'c', 'd', 'e']) s = choose(s.chosen, k);
    expect(s).toEqual({ chosen: ['a', 'b', 'c', 'd', 'e'], limit: false });
    expect(choose(s.chosen, 'f')).toEqual({ chosen: s.chosen, limit: true });
    s = choose(s.chosen, 'b');
    expect(choose(s.chosen, 'f')).toEqual({ chosen: ['a', 'c', 'd', 'e', 'f'], limit: false });
  });

  it('offers contacts not blocked and not this conversation, by name or else code', () => {
    const all = [{ key: 'me', name: 'Self' }, { key: 'x', name: 'Xavier' }, { key: 'y', name: '', display: 'AB-CD' },
      { key: 'z', name: 'Zed', blocked: true }];
    expect(candidates(all, 'me', '').map((c) => c.key)).toEqual(['x', 'y']);
    expect(candidates(all, 'me', ' ab-c ').map((c) => c.key)).toEqual(['y']);
    expect(candidates(all, 'me', 'XAV').map((c) => c.key)).toEqual(['x']);
  });
});

describe('people', () => {
  const code = 'A'.repeat(52);
  it.each([
    ['', null], ['   ', null], [code, null], [code.match(/.{4}/g).join('-'), null], ['nq://' + 'a'.repeat(80), null],
    ['x/y', null], [code.slice(1), { alert: false, text: '<dialog_code_progress:51,52>' }],
    [code + 'ß', { alert: true, text: '<dialog_code_too_long:53 characters,52>' }], ['  日本 ', { alert: false, text: '<dialog_code_progress:2,52>' }],
  ])('%j hints %o', (text, hint) => expect(codeHint(text, keys)).toEqual(hint));

  it('takes the first picture only, and a failure detail before the people text', () => {
    const files = [{ type: 'text/plain' }, { type: 'image/png', n: 1 }, { type: 'image/jpeg', n: 2 }];
    expect(firstPicture(files).n).toBe(1);
    expect(firstPicture([{ type: 'text/plain' }])).toBe(null);
    const people = () => 'people';
    expect([{ kind: 'Store', detail: 'disk' }, { kind: 'KeystoreSilent' }, 'bare', { detail: '' }].map((f) => menuErrorText(f, people)))
      .toEqual(['disk', 'people', 'bare', 'people']);
  });
});
