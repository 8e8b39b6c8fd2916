import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// One module script and one style sheet under /assets/ with content-hash names; fonts and
// the icon stay files (never inlined), and no module-preload polyfill is injected, so the
// index document holds no inline script.
// The debug password's check value, "iterations:salt:hash" (PBKDF2-SHA-256, hex), given by
// the build; the password itself is never part of the page. Without it no password opens.
function debugHash() {
  const m = /^(\d+):([0-9a-f]{32,}):([0-9a-f]{64})$/.exec(process.env.QUINDREL_DEBUG_HASH ?? '');
  return m ? { iterations: Number(m[1]), salt: m[2], hash: m[3] } : null;
}

export default defineConfig({
  plugins: [svelte()],
  define: { __NQ_DEBUG_HASH__: JSON.stringify(debugHash()) },
  base: '/',
  build: {
    outDir: process.env.QUINDREL_PAGE_OUT || 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        // The one style sheet is named after the entry, like the script.
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith('.css'))
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'node',
    include: ['tests/unit/**/*.test.js'],
  },
});
