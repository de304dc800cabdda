// The interface build: two entry pages, hashed assets below /static/, nothing inlined, and the
// shipped packages' licence texts collected into licenses.txt. The output folder comes from
// TORVIK_UI_OUT so the CMake build writes into its own build folder.
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';
import { resolve } from 'node:path';

const outDir = process.env.TORVIK_UI_OUT ?? resolve(import.meta.dirname, 'dist');

export default defineConfig({
  base: '/static/',
  plugins: [preact({ prefreshEnabled: false, devToolsEnabled: false })],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    license: { fileName: 'licenses.txt' },
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        index: resolve(import.meta.dirname, 'index.html'),
        account: resolve(import.meta.dirname, 'account.html'),
      },
    },
  },
});
