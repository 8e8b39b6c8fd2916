// The built page's style sheet and typeface in Debian's chromium.
// Usage: node --test page_look.test.mjs (QUINDREL_PAGE_DIR: the built page's folder).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { serve } from './serve.mjs';

const PAGE_DIR = process.env.QUINDREL_PAGE_DIR;
const SHOTS = process.env.QUINDREL_PAGE_SHOTS; // folder for screenshots, when set
// The flags that keep chromium from reaching out on a closed network.
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let server;
let browser;

before(async () => {
  assert.ok(PAGE_DIR, 'QUINDREL_PAGE_DIR must name the built page');
  server = await serve(PAGE_DIR);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS }); // a fresh profile of its own
});

after(async () => {
  await browser?.close();
  server?.close();
});

// The built page with `html` as the mount point's content.
async function open(html, options = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 600 }, ...options });
  // Commands never answer here: with its probe pending the page shows nothing of its own.
  await context.route('**/ipc/**', () => {});
  const page = await context.newPage();
  const fonts = [];
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/assets\/inter-(.+)-wght-normal-[^/]+\.woff2$/);
    if (m) fonts.push(m[1]);
  });
  await page.goto(server.url);
  await page.evaluate((h) => { document.getElementById('app').innerHTML = h; }, html);
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(50);
  await page.evaluate(() => document.fonts.ready);
  return { page, fonts, close: () => context.close() };
}

const style = (page, selector, property) =>
  page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p).trim(), property);

// The families that drew the first <p>'s glyphs, as chromium reports them.
async function drawnBy(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: 'p' });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  return fonts.map((f) => (f.isCustomFont ? `page:${f.familyName}` : f.familyName));
}

describe('typeface', () => {
  it('Latin-1 text fetches the Latin face alone and is drawn by it', async () => {
    const { page, fonts, close } = await open('<p>Héllo, wörld! Ça va? 100 × 2 ÷ ½</p>');
    assert.deepEqual(fonts, ['latin']);
    assert.deepEqual(await drawnBy(page), ['page:Inter']);
    await close();
  });

  // The Latin face is fetched by every page: the index document preloads it.
  it('Russian text fetches the Cyrillic face', async () => {
    const { page, fonts, close } = await open('<p>Привет</p>');
    assert.deepEqual(fonts, ['latin', 'cyrillic']);
    assert.deepEqual(await drawnBy(page), ['page:Inter']);
    await close();
  });

  // Chromium still fetches the Latin face for such a line (its metrics come from the first
  // face whose range holds the space), but no glyph is drawn by the page's face.
  for (const [name, text, family] of [
    ['Chinese', '你好世界', 'Noto Sans CJK SC'],
    ['Arabic', 'مرحبا', 'Noto Sans Arabic'],
    ['Hindi', 'नमस्ते', 'Noto Sans Devanagari'],
    ['Bengali', 'বাংলা', 'Noto Sans Bengali'],
    ['Armenian', 'Հայերեն', 'Noto Sans Armenian'],
  ]) {
    it(`${name} text fetches no other face and is drawn by ${family}`, async () => {
      const { page, fonts, close } = await open(`<p>${text}</p>`);
      assert.ok(fonts.every((f) => f === 'latin'), `fetched: ${fonts}`);
      assert.deepEqual(await drawnBy(page), [family]);
      await close();
    });
  }

  it('the face serves every weight from 100 to 900', async () => {
    const { page, close } = await open('<p style="font-weight:100">a</p><p style="font-weight:900">b</p>');
    const faces = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => [f.family, f.weight]));
    assert.deepEqual(faces, [['Inter Variable', '100 900']]);
    await close();
  });
});

describe('page language', () => {
  // The language as the built page sets it on its root at load.
  async function rootLanguage(options, stored) {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    if (stored) await page.addInitScript((v) => localStorage.setItem('language', v), stored);
    await page.goto(server.url);
    const root = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
    await context.close();
    return root;
  }

  it('follows the system language, right to left for Arabic and Urdu', async () => {
    assert.deepEqual(await rootLanguage({ locale: 'ar-EG' }), ['ar', 'rtl']);
    assert.deepEqual(await rootLanguage({ locale: 'ur-PK' }), ['ur', 'rtl']);
    assert.deepEqual(await rootLanguage({ locale: 'de-DE' }), ['en', 'ltr']);
  });

  it('prefers a stored code over the system language', async () => {
    assert.deepEqual(await rootLanguage({ locale: 'ar-EG' }, 'hy'), ['hy', 'ltr']);
    assert.deepEqual(await rootLanguage({ locale: 'ar-EG' }, 'EN'), ['ar', 'rtl']);
  });
});

