import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { ENGLISH_ONLY, baseOf, checkTable, readTable } from './table_check.js';
import { CODES } from '../../src/lib/languages.js';

const dir = fileURLToPath(new URL('../../strings/', import.meta.url));
const present = readdirSync(dir).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));

function load(code) {
  const problems = [];
  const table = readTable(readFileSync(`${dir}${code}.json`), problems);
  return { table, problems };
}

const english = load('en').table;

describe('committed tables', () => {
  it('are the eleven languages', () => {
    expect([...present].sort()).toEqual([...CODES].sort());
  });

  it('English holds every key and only the paused transfer has a percent sign', () => {
    expect(Object.keys(english)).toHaveLength(609);
    expect(ENGLISH_ONLY.every((k) => Object.hasOwn(english, k))).toBe(true);
    expect(Object.keys(english).filter((k) => english[k].includes('%%'))).toEqual(['thread_transfer_paused']);
  });

  it.each(present)('%s passes the table check', (code) => {
    const { table, problems } = load(code);
    expect(problems).toEqual([]);
    expect(checkTable(code, table, english)).toEqual([]);
    if (code !== 'en') expect(Object.keys(table).filter((k) => !baseOf(k))).toHaveLength(578);
  });
});

describe('table check on faulty tables', () => {
  const en = {
    app_name: 'Quindrel',
    backup_exported: 'Exported %1$d messages, %2$d calls and %3$d contacts',
    count_calls: '%1$d calls',
    count_calls_one: '%1$d call',
    desktop_tray_unread: 'Unread: %1$s',
    thread_transfer_paused: 'paused at %1$d%% · resumes automatically',
    version_label: 'Version %1$s of Quindrel',
  };
  const good = {
    app_name: 'Quindrel',
    backup_exported: '%3$d contactos, %2$d llamadas y %1$d mensajes exportados',
    count_calls: '%1$d llamadas',
    count_calls_many: '%1$d de llamadas',
    thread_transfer_paused: 'en pausa al %1$d%% · se reanuda solo',
    version_label: 'Versión %1$s de Quindrel',
  };
  const rulesOf = (table) => checkTable('es', table, en).map((p) => `${p.rule}:${p.key}`);

  it('accepts reordered placeholders, English-only keys and plural forms left out, and forms English has not', () => {
    expect(rulesOf(good)).toEqual([]);
  });

  it.each([
    ['a dropped placeholder', { backup_exported: '%1$d mensajes y %2$d llamadas' }, 'placeholders:backup_exported'],
    ['an extra key', { call_hd: 'HD' }, 'extra-key:call_hd'],
    ['a plural form of a count English lacks', { count_cats_few: '%1$d gatos' }, 'extra-key:count_cats_few'],
    ['a plural form without its count', { count_calls_many: 'muchas llamadas' }, 'placeholders:count_calls_many'],
    ['an English-only key', { desktop_tray_unread: 'Sin leer: %1$s' }, 'extra-key:desktop_tray_unread'],
    ['an empty text', { version_label: '  ' }, 'empty:version_label'],
    ['a percent outside the paused transfer', { version_label: 'Versión %1$s de Quindrel, 100%' }, 'percent:version_label'],
    ['an unnumbered placeholder', { version_label: 'Versión %s de Quindrel' }, 'placeholders:version_label'],
    ['a single percent for a doubled one', { thread_transfer_paused: 'en pausa al %1$d% · sigue' }, 'percent:thread_transfer_paused'],
    ['a lost product name', { version_label: 'Versión %1$s' }, 'product-name:version_label'],
    ['a control character', { version_label: 'Versión\t%1$s de Quindrel' }, 'control:version_label'],
    ['an untranslated copy', { backup_exported: en.backup_exported }, 'untranslated:backup_exported'],
  ])('rejects %s', (_name, change, problem) => {
    expect(rulesOf({ ...good, ...change })).toContain(problem);
  });

  it('rejects bytes that are not UTF-8, keys out of byte order and nested values', () => {
    const rules = (bytes) => {
      const problems = [];
      readTable(bytes, problems);
      return problems.map((p) => p.rule);
    };
    expect(rules(Uint8Array.from([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xc3, 0x28, 0x22, 0x7d]))).toEqual(['utf8']);
    // Letter-by-letter lists put "quindrel" first by its sense; byte order puts "leaf" first.
    expect(rules(Buffer.from('{"settings_skin_quindrel":"a","settings_skin_leaf":"b"}'))).toEqual(['order']);
    expect(rules(Buffer.from('{"a":{"b":"c"}}'))).toEqual(['not-text']);
    expect(rules(Buffer.from('["a"]'))).toEqual(['json']);
  });
});
