import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import { jsxOptions, sameOriginAssets, staticExport } from "./build/static-export.ts";

const outDir = fileURLToPath(new URL("../out", import.meta.url));

export default defineConfig({
  // The shell serves the export at the root of its own scheme, so every asset
  // is addressed from "/".
  base: "/",
  oxc: jsxOptions,
  plugins: [staticExport(), sameOriginAssets()],
  server: { port: 3064, strictPort: true },
  build: {
    outDir,
    emptyOutDir: true,
    // The shell's engine preloads modules natively.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
