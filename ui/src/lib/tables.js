// Every table present in ui/strings, keyed by its language code. Each stays its JSON text
// until first asked for: a page reads one or two of them, and parsing text is far quicker
// than running eleven object literals at start.
const files = import.meta.glob('../../strings/*.json', { eager: true, query: '?raw', import: 'default' });

export const TABLES = {};
for (const [path, text] of Object.entries(files)) {
  let table;
  Object.defineProperty(TABLES, path.match(/([a-z]+)\.json$/)[1], {
    enumerable: true,
    get: () => (table ??= JSON.parse(text)),
  });
}
