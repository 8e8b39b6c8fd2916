// Moving to a fresh installation through the program's own windows: a backup exported on A
// and imported on C, and A's identity exported and imported on D, which B's next line then
// reaches. The app lock's sign-in is PAM through pam_wrapper, its dialog typed into.
// Usage as first_day.test.mjs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { testNetwork, until } from './desktop.mjs';
import { mine, openThread, ownCode, pair, say, theirs } from './steps.mjs';

const SHOTS = process.env.QUINDREL_PROGRAM_SHOTS;

const net = testNetwork(SHOTS);

const fresh = (name) => net.desktop({ name, pam: true });

describe('moving to a fresh installation', () => {
  let a, b, pa, pb, codeA;
  before(async () => {
    [a, b] = await net.desktops({ name: 'a', pam: true }, { name: 'b', pam: true });
    [pa, pb] = await Promise.all([a.start(), b.start()]);
    codeA = await ownCode(pa, a);
    await pair(pa, pb, await ownCode(pb, b), 'Bea', 'hello from A');
    await say(pb, 'hello back from B');
    await theirs(pa, 'hello back from B');
  });
  after(async () => {
    await Promise.all([a?.stop(), b?.stop()]);
  });

  it('a backup exported on A imports into a fresh installation, its conversation there with its lines', async () => {
    await pa.click('header button[aria-label="Settings"]');
    await pa.click('[data-testid=backup-export]');
    await a.unlock(() => pa.count('[data-testid=backup-code]'));
    const code = (await pa.text('[data-testid=backup-code]')).trim();
    await pa.click('[data-testid=backup-kept]');
    await pa.click('[data-testid=backup-save]');
    const path = await until(() => pa.attr('[data-testid=backup-saved]', 'title'), 'the saved backup');
    assert.ok(existsSync(path), path);
    a.shot('backup', 'exported');
    await pa.click('[role=dialog] .btn-primary');
    assert.match(await pa.text('[data-testid=backup-message]'), /^Exported \d+ messages/);

    const c = await fresh('c');
    try {
      const pc = await c.start();
      await pc.click('header button[aria-label="Settings"]');
      await pc.pick('[data-testid=backup-file]', path);
      await pc.fill('[data-testid=backup-typed]', code.toLowerCase());
      await pc.click('[data-testid=backup-import-go]');
      await c.unlock(() => pc.count('[data-testid=backup-message]'));
      const said = await pc.text('[data-testid=backup-message]');
      assert.match(said, /^Imported \d+ messages/);
      // The chat list beside shows what was restored at once, with no restart.
      await pc.find([['li.row', 'Bea']]);
      c.shot('backup', 'imported');
      await pc.click([['li.row', 'Bea'], ['button.open']]);
      await mine(pc, 'hello from A');
      await theirs(pc, 'hello back from B');
      c.shot('backup', 'restored-thread');
    } finally {
      await c.stop();
    }
  });

  it("A's identity exported and imported on a fresh D: after its restart D has A's code and B's next line reaches it", async () => {
    await pa.click('button.me');
    await pa.click('[data-testid=move-panel] [data-action=export]');
    await a.unlock(() => pa.count('[data-testid=transfer-code]'));
    const code = (await pa.text('[data-testid=transfer-code]')).trim();
    const path = await pa.attr('[role=dialog] p.small[title]', 'title');
    assert.ok(existsSync(path), path);
    a.shot('identity', 'exported');
    await pa.click([['[role=dialog] button', 'OK']]);
    await a.quit();

    const d = await fresh('d');
    try {
      let pd = await d.start();
      const codeD = await ownCode(pd, d);
      assert.notEqual(codeD, codeA);
      await pd.click('button.me');
      await pd.pick('[data-testid=move-panel] input[type=file]', path);
      await d.unlock(() => pd.count('[data-testid=code-field]'));
      await pd.fill('[data-testid=code-field]', code);
      await pd.click('[role=dialog] [data-action=import-go]');
      await pd.find([['[role=dialog] button.btn-primary']]);
      d.shot('identity', 'imported');
      // The click ends this run of the program: its answer may never come.
      await pd.driver.click(await pd.find('[role=dialog] button.btn-primary')).catch(() => {});
      await until(() => pd.run('return 1').then(() => false, () => true), 'the old run to end');
      // The program starts itself again in the same process: a new session on its window.
      pd = await d.attach();
      assert.equal(await ownCode(pd, d, 'identity'), codeA);
      await say(pb, 'are you there');
      await pd.click('[data-tab=chats]');
      await pd.click([['li.row', 'are you there'], ['button.open']], { timeout: 60000 });
      await theirs(pd, 'are you there');
      d.shot('identity', 'arrived');
    } finally {
      await d.stop();
    }
  });
});
