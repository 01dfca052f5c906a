// Benchmark: the title-bar pill during a real sync run of a vault of 2,000 small notes, Chromium
// against `tavo --serve` and the sync stand-in. The page is signed in and bound to a new workspace
// through the settings page, then "Sync Now" uploads every note.
// - Last status event: the last "sync:status-changed" of the run arriving in the page, on an event
//   stream of its own (both clocks performance.now() in the page, from the click).
// - Final counters: when the pill and the popover's counters last changed, i.e. reached the text
//   they keep (a MutationObserver). The goal: within 100 ms of the last status event.
// - Longest task: the page's longest main-thread task during the run (PerformanceObserver).
//
//   TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/sync-pill.bench.mjs [notes]
import { execFileSync, execSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { desktopEnv, startSessionBus, startStandin } from "../../../../tests/auth/kit.mjs";
import { launchBrowser, startServer, tavoBinary } from "../e2e/server.mjs";

const NOTES = Number(process.argv[2] || 2000);

try {
  execSync("command -v chromium", { shell: "/bin/sh", stdio: "ignore" });
} catch {
  console.log("sync_pill: skipped (chromium not found)");
  process.exit(0);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fmt = (x) => x.toFixed(1);

async function until(what, fn, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what} within ${timeoutMs} ms`);
    await sleep(100);
  }
}

// In the page: the sync status events on a stream of its own, the pill's texts as they change and
// the long tasks, all stamped with performance.now().
function recorder() {
  const token = new URLSearchParams(location.hash.slice(1)).get("token");
  const rec = (window.__bench = { events: [], texts: [], longest: 0, tasks: 0, recording: false, t0: 0 });
  // The counters: transfer, last synced, conflicts and pending (the label spins for a moment after
  // a run by design, and the remote text waits for a call to the service).
  const text = () =>
    [...document.querySelectorAll('[data-testid="sync-popover"] .sync-popover-grid dd')]
      .slice(2)
      .map((d) => d.textContent)
      .join(" | ");
  new MutationObserver(() => {
    if (!rec.recording) return;
    const t = text();
    if (rec.texts.at(-1)?.text !== t) rec.texts.push({ at: performance.now(), text: t });
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  new PerformanceObserver((list) => {
    if (!rec.recording) return;
    for (const e of list.getEntries()) {
      rec.tasks++;
      rec.longest = Math.max(rec.longest, e.duration);
    }
  }).observe({ type: "longtask" });
  return (async () => {
    const res = await fetch("/events", { headers: { Authorization: `Bearer ${token}` } });
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    (async () => {
      let buf = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buf += value;
        let sep;
        while ((sep = buf.indexOf("\n\n")) >= 0) {
          const block = buf.slice(0, sep);
          buf = buf.slice(sep + 2);
          if (!rec.recording || !block.includes("event: sync:status-changed")) continue;
          const data = block
            .split("\n")
            .filter((l) => l.startsWith("data:"))
            .map((l) => l.slice(5).replace(/^ /, ""))
            .join("\n");
          const s = JSON.parse(data).status ?? {};
          rec.events.push({ at: performance.now(), phase: s.phase, total: s.transfer?.uploadTotalObjects ?? 0 });
        }
      }
    })();
  })();
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-sync-pill-bench-"));
  const home = path.join(tmp, "home");
  const vault = path.join(tmp, "vault");
  fs.mkdirSync(home);
  for (let i = 0; i < NOTES; i++) {
    const dir = path.join(vault, `Area ${i % 20}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `Note ${i}.md`), `# Note ${i}\n\nA small note, number ${i}.\n`);
  }
  const standin = await startStandin();
  const bus = startSessionBus();
  const env = { ...desktopEnv(home), DBUS_SESSION_BUS_ADDRESS: bus.address, TAVO_API_URL_OVERRIDE: standin.url };
  fs.writeFileSync(path.join(home, ".browser-hold"), "");
  let server;
  let browser;
  try {
    server = await startServer(home, vault, { env, args: ["--deep-links"] });
    // Sign-in: the login request, the sign-in page's callback, a second launch carrying it.
    const states = async () => Object.keys((await standin.dump()).state.auth?.states ?? {});
    const before = new Set(await states());
    await server.invoke("auth_open_login");
    const fresh = (await states()).filter((s) => !before.has(s));
    const res = await fetch(`${standin.url}/login?client=desktop&state=${fresh[0]}`, { redirect: "manual" });
    execFileSync(tavoBinary, [res.headers.get("location")], {
      env: { ...process.env, ...env, TAVO_CREDENTIAL_STORE: "memory" },
      stdio: "ignore",
      timeout: 20000,
    });
    await until("no signed-in user", async () => (await server.invoke("auth_get_user")).value);

    browser = await launchBrowser();
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    await page.goto(server.url, { waitUntil: "load" });
    await page.waitForFunction(() => document.querySelector(".app-root")?.dataset.pluginsReady === "true", null, { timeout: 30000 });
    await page.evaluate(recorder);

    // A new account and workspace through the settings page, bound to this vault.
    await page.keyboard.press("Control+Comma");
    await page.click('[data-testid="settings-nav"][data-entry="plugin:core-sync.settings"]');
    await page.waitForSelector('[data-testid="sync-phrase-generate"]');
    await page.check('[data-testid="sync-backup-confirmed"]');
    await page.click('[data-testid="sync-workspace-create"]');
    const row = '[data-testid="sync-workspace"]:has([data-testid="sync-workspace-name"]:text-is("Workspace 1"))';
    await page.click(`${row} [data-testid="sync-workspace-use"]`);
    await page.waitForSelector(`${row} [data-testid="sync-disable"]`, { timeout: 30000 });
    await page.click('[data-testid="sync-pill"]');
    await page.waitForFunction(
      (n) => document.querySelector('[data-testid="sync-popover"]')?.textContent.includes(`${n} / 0`),
      NOTES,
      { timeout: 120000 },
    );

    await page.evaluate(() => {
      window.__bench.recording = true;
      window.__bench.t0 = performance.now();
    });
    const started = Date.now();
    await page.click('[data-testid="sync-now"]:enabled');
    await page.waitForSelector('[data-testid="sync-pill"] >> text=Synced', { timeout: 600000 });
    const runMs = Date.now() - started;
    // Whatever still arrives after the label settles is counted too.
    await sleep(1500);
    const rec = await page.evaluate(() => {
      const b = window.__bench;
      b.recording = false;
      return { t0: b.t0, events: b.events, texts: b.texts, longest: b.longest, tasks: b.tasks };
    });
    if (!rec.events.length) throw new Error("the page received no sync status event during the run");
    const lastEvent = rec.events.at(-1).at - rec.t0;
    const finalText = rec.texts.at(-1)?.text ?? "";
    if (!/\| 0 \/ 0$/.test(finalText)) throw new Error(`the counters did not end at 0 / 0: ${finalText}`);
    const finalAt = (rec.texts.at(-1)?.at ?? rec.t0) - rec.t0;
    const objects = Math.max(0, ...rec.events.map((e) => e.total));

    console.log(`sync_pill_notes: ${NOTES} notes`);
    console.log(`sync_pill_uploaded_objects: ${objects} objects`);
    console.log(`sync_pill_status_events: ${rec.events.length} events`);
    console.log(`sync_pill_run: ${runMs} ms`);
    console.log(`sync_pill_last_status_event: ${fmt(lastEvent)} ms`);
    console.log(`sync_pill_final_counters: ${fmt(finalAt)} ms`);
    console.log(`sync_pill_counters_after_last_event: ${fmt(finalAt - lastEvent)} ms (goal under 100)`);
    console.log(`sync_pill_longest_task: ${fmt(rec.longest)} ms (${rec.tasks} long tasks)`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (server) server.child.kill("SIGTERM");
    standin.stop();
    bus.stop();
    await sleep(300);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
