import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// One first module script and its style sheet under /assets/ with content-hash names; the
// screens not shown at start (with their own sheet) and the text tables other than English
// are scripts of their own, fetched when the page asks for them. Fonts and the icon stay
// files (never inlined), and no module-preload polyfill is injected, so the index document
// holds no inline script.
// The debug password's check value, "iterations:salt:hash" (PBKDF2-SHA-256, hex), given by
// the build; the password itself is never part of the page. Without it no password opens.
function debugHash() {
  const m = /^(\d+):([0-9a-f]{32,}):([0-9a-f]{64})$/.exec(process.env.QUINDREL_DEBUG_HASH ?? '');
  return m ? { iterations: Number(m[1]), salt: m[2], hash: m[3] } : null;
}

// The Latin face is asked for by the index document itself, beside the script: otherwise it
// is fetched only once the first screen is laid out, and that screen waits for it or is
// drawn in another face first.
function preloadLatinFace() {
  return {
    name: 'preload-latin-face',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        const face = Object.values(bundle ?? {}).find((f) => /^assets\/inter-latin-wght-normal-[^/]+\.woff2$/.test(f.fileName));
        if (!face) return html;
        return [{ tag: 'link', attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: '', href: `/${face.fileName}` }, injectTo: 'head' }];
      },
    },
  };
}

// A script of its own, ahead of the first one, asks for the Latin face: it runs once its style
// sheet is in, so the face is decoded while the first script still arrives, not after it ran.
function faceFirst() {
  let fileName = null;
  return {
    name: 'face-first',
    generateBundle() {
      const ref = this.emitFile({ type: 'asset', name: 'face.js', source: `document.fonts?.load('15px "Inter Variable"');\n` });
      fileName = this.getFileName(ref);
    },
    transformIndexHtml: {
      order: 'post',
      handler: () =>
        fileName ? [{ tag: 'script', attrs: { type: 'module', src: `/${fileName}` }, injectTo: 'head-prepend' }] : [],
    },
  };
}

export default defineConfig({
  plugins: [svelte(), preloadLatinFace(), faceFirst()],
  define: { __NQ_DEBUG_HASH__: JSON.stringify(debugHash()) },
  base: '/',
  build: {
    outDir: process.env.QUINDREL_PAGE_OUT || 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    // The first screen's sheet holds only the first script's styles: the later screens' rules
    // were two thirds of one sheet for all, and the first script waits for its sheet.
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        // Everything the first screen needs is the one first script, however the later
        // scripts share it.
        codeSplitting: {
          groups: [
            { name: 'index', tags: ['$initial'], priority: 10 },
            { name: 'screens', test: (id) => !/[\\/]strings[\\/][a-z]+\.json/.test(id), priority: 5 },
          ],
        },
        // Each sheet is named after its script.
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'node',
    include: ['tests/unit/**/*.test.js'],
  },
});
