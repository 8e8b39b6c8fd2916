import { describe, expect, it } from 'vitest';
import { webcrypto, pbkdf2Sync } from 'node:crypto';
import { documentBlocks, documentTitle, passwordMatches, deviceOptions } from '../../src/settings/screen.js';

describe('legal documents', () => {
  const text = '# Privacy **policy**\n\nIntro `one`\nsame paragraph\n\n\n\n## What **we** keep\n\n   \n\n###### Small\n\n#Not a heading\n\n####### seven';
  it('takes the title from the first "# " line and splits at blank lines', () => {
    expect(documentTitle(text)).toBe('Privacy policy');
    expect(documentBlocks(text)).toEqual([
      { heading: true, text: 'Privacy policy' },
      { heading: false, text: 'Intro one\nsame paragraph' },
      { heading: true, text: 'What we keep' },
      { heading: true, text: 'Small' },
      { heading: false, text: '#Not a heading' },
      { heading: false, text: '####### seven' },
    ]);
  });
});

describe('debug password', () => {
  const salt = '00112233445566778899aabbccddeeff';
  const deploy = { iterations: 1000, salt,
    hash: pbkdf2Sync('abcdefghijk', Buffer.from(salt, 'hex'), 1000, 32, 'sha256').toString('hex') };
  it.each([
    ['abcdefghijk', deploy, true],
    ['abcdefghij', deploy, false],
    ['abcdefghijk ', deploy, false],
    ['', deploy, false],
    ['abcdefghijk', null, false],
    ['abcdefghijk', { ...deploy, hash: '' }, false],
  ])('%j opens: %s', async (typed, d, expected) => {
    expect(await passwordMatches(typed, d, webcrypto.subtle)).toBe(expected);
  });
});

describe('device lists', () => {
  it.each([
    [['A', 'B'], null, ['', 'A', 'B']],
    [['A', 'B'], 'B', ['', 'A', 'B']],
    [['A'], 'Gone', ['', 'A', 'Gone']],
    [null, 'Gone', ['', 'Gone']],
  ])('%j with %j', (names, stored, expected) => expect(deviceOptions(names, stored)).toEqual(expected));
});

import { reduceCode, codeComplete, fileName, backupFailureText } from '../../src/settings/backup.js';

describe('backup codes and texts', () => {
  it.each([
    ['abcd-efgh-jkmn-pqrs-tv23', 'ABCDEFGHJKMNPQRSTV23', true],
    [' ab cd\tef ', 'ABCDEF', false],
    ['ILOU01', '', false],
    ['abcd-efgh-jkmn-pqrs-tv2', 'ABCDEFGHJKMNPQRSTV2', false],
    ['ábcd', 'BCD', false],
  ])('%j reduces to %j', (typed, reduced, complete) => {
    expect(reduceCode(typed)).toBe(reduced);
    expect(codeComplete(typed)).toBe(complete);
  });
  it.each([['/a/b/c.backup', 'c.backup'], ['C:\\x\\y.backup', 'y.backup'], ['plain', 'plain']])('%j names %j', (p, n) =>
    expect(fileName(p)).toBe(n));
  it.each([
    [{ kind: 'TooNew' }, 'backup_too_new'],
    [{ kind: 'NotSaved', detail: 'disk full' }, 'disk full'],
    [{ kind: 'Other', detail: 'd' }, 'text'],
  ])('%j reads %j', (f, t) => expect(backupFailureText(f, (k) => k, () => 'text')).toBe(t));
});
