// A video call between two installations of the real program under their pages, each with
// the developer build's test-pattern camera: the call goes direct (a relayed call carries no
// video), so the test network gets a host address with a default route first (a veth pair in
// the test's namespace; nothing leaves it). Both cameras on, each page draws the other's
// picture.
// Usage: node --test video_e2e.test.mjs (QUINDREL_PAGE_HOST, QUINDREL_RENDEZVOUS).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startInstallation } from './host.mjs';
import { addByCode, callAndAnswer, hostAddress, ownCode, startCallNetwork } from './pair.mjs';

const SHOTS = process.env.QUINDREL_PAGE_SHOTS;

let network, browser;
before(async () => {
  hostAddress();
  network = await startCallNetwork({ camera: true });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await network?.stop();
});

const install = () => startInstallation({ server: network, browser, env: network.env });

describe('video between two installations', () => {
  it('a direct call with both cameras on draws each side\'s picture on the other', async () => {
    const a = await install(), b = await install();
    try {
      const A = await a.host.open(), B = await b.host.open();
      const codeB = await ownCode(B.page);
      await addByCode(A.page, codeB, 'Bea', a.host);
      await callAndAnswer(A.page, B.page, 'Bea');
      // A busy two-core machine takes a while to bring the call's video up.
      await A.page.click('[data-testid=video-button]:enabled');
      await B.page.click('[data-testid=video-ask] .btn-primary');
      const drawn = (p) => p.evaluate(() => Number(document.querySelector('[data-testid=theirs]')?.dataset.sequence ?? -1));
      for (const p of [A.page, B.page]) {
        await p.waitForFunction(() => Number(document.querySelector('[data-testid=theirs]')?.dataset.sequence ?? -1) >= 0,
          null);
        const first = await drawn(p);
        // Ten frames' worth later: on two busy cores both sides encode and draw a few a second.
        const later = await p.waitForFunction((f) => Number(document.querySelector('[data-testid=theirs]')?.dataset.sequence ?? -1) > f + 10,
          first).then(() => true, () => false);
        assert.ok(later, 'the other side\'s picture keeps coming');
      }
      if (SHOTS) {
        await A.page.screenshot({ path: SHOTS + '/e2e-video-a.png' });
        await B.page.screenshot({ path: SHOTS + '/e2e-video-b.png' });
      }
      await A.page.click('button:has-text("End call")');
      await A.close();
      await B.close();
    } finally {
      await a.stop();
      await b.stop();
    }
  });
});
