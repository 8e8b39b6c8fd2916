// The program's window as a user meets it, through WebKitWebDriver: elements are found by the
// page's CSS (a selector, or a chain of [selector, text it contains] parts), read through
// the page, and clicked and typed into through WebKit's automation as input events.
import { WAIT } from '../page/host.mjs';
import { pause } from './pause.mjs';

// Runs in the page: the elements a chain names, visible ones first.
const FIND = `(chain) => {
  let found = [document];
  for (const [css, text] of chain)
    found = found.flatMap((root) => [...root.querySelectorAll(css)])
      .filter((e) => text == null || (e.textContent || '').includes(text));
  const shown = (e) => e.getClientRects().length > 0;
  return [...found.filter(shown), ...found.filter((e) => !shown(e))];
}`;
const chainOf = (sel) => (typeof sel === 'string' ? [[sel]] : sel);

// Keys as WebDriver names them.
export const KEYS = { Enter: '\uE007', Escape: '\uE00C' };

export function windowPage(driver, name) {
  const run = (body, ...args) => driver.run(body, ...args);
  const until = async (what, fn, timeout = WAIT) => {
    let last;
    for (const end = Date.now() + timeout; ; await pause(100)) {
      try {
        const v = await fn();
        if (v) return v;
      } catch (e) {
        last = e;
      }
      if (Date.now() > end) throw new Error(`${name}: timed out waiting for ${what}${last ? ` (${last.message})` : ''}`);
    }
  };
  const first = (sel, { enabled = false } = {}) => run(`
    const e = (${FIND})(args[0])[0];
    return e && (!args[1] || !e.disabled) ? e : null;`, chainOf(sel), enabled);
  const describe = (sel) => JSON.stringify(chainOf(sel));
  const page = {
    driver,
    run,
    until,
    find: (sel, timeout) => until(describe(sel), () => first(sel), timeout),
    // A click as the user's: the element must be shown, enabled and on top where it is hit.
    async click(sel, { timeout } = {}) {
      await until('a click on ' + describe(sel), async () => {
        const e = await first(sel, { enabled: true });
        if (!e) return false;
        await driver.click(e);
        return true;
      }, timeout);
    },
    async hover(sel) {
      await driver.hover(await page.find(sel));
    },
    // Typed into, as a user types: the field is clicked, emptied and typed into.
    async fill(sel, text) {
      await until('typing into ' + describe(sel), async () => {
        const e = await first(sel, { enabled: true });
        if (!e) return false;
        await driver.click(e);
        await driver.clear(e);
        if (text) await driver.type(e, text);
        return true;
      });
    },
    async press(sel, key) {
      const e = await page.find(sel);
      await driver.type(e, KEYS[key] ?? key);
    },
    // A file picked on the page's file input: WebKit's automation answers the chooser the input opens.
    async pick(sel, path) {
      const e = await until(describe(sel), () => first(sel));
      await driver.type(e, path);
    },
    count: (sel) => run(`return (${FIND})(args[0]).length;`, chainOf(sel)),
    text: async (sel) => (await until(describe(sel), () => run(`
      const e = (${FIND})(args[0])[0];
      return e ? { t: e.textContent } : null;`, chainOf(sel)))).t,
    attr: (sel, attr) => run(`
      const e = (${FIND})(args[0])[0];
      return e ? e.getAttribute(args[1]) : null;`, chainOf(sel), attr),
    gone: (sel, timeout) => until(describe(sel) + ' to go', async () => (await page.count(sel)) === 0, timeout),
  };
  return page;
}
