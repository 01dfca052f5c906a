// Benchmark: the title-bar pill during a real sync run that moves about 2,000 small objects,
// Chromium against `tavo --serve` and the sync stand-in. A first device (a second `tavo --serve`,
// driven over its bridge) makes the account and a workspace and pushes one small note per run, each
// run one commit; the page's device then unlocks the account with the phrase, binds its empty
// vault to the workspace through the settings page, and one "Sync Now" pulls every commit (its
// body object and its pack each).
// - Last status event: the last "sync:status-changed" of the run arriving in the page, on an event
//   stream of its own (both clocks performance.now() in the page, from the click).
// - Final counters: when the pill and the popover's counters last changed, i.e. reached the text
//   they keep (a MutationObserver). The goal: within 100 ms of the last status event.
// - Longest task: the page's longest main-thread task during the run (PerformanceObserver).
// - Moved objects: the run's transfer counters, uploads and downloads, from its status events.
//
//   TAVO_BIN=build/bin/tavo [TAVO_BENCH_SYNC_COMMITS=1000] node apps/desktop/web/bench/sync-pill.bench.mjs
import { execFileSync, execSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { desktopEnv, startSessionBus, startStandin } from "../../../../tests/auth/kit.mjs";
import { launchBrowser, startServer, tavoBinary } from "../e2e/server.mjs";

const COMMITS = Number(process.env.TAVO_BENCH_SYNC_COMMITS || 1000);
if (!Number.isInteger(COMMITS) || COMMITS < 1) {
  console.error(`TAVO_BENCH_SYNC_COMMITS must be a positive whole number: ${process.env.TAVO_BENCH_SYNC_COMMITS}`);
  process.exit(2);
}

for (const tool of ["chromium", "dbus-daemon"]) {
  try {
    execSync(`command -v ${tool}`, { shell: "/bin/sh", stdio: "ignore" });
  } catch {
    console.log(`sync_pill: skipped (${tool} not found)`);
    process.exit(0);
  }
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
          const t = s.transfer ?? {};
          rec.events.push({
            at: performance.now(),
            phase: s.phase,
            up: t.uploadCompletedObjects ?? 0,
            down: t.downloadCompletedObjects ?? 0,
          });
        }
      }
    })();
  })();
}

