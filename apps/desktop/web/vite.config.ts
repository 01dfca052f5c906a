import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const apiUrl = (env.TAVO_API_URL ?? "").trim() || "https://api.tavo.invalid";

export default defineConfig({
  plugins: [solid()],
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
  // Build setting: the service base URL the assistant's remote provider talks to.
  define: { __TAVO_API_URL__: JSON.stringify(apiUrl) },
});
