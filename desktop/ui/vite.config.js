import { defineConfig } from "vite";

// One page, one module and one style sheet under assets/, as the shell embeds them.
export default defineConfig({
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
});
