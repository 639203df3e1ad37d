import { defineConfig } from 'vite';

// The page is embedded in the program and served from its own origin; the
// module preload polyfill would be an extra script, so it stays off.
export default defineConfig({
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: 'es2022',
  },
  // The catalogue worker is a module worker: its own chunk, loaded on the first catalogue read.
  worker: { format: 'es' },
});
