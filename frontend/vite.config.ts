import { defineConfig } from 'vite';
import { modelValidators } from './scripts/model-validators';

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
  // The catalogue models' schema validators, compiled here: the page may not eval.
  plugins: [modelValidators()],
  // The catalogue worker is a module worker: its own chunk, loaded on the first catalogue read.
  // Its build has its own plugins: the validators are read there.
  worker: { format: 'es', plugins: () => [modelValidators()] },
});
