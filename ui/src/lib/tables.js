// Every table present in ui/strings, keyed by its language code.
const files = import.meta.glob('../../strings/*.json', { eager: true, import: 'default' });

export const TABLES = Object.fromEntries(
  Object.entries(files).map(([path, table]) => [path.match(/([a-z]+)\.json$/)[1], table]),
);
