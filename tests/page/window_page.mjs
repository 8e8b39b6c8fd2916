// The page in the program's own window (page host --program-window) behind the few calls of
// playwright's Page that the pair steps use, driven through the host's /__control/eval.
// Selectors are the page's CSS, plus playwright's :has-text("…") at the end of a part.
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs in the page: the elements a chain of [selector, hasText] parts names.
const FIND = `(chain) => {
  let found = [document];
  for (const [sel, hasText] of chain) {
    const m = /^(.*):has-text\\("(.*)"\\)$/.exec(sel);
    const css = m ? m[1] : sel, text = m ? m[2] : hasText;
    found = found.flatMap((root) => [...root.querySelectorAll(css)])
      .filter((e) => text == null || (e.textContent || '').includes(text));
  }
  return found;
}`;

export function windowPage(host) {
  const run = (body) => host.evaluate(body);
  const until = async (what, body, timeout = 30000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const v = await run(body).catch(() => null);
      if (v) return v;
      if (Date.now() > end) throw new Error('window page: timed out waiting for ' + what);
      await pause(100);
    }
  };
  const act = (chain, action, timeout) => until(JSON.stringify(chain), `
    const e = (${FIND})(${JSON.stringify(chain)})[0];
    if (!e || e.disabled) return false;
    ${action}
    return true;`, timeout);
  const locator = (chain) => ({
    locator: (sel, { hasText } = {}) => locator([...chain, [sel, hasText]]),
    waitFor: ({ timeout } = {}) => act(chain, '', timeout),
    click: ({ timeout } = {}) => act(chain, 'e.click();', timeout),
    textContent: () => until(JSON.stringify(chain), `
      const e = (${FIND})(${JSON.stringify(chain)})[0];
      return e ? {text: e.textContent} : false;`).then((v) => v.text),
  });
  return {
    locator: (sel, { hasText } = {}) => locator([[sel, hasText]]),
    click: (sel, { timeout } = {}) => act([[sel]], 'e.click();', timeout),
    // As typed: the value, then the input event the page's bindings listen to.
    fill: (sel, value) => act([[sel]], `e.focus(); e.value = ${JSON.stringify(value)};
      e.dispatchEvent(new Event('input', {bubbles: true}));`),
    waitForSelector: (sel, { timeout } = {}) => act([[sel]], '', timeout),
    waitForFunction: (fn, arg, { timeout } = {}) =>
      until(String(fn), `return await (${fn})(${JSON.stringify(arg ?? null)});`, timeout),
    evaluate: (fn, arg) => run(`return await (${fn})(${JSON.stringify(arg ?? null)});`),
    on() {},
    screenshot: async () => {},
  };
}
