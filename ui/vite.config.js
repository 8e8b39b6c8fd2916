import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// One module script and one style sheet under /assets/ with content-hash names; fonts and
// the icon stay files (never inlined), and no module-preload polyfill is injected, so the
// index document holds no inline script.
export default defineConfig({
  plugins: [svelte()],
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
