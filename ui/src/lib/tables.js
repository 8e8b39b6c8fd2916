// The text tables, keyed by language code. English, which every language falls back on, is in
// the first script; each other table is a script of its own, fetched by loadTable before the
// page's first screen, so a page carries the one or two it reads and not all eleven. Each
// stays its JSON text until first asked for: parsing text is far quicker than running an
// object literal.
import english from '../../strings/en.json?raw';

const others = import.meta.glob(['../../strings/*.json', '!../../strings/en.json'], {
  query: '?raw',
  import: 'default',
});

export const TABLES = {};

function keep(code, text) {
  let table;
  Object.defineProperty(TABLES, code, {
    enumerable: true,
    get: () => (table ??= JSON.parse(text)),
  });
}
keep('en', english);

const loading = {};
// Makes TABLES[code] present; a code without a table (or one whose script did not arrive)
// leaves it absent, and lookups then fall back on English.
export function loadTable(code) {
  const load = others[`../../strings/${code}.json`];
  if (Object.hasOwn(TABLES, code) || !load) return Promise.resolve();
  return (loading[code] ??= load().then(
    (text) => Object.hasOwn(TABLES, code) || keep(code, text),
    () => delete loading[code],
  ));
}
