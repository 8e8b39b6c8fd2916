// Photos, files and video between two installations, through the program's own windows:
// files are picked on the page's file inputs (WebKit's automation answers the chooser they
// open), copies are saved to the XDG Downloads folder and compared by SHA-256, and the video
// call draws each side's test-pattern camera on the other. Video goes direct only, so the test's network
// gets a host address first: it runs in a network namespace of its own.
// Usage as first_day.test.mjs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { hostAddress } from '../page/pair.mjs';
import { testNetwork, until } from './desktop.mjs';
import { figure, openThread, ownCode, pair } from './steps.mjs';

const SHOTS = process.env.QUINDREL_PROGRAM_SHOTS;
const PHOTOS = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'photo');
const sha = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

let dir;
// The host address comes before the servers, as it would on a machine with a network.
before(() => {
  hostAddress();
  dir = mkdtempSync(join(tmpdir(), 'nq-media-'));
});
after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
});
const net = testNetwork(SHOTS);

// Their last line of this kind, and its "Save to Downloads" once the transfer is complete.
const theirLast = (kind) => [[`li.line:not(.mine)[data-kind=${kind}]`]];

describe('media between two installations', () => {
  let a, b, pa, pb;
  before(async () => {
    [a, b] = await net.desktops({ name: 'a', camera: true }, { name: 'b', camera: true });
    [pa, pb] = await Promise.all([a.start(), b.start()]);
    await pair(pa, pb, await ownCode(pb, b), 'Bea', 'hello from A');
  });
  after(async () => {
    await Promise.all([a?.stop(), b?.stop()]);
  });

  it('a photo and a 20 MB file picked through the chooser arrive whole, with progress, and "Save to Downloads" keeps copies', async () => {
    const photo = join(PHOTOS, 'orient_1.jpg');
    const big = join(dir, 'twenty.bin');
    writeFileSync(big, randomBytes(20 * 1024 * 1024));
    await pa.pick('[data-testid=picture-chooser]', photo);
    const image = theirLast('IMAGE');
    await pb.find([...image, ['img']], 60000);
    await until(() => pb.run(`const i = document.querySelectorAll('li.line:not(.mine)[data-kind=IMAGE] img');
      const img = i[i.length - 1]; return img && img.complete && img.naturalWidth > 0;`), 'the photo drawn on B');
    b.shot('files', 'photo');
    // The program turns and strips a photo before it goes: what B must receive is the copy
    // A keeps of what it sent (chat-images/<peer>/<id>.jpg), not the picked file.
    const images = join(a.dataDir, 'chat-images');
    const sentPhoto = readdirSync(images).flatMap((peer) => readdirSync(join(images, peer)).map((n) => join(images, peer, n)));
    assert.equal(sentPhoto.length, 1, 'A keeps one sent photo');
    const sent = Date.now();
    await pa.pick('[data-testid=file-chooser]', big);
    const file = theirLast('FILE');
    // The transfer shows its progress on the sending side while it moves.
    await pa.find([['li.line.mine[data-kind=FILE] progress']], 60000);
    a.shot('files', 'progress');
    const save = [...file, ['button[aria-label="Save to Downloads"]']];
    await pb.find(save, 300000);
    figure('20 MB file, "Send" to its arrival (ms)', Date.now() - sent);
    for (const line of [image, file]) {
      await pb.hover(line);
      await pb.click([...line, ['button[aria-label="Save to Downloads"]']]);
    }
    // A copy is written under a hidden name and named when whole: only named ones count.
    const want = [sha(sentPhoto[0]), sha(big)].sort();
    const kept = () => readdirSync(b.downloads).filter((n) => !n.startsWith('.'))
      .map((n) => sha(join(b.downloads, n))).sort();
    await until(() => JSON.stringify(kept()) === JSON.stringify(want), 'both copies whole in Downloads', 60000)
      .catch(() => assert.deepEqual(kept(), want));
    b.shot('files', 'saved');
  });

  it('a video call draws each side\'s test-pattern camera on the other', async () => {
    await pa.click('[data-tab=people]');
    await pa.click([['[data-testid=contacts] li', 'Bea'], ['[data-action=call]']]);
    await pb.click([['button', 'Answer']], { timeout: 60000 });
    await pa.click('[data-testid=video-button]', { timeout: 60000 });
    // Taking A's video turns B's camera on as well: a second click would turn it off again.
    await pb.click('[data-testid=video-ask] .btn-primary', { timeout: 60000 });
    await pb.find('[data-testid=video-button][aria-pressed=true]', 60000);
    const drawn = (p) => p.run("return Number(document.querySelector('[data-testid=theirs]')?.dataset.sequence ?? -1);");
    for (const [p, d] of [[pa, a], [pb, b]]) {
      await until(async () => (await drawn(p)) >= 0, `the other side's picture on ${d.name}`);
      const first = await drawn(p);
      d.shot('video', 'call');
      await until(async () => (await drawn(p)) > first + 10, `the other side's picture to keep coming on ${d.name} (from ${first})`)
        .catch(async (e) => { throw new Error(`${e.message}, at ${await drawn(p)}`); });
    }
    await pa.click([['button', 'End call']]);
  });
});
