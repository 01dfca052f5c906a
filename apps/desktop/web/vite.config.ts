import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

declare const process: { env: Record<string, string | undefined> };
// Build setting: the maker's web site origin (the account dashboard lies below it).
const webUrl = process.env.TAVO_WEB_URL || "https://tavo.invalid";
const apiUrl = (process.env.TAVO_API_URL ?? "").trim() || "https://api.tavo.invalid";

export default defineConfig({
  plugins: [solid()],
  // Build settings: the web site origin (the account dashboard lies below it) and the service
  // base URL the assistant's remote provider talks to.
  define: { __TAVO_WEB_URL__: JSON.stringify(webUrl), __TAVO_API_URL__: JSON.stringify(apiUrl) },
  base: "/",
  clearScreen: false,
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
