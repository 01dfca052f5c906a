// Benchmark: a 10,000-note vault, time from page load with the vault configured to the explorer
// tree shown, split into its phases (main script, start until vault_open, vault_open, listing),
// and the main script fetched with and without Brotli.
//
//   TAVO_BIN=build/bin/tavo node apps/desktop/web/e2e/tree-open.bench.mjs [notes] [runs]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, startServer } from "./server.mjs";

const notes = Number(process.argv[2] || 10000);
const runs = Number(process.argv[3] || 5);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-tree-bench-"));
const home = path.join(tmp, "home");
const vault = path.join(tmp, "vault");
fs.mkdirSync(home);
for (let i = 0; i < notes; i++) {
  const dir = path.join(vault, `folder ${Math.floor(i / 100)}`);
  if (i % 100 === 0) fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `Note ${i}.md`), `# Note ${i}\n`);
}

const server = await startServer(home);
const child = server.child;
const url = server.url;
const origin = new URL(url).origin;
await server.invoke("app_settings_set", { settings: { last_opened_vault: vault } });

const browser = await launchBrowser();
try {
  const shown = [];
  const listing = [];
  const opening = [];
  const script = [];
  const startToOpen = [];
  for (let r = 0; r < runs; r++) {
    const page = await (await browser.newContext()).newPage();
    let sent = 0;
    let openSent = 0;
    let scriptSent = 0;
    let scriptDone = 0;
    const isMain = (q) => /\/assets\/index-[^/]*\.js$/.test(new URL(q.url()).pathname);
    page.on("request", (q) => isMain(q) && (scriptSent = Date.now()));
    page.on("requestfinished", (q) => isMain(q) && script.push((scriptDone = Date.now()) - scriptSent));
    page.on("request", (q) => q.url().includes("/ipc/vault_open") && startToOpen.push(Date.now() - scriptDone));
    page.on("request", (q) => q.url().includes("/ipc/vault_open") && (openSent = Date.now()));
    page.on("requestfinished", (q) => q.url().includes("/ipc/vault_open") && opening.push(Date.now() - openSent));
    page.on("request", (q) => q.url().includes("/ipc/vault_list_dir") && (sent = Date.now()));
    page.on("requestfinished", (q) => q.url().includes("/ipc/vault_list_dir") && listing.push(Date.now() - sent));
    const t0 = Date.now();
    await page.goto(url, { waitUntil: "commit" });
    await page.waitForSelector('[data-testid="explorer-row"]', { timeout: 60000 });
    shown.push(Date.now() - t0);
    await page.context().close();
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`vault of ${notes} notes, ${runs} runs`);
  console.log(`page load to tree shown: median ${median(shown)} ms (min ${Math.min(...shown)}, max ${Math.max(...shown)})`);
  console.log(`  main script: median ${median(script)} ms`);
  console.log(`  script loaded to vault_open sent (settings, plug-ins): median ${median(startToOpen)} ms`);
  console.log(`  vault_open: median ${median(opening)} ms`);
  console.log(`  vault_list_dir of the whole vault: median ${median(listing)} ms`);
  const index = await (await fetch(`${origin}/`)).text();
  const main = index.match(/assets\/index-[^"]*\.js/)?.[0];
  for (const encoding of ["identity", "br"]) {
    const t0 = Date.now();
    const body = await (await fetch(`${origin}/${main}`, { headers: { "Accept-Encoding": encoding } })).arrayBuffer();
    console.log(`main script with Accept-Encoding ${encoding}: ${Date.now() - t0} ms (${body.byteLength} bytes decoded)`);
  }
} finally {
  await browser.close();
  child.kill("SIGTERM");
  fs.rmSync(tmp, { recursive: true, force: true });
}
