// A user's first day with the real program under the page: installations of their own (home,
// session bus with keyring, sound server, engine host) talking through the rendezvous test
// server. The cases of a describe run in order, each going on from where the one before left.
// Usage: node --test first_day.test.mjs (QUINDREL_PAGE_HOST, QUINDREL_RENDEZVOUS).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startInstallation, startRendezvous } from './host.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;

let server, browser;
before(async () => {
  server = await startRendezvous();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const install = () => startInstallation({ server, browser });

// The Me screen's own code, from the Main shell.
async function ownCode(page) {
  await page.click('.top .me, header .me, button.me');
  const code = (await page.locator('[data-testid=own-code]').textContent()).trim();
  await page.click('[data-screen=me] header button');
  return code;
}

describe('the host in real-engine mode', () => {
  it('binds every command to the program\'s handler; a first start makes the identity shown as the own code', async () => {
    const a = await install();
    try {
      const bound = await a.host.control('bound');
      assert.deepEqual(bound, { commands: 83, unbound: [] });
      const { page, close } = await a.host.open();
      const code = await ownCode(page);
      assert.match(code, /^([0-9A-Z]{4}-){12}[0-9A-Z]{4}$/);
      // The identity stays: the same code after the program starts again.
      await close();
      await a.restart();
      const again = await a.host.open();
      assert.equal(await ownCode(again.page), code);
      if (SHOTS) await again.page.screenshot({ path: SHOTS + '/first-day-shell.png' });
      await again.close();
    } finally {
      await a.stop();
    }
  });
});
