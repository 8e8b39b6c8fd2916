// The settings store's merging and its refused change, the secret copy, the theme's
// fallbacks, the layout rules and the later screens, with the program's side replaced.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const answers = new Map();
vi.mock('../../src/lib/bridge.js', () => ({
  invoke: vi.fn(async (name, args) => {
    const a = answers.get(name);
    if (!a) return null;
    if ('err' in a) throw a.err;
    return typeof a.ok === 'function' ? a.ok(args) : a.ok;
  }),
  subscribe: vi.fn(() => () => {}),
  failureText: (f) => (typeof f === 'string' ? f : (f?.detail ?? f?.kind)),
}));

const style = new Map();
globalThis.document = {
  documentElement: { style: { setProperty: (k, v) => style.set(k, v), colorScheme: '' }, dataset: {} },
};
globalThis.window = { matchMedia: () => ({ matches: false, addEventListener() {} }) };

const { settings, startSettings, changeSettings, merged, DEFAULT_PROXY } = await import('../../src/lib/settings.svelte.js');
const { copySecret } = await import('../../src/lib/secret.js');
const { isWide, listWidth, badgeText } = await import('../../src/frame/layout.js');
const { later, warm } = await import('../../src/lib/later.js');

beforeEach(() => answers.clear());

describe('settings store', () => {
  it.each([
    ['no proxy', { skin: 'sky' }],
    ['a proxy with only its kind', { proxy: { kind: 'socks5' } }],
  ])('keeps the default proxy members with %s', (_, received) => {
    const m = merged(received);
    expect(m.proxy).toEqual({ ...DEFAULT_PROXY, ...(received.proxy || {}) });
    expect(m.unreadBadge).toBe(true);
  });

  it('shows a change at once, then takes it back with its text when refused', async () => {
    answers.set('settings_get', { ok: { skin: 'leaf' } });
    startSettings();
    await settings.ready;
    expect(settings.current.skin).toBe('leaf');
    let release;
    answers.set('settings_set', { ok: () => new Promise((_, reject) => (release = reject)) });
    const change = changeSettings({ skin: 'sky' });
    expect(settings.current.skin).toBe('sky');
    expect(style.get('--brand')).toBe('#2AABEE');
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    release({ kind: 'Store', detail: 'disk full' });
    await change;
    expect(settings.current.skin).toBe('leaf');
    expect(settings.failure).toBe('disk full');
    expect(style.get('--brand')).toBe('#008069');
  });
});

describe('secret copy', () => {
  it('never copies the code itself when the program cannot', async () => {
    const writeText = vi.fn();
    globalThis.navigator = { clipboard: { writeText } };
    answers.set('copy_secret', { err: 'no clipboard' });
    expect(await copySecret('ABCD-EFGH')).toBe(false);
    expect(writeText).not.toHaveBeenCalled();
    answers.set('copy_secret', { ok: null });
    expect(await copySecret('ABCD-EFGH')).toBe(true);
  });
});

describe('layout', () => {
  it.each([
    [839, false, null], [840, true, 320], [1000, true, 360], [2000, true, 420],
  ])('%i px', (w, wide, list) => {
    expect(isWide(w)).toBe(wide);
    if (list) expect(listWidth(w)).toBe(list);
  });
  it.each([[0, true, null], [9, true, '9'], [10, true, '9+'], [10, false, null]])(
    '%i unread, badge %s', (n, on, text) => expect(badgeText(n, on)).toBe(text));
});

// A screen of the later script is fetched once however often it is asked for; a fetch that
// failed is made again the next time.
describe('later screens', () => {
  it('fetches once, and again after a failure', async () => {
    const component = () => {};
    const importer = vi.fn()
      .mockRejectedValueOnce(new Error('not there'))
      .mockResolvedValue({ default: component });
    const screen = later(importer);
    await expect(screen.load()).rejects.toThrow('not there');
    expect(screen.ready).toBe(null);
    const [a, b] = await Promise.all([screen.load(), screen.load()]);
    expect([a, b, screen.ready]).toEqual([component, component, component]);
    await warm([screen]);
    expect(importer).toHaveBeenCalledTimes(2);
  });
});