// The bridge's value, or an error naming the command.
async function ok(server, cmd, args = {}) {
  const r = await server.invoke(cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
  return r.value;
}

// One device: its home, vault and session bus, `tavo --serve` on them, signed in to the stand-in's
// user (the login request, the sign-in page's callback, a second launch carrying it).
async function startDevice(tmp, name, standin, devices) {
  const home = path.join(tmp, name, "home");
  const vault = path.join(tmp, name, "vault");
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(vault, { recursive: true });
  const bus = startSessionBus();
  const device = { vault, bus, server: null };
  devices.push(device);
  const env = { ...desktopEnv(home), DBUS_SESSION_BUS_ADDRESS: bus.address, TAVO_API_URL_OVERRIDE: standin.url };
  fs.writeFileSync(path.join(home, ".browser-hold"), "");
  device.server = await startServer(home, vault, { env, args: ["--deep-links"] });
  const states = async () => Object.keys((await standin.dump()).state.auth?.states ?? {});
  const before = new Set(await states());
  await device.server.invoke("auth_open_login");
  const fresh = (await states()).filter((s) => !before.has(s));
  const res = await fetch(`${standin.url}/login?client=desktop&state=${fresh[0]}`, { redirect: "manual" });
  execFileSync(tavoBinary, [res.headers.get("location")], {
    env: { ...process.env, ...env, TAVO_CREDENTIAL_STORE: "memory" },
    stdio: "ignore",
    timeout: 20000,
  });
  await until("no signed-in user", async () => (await device.server.invoke("auth_get_user")).value);
  return device;
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-sync-pill-bench-"));
  const standin = await startStandin();
  const devices = [];
  let browser;
  try {
    // The first device: account, workspace, then one commit of one small note per run.
    const a = await startDevice(tmp, "a", standin, devices);
    await ok(a.server, "auth_set_plugin_authorized", { pluginId: "core-sync", authorized: true });
    const phrase = await ok(a.server, "sync_generate_recovery_phrase");
    const { workspaceId } = await ok(a.server, "sync_create_workspace", { request: { passphrase: phrase } });
    await ok(a.server, "sync_configure_vault", {
      config: { vaultId: "vault_bench_a", rootPath: a.vault, remoteWorkspaceId: workspaceId, deviceId: "", rememberWorkspaceKey: true },
    });
    await ok(a.server, "sync_set_enabled", { enabled: true });
    const pushStarted = Date.now();
    for (let i = 0; i < COMMITS; i++) {
      const dir = path.join(a.vault, `Area ${i % 20}`);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, `Note ${i}.md`), `# Note ${i}\n\nA small note, number ${i}.\n`);
      const status = await ok(a.server, "sync_run_once");
      if (status.phase !== "idle") throw new Error(`push ${i} ended in ${status.phase}: ${status.lastError ?? ""}`);
    }
    const pushMs = Date.now() - pushStarted;
    a.server.child.kill("SIGTERM");

    // The page's device: unlocks the account with the phrase and binds its empty vault.
    const b = await startDevice(tmp, "b", standin, devices);
    browser = await launchBrowser();
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    await page.goto(b.server.url, { waitUntil: "load" });
    await page.waitForFunction(() => document.querySelector(".app-root")?.dataset.pluginsReady === "true", null, { timeout: 30000 });
    await page.evaluate(recorder);

    await page.keyboard.press("Control+Comma");
    await page.click('[data-testid="settings-nav"][data-entry="plugin:core-sync.settings"]');
    await page.waitForSelector('[data-testid="sync-phrase-input"]');
    await page.fill('[data-testid="sync-phrase-input"]', phrase);
    await page.click('[data-testid="sync-phrase-verify"]');
    const row = '[data-testid="sync-workspace"]:has([data-testid="sync-workspace-name"]:text-is("Workspace 1"))';
    await page.click(`${row} [data-testid="sync-workspace-use"]`, { timeout: 30000 });
    await page.waitForSelector(`${row} [data-testid="sync-disable"]`, { timeout: 30000 });
    await page.click('[data-testid="sync-pill"]');
    await page.waitForSelector('[data-testid="sync-popover"] [data-testid="sync-now"]:enabled', { timeout: 30000 });
    // Let the binding's own refreshes settle before the run.
    await sleep(1500);

    await page.evaluate(() => {
      window.__bench.recording = true;
      window.__bench.t0 = performance.now();
    });
    const started = Date.now();
    const replied = page.waitForResponse((r) => r.url().endsWith("/ipc/sync_run_once"), { timeout: 600000 });
    await page.click('[data-testid="sync-now"]:enabled');
    const reply = await (await replied).json();
    const runMs = Date.now() - started;
    if (!reply.ok) throw new Error(`the run failed: ${JSON.stringify(reply.error)}`);
    // The label settles once the run's own refreshes are done (it spins for a moment by design):
    // "Synced", or whatever else it keeps for 30 s after leaving the running labels.
    const pill = async () => (await page.textContent('[data-testid="sync-pill"]'))?.trim() ?? "";
    let label = "";
    const running = () => /^(Syncing|Downloading|Uploading)/.test(label);
    await until("a settled pill", async () => !running((label = await pill())), 120000);
    await until("Synced", async () => (label = await pill()) === "Synced" || running(), 30000).catch(() => {});
    const settledMs = Date.now() - started;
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
    // A run transfers in batches, each restarting its counters at 0: the objects it moved are the
    // counters' rises summed over the events.
    const moved = (key) => {
      let sum = 0;
      let last = 0;
      for (const e of rec.events) {
        if (e[key] > last) sum += e[key] - last;
        last = e[key];
      }
      return sum;
    };
    const down = moved("down");
    const up = moved("up");
    let pulled = 0;
    for (let i = 0; i < COMMITS; i++) {
      if (fs.existsSync(path.join(b.vault, `Area ${i % 20}`, `Note ${i}.md`))) pulled++;
    }
    if (pulled !== COMMITS) throw new Error(`the run brought ${pulled} of ${COMMITS} notes`);

    console.log(`sync_pill_commits: ${COMMITS} commits of one note, pushed in ${pushMs} ms`);
    console.log(`sync_pill_moved_objects: ${down + up} objects (${down} downloaded, ${up} uploaded)`);
    console.log(`sync_pill_status_events: ${rec.events.length} events`);
    console.log(`sync_pill_run: ${runMs} ms (the pill shows "${label}" after ${settledMs} ms)`);
    if (label !== "Synced") {
      const remote = (await b.server.invoke("sync_get_remote_status")).value;
      console.log(`sync_pill_label_after_run: "${label}", while the service's remote status has hasRemoteChanges ${remote?.hasRemoteChanges}`);
    }
    console.log(`sync_pill_last_status_event: ${fmt(lastEvent)} ms`);
    console.log(`sync_pill_final_counters: ${fmt(finalAt)} ms`);
    console.log(`sync_pill_counters_after_last_event: ${fmt(finalAt - lastEvent)} ms (goal under 100)`);
    console.log(`sync_pill_longest_task: ${fmt(rec.longest)} ms (${rec.tasks} long tasks)`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const d of devices) {
      if (d.server) d.server.child.kill("SIGTERM");
      d.bus.stop();
    }
    standin.stop();
    await sleep(300);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
