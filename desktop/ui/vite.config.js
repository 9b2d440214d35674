import { defineConfig } from 'vite';

// One page, one module, one style sheet, loaded under a policy that allows scripts only by the
// module's hash: no inline code, no module-preload helper, no split chunks. The output goes to a
// build folder, never into the source tree (the CMake build names its own folder).
export default defineConfig({
  base: '/',
  build: {
    outDir: '../../build/desktop/ui-dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: { output: { assetFileNames: 'assets/index-[hash][extname]' } },
  },
});