describe('style sheet', () => {
  it('night gives the night shadows, day and absent the day ones', async () => {
    const { page, close } = await open('');
    const shadow = () => style(page, 'html', '--shadow-2');
    assert.equal(await shadow(), '0 6px 24px #0a1e321a, 0 2px 6px #0a1e320f');
    await page.evaluate(() => document.documentElement.setAttribute('data-night', 'true'));
    assert.equal(await shadow(), '0 6px 24px #00000073');
    await page.evaluate(() => document.documentElement.setAttribute('data-night', 'false'));
    assert.equal(await shadow(), '0 6px 24px #0a1e321a, 0 2px 6px #0a1e320f');
    await close();
  });

  // Every running transition at its end: a loaded machine may draw its frames late.
  const transitioned = (page) => page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));

  // The transform while the mouse holds the element down.
  async function pressedTransform(page, selector) {
    const box = await (await page.$(selector)).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await transitioned(page);
    const transform = await style(page, selector, 'transform');
    await page.mouse.up();
    return transform;
  }

  it('a pressed button scales, but not with reduced motion and not when disabled', async () => {
    const html = '<button class="btn" id="b">Go</button> <button class="btn" id="d" disabled>No</button>';
    const normal = await open(html);
    assert.match(await pressedTransform(normal.page, '#b'), /^matrix\(0\.98, 0, 0, 0\.98/);
    assert.equal(await pressedTransform(normal.page, '#d'), 'none');
    assert.equal(await style(normal.page, '#d', 'opacity'), '0.5');
    await normal.close();

    const reduced = await open(html, { reducedMotion: 'reduce' });
    assert.equal(await pressedTransform(reduced.page, '#b'), 'none');
    assert.equal(await style(reduced.page, '#b', 'transition-duration'), '0s');
    await reduced.close();
  });

  it('a disabled icon button is at 0.45', async () => {
    const { page, close } = await open('<button class="icon-btn" id="i" disabled>x</button>');
    assert.equal(await style(page, '#i', 'opacity'), '0.45');
    await close();
  });

  it('keyboard focus: the field shows its ring without an outline, the button a 2px outline', async () => {
    const { page, close } = await open('<input class="field" id="f"> <button class="btn" id="b">Go</button>');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'f');
    await transitioned(page);
    assert.equal(await style(page, '#f', 'outline-style'), 'none');
    assert.equal(await style(page, '#f', 'border-top-color'), 'rgb(0, 175, 240)');
    assert.match(await style(page, '#f', 'box-shadow'), /0px 0px 0px 3px$/);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'b');
    assert.equal(await style(page, '#b', 'outline-style'), 'solid');
    assert.equal(await style(page, '#b', 'outline-width'), '2px');
    assert.equal(await style(page, '#b', 'outline-offset'), '2px');
    assert.equal(await style(page, '#b', 'outline-color'), 'rgb(0, 175, 240)');
    await close();
  });

  it('the body never scrolls, however long the content', async () => {
    const { page, close } = await open('<div style="height:5000px">tall</div>');
    await page.mouse.move(400, 300);
    await page.mouse.wheel(0, 2000);
    await page.keyboard.press('End');
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => [window.scrollY, document.body.scrollTop, document.documentElement.scrollTop].join()), '0,0,0');
    await close();
  });

  it('the index document holds no inline script or style', async () => {
    const { page, close } = await open('');
    const inline = await page.evaluate(() => ({
      scripts: [...document.scripts].filter((s) => !s.src).length,
      // The root's style attribute is the theme, painted by the script at start.
      styles: document.querySelectorAll('style, [style]:not(html)').length,
      // The face's one-line script runs ahead of the first one.
      module: [...document.scripts].map((s) => [s.type, s.crossOrigin, new URL(s.src).pathname.match(/^\/assets\/(face|index)-/)?.[1]]),
      // The first screen's face is asked for beside the script, not once the screen is laid out.
      preloads: [...document.querySelectorAll('link[rel=preload]')].map((l) => [l.as, l.crossOrigin, /^\/assets\/inter-latin-wght-normal-/.test(new URL(l.href).pathname)]),
    }));
    assert.deepEqual(inline, { scripts: 0, styles: 0, module: [['module', null, 'face'], ['module', 'anonymous', 'index']], preloads: [['font', 'anonymous', true]] });
    await close();
  });

  it('shows the shared classes (screenshot)', async () => {
    const { page, close } = await open(`
      <div style="padding:24px;display:grid;gap:12px;max-width:560px">
        <div class="section-label">Section label</div>
        <div class="card" style="padding:16px;display:flex;gap:8px;flex-wrap:wrap;align-items:center">
          <button class="btn">Button</button><button class="btn btn-primary">Primary</button>
          <button class="btn btn-danger">Danger</button><button class="btn btn-ghost">Ghost</button>
          <button class="btn" disabled>Disabled</button><span class="badge">3</span>
          <button class="icon-btn">✕</button><button class="call-btn">✆</button><button class="call-btn end-btn">✆</button>
        </div>
        <input class="field" placeholder="Field placeholder">
        <p>Plain text <span class="muted">muted</span> <span class="faint">faint</span> <span class="mono">mono 0123</span></p>
        <p>Привет · Ελληνικά · Tiếng Việt · 你好 · مرحبا · नमस्ते · বাংলা · Հայերեն</p>
        <div class="alert">Couldn't do that</div>
        <div class="app-icon" style="width:64px;height:64px"></div>
      </div>`);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'shared-classes.png') });
    const icon = await style(page, '.app-icon', 'background-image');
    assert.match(icon, /\/assets\/icon-[^/]+\.png/);
    // The icon is 128 x 128 and opaque in every pixel.
    const picture = await page.evaluate(async (css) => {
      const img = new Image();
      img.src = css.match(/url\("?([^")]+)"?\)/)[1];
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      const { data } = g.getImageData(0, 0, canvas.width, canvas.height);
      let seeThrough = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] !== 255) seeThrough++;
      return [img.naturalWidth, img.naturalHeight, seeThrough];
    }, icon);
    assert.deepEqual(picture, [128, 128, 0]);
    await close();
  });
});

// The program's page carries no debug password unless its build set one of its own: not the
// page tests' (built into the page host's copy only).
it('holds no debug password of the tests', () => {
  const testHash = readFileSync(new URL('./debug_password.txt', import.meta.url), 'utf8')
    .split('\n').find((l) => /^\d+:[0-9a-f]+:[0-9a-f]+$/.test(l)).split(':')[2];
  const assets = join(PAGE_DIR, 'assets');
  for (const f of readdirSync(assets).filter((n) => n.endsWith('.js')))
    assert.ok(!readFileSync(join(assets, f), 'utf8').includes(testHash), f);
});
