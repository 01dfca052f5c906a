// Browser tests: starts `tavo --serve` with a temporary HOME and vault for each test file, drives Debian's Chromium
// through playwright-core against the printed address, and runs every `*.e2e.mjs` file here.
//
//   node apps/desktop/web/e2e/run.mjs [name-filter]
//
// A test file exports a default function that registers tests:
//   export default (test) => {
//     test("name", async ({ page, app, vault, url }) => { ... });
//   };
// and may export `server(home)`, run before its server starts, giving {env, args, stop} for it.
// Each test gets a fresh browser context with the page loaded. The server opens the file's vault
// (`tavo --serve --vault DIR`) unless the file exports `serveVault = false`, and the file may export
// `server(home)`, run before its server starts, giving {env, args, stop} for it. `app` calls the native side over
// the loopback wire contract from inside the page: app.invoke(name, args) gives the envelope,
// app.nextEvent(name, {member: value, ...}, timeoutMs) the payload of the next matching event
// (events are collected from the moment the page loaded). Throw (or use node:assert) to fail; call skip(reason) to skip.
// A page console error, an uncaught page error or a failed request of the page fails the test
// unless the test declared it first with expectError(pattern) (a RegExp or a text the message
// contains); requests cancelled by a navigation or the closing of the context do not count.
// Prints one line per test and a closing "N passed, N failed"; exits nonzero on any failure.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startServer } from "./server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const filter = process.argv[2] || "";
const TEST_TIMEOUT_MS = Number(process.env.TAVO_E2E_TIMEOUT_MS || 30000);

function makeVault(dir) {
  fs.mkdirSync(path.join(dir, "Notes"), { recursive: true });
  fs.writeFileSync(path.join(dir, "Welcome.md"), "# Welcome\n\nSee [[Notes/First]].\n");
  fs.writeFileSync(path.join(dir, "Notes/First.md"), "# First\n\nA note.\n");
}

// Installed into every page: the loopback wire contract, used from the page's own origin with
// the token of the address the test opened (the page itself takes it out of the address).
function pageClient(token) {
  const queue = [];
  const waiters = new Set();
  const deliver = (event, payload) => {
    for (const w of [...waiters]) {
      if (w.event === event && w.match(payload)) {
        waiters.delete(w);
        w.resolve(payload);
        return;
      }
    }
    queue.push({ event, payload });
  };
  const streamReady = (async () => {
    const res = await fetch("/events", { headers: { Authorization: `Bearer ${token}` } });
    if (!res.ok) throw new Error(`events ${res.status}`);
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
          let event = "message";
          const data = [];
          for (const line of block.split("\n")) {
            if (line.startsWith("event:")) event = line.slice(6).trim();
            else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
          }
          if (data.length) deliver(event, JSON.parse(data.join("\n")));
        }
      }
    })();
  })();
  window.__e2e = {
    token,
    streamReady,
    async invoke(name, args = {}) {
      const res = await fetch(`/ipc/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: JSON.stringify(args),
      });
      return await res.json();
    },
    // `fields`: members the payload must have with these values (no code: the page's policy
    // forbids eval).
    nextEvent(event, fields, timeoutMs) {
      const match = (p) =>
        Object.entries(fields || {}).every(([k, v]) => p && JSON.stringify(p[k]) === JSON.stringify(v));
      const i = queue.findIndex((q) => q.event === event && match(q.payload));
      if (i >= 0) return Promise.resolve(queue.splice(i, 1)[0].payload);
      return new Promise((resolve, reject) => {
        const w = { event, match, resolve };
        waiters.add(w);
        setTimeout(() => {
          waiters.delete(w);
          reject(new Error(`no ${event} event within ${timeoutMs} ms`));
        }, timeoutMs);
      });
    },
  };
}

function appHandle(page) {
  return {
    // {ok, value} | {ok, error}: the bridge's envelope as the page receives it.
    invoke: (name, args) => page.evaluate(([n, a]) => window.__e2e.invoke(n, a), [name, args ?? {}]),
    nextEvent: (name, fields = {}, timeoutMs = 10000) =>
      page.evaluate(([n, f, t]) => window.__e2e.nextEvent(n, f, t), [name, fields, timeoutMs]),
  };
}

class Skip extends Error {}

async function main() {
  const files = fs
    .readdirSync(here)
    .filter((f) => f.endsWith(".e2e.mjs"))
    .sort();
  const tests = [];
  // A file exporting `serveVault = false` gets a server started without --vault (a first launch).
  // A file exporting `serveOptions` (async () => {env, binary}) gets its server started with them.
  const serveVault = new Map();
  const serverHooks = new Map();
  const serveOptions = new Map();
  for (const f of files) {
    const mod = await import(path.join(here, f));
    serveVault.set(f, mod.serveVault !== false);
    if (typeof mod.server === "function") serverHooks.set(f, mod.server);
    if (mod.serveOptions) serveOptions.set(f, mod.serveOptions);
    // A file's tests may take longer than the default when it exports `testTimeoutMs`.
    const timeoutMs = Math.max(TEST_TIMEOUT_MS, Number(mod.testTimeoutMs) || 0);
    mod.default((name, fn) => tests.push({ file: f, name: `${f.replace(/\.e2e\.mjs$/, "")}: ${name}`, fn, timeoutMs }));
  }
  const selected = tests.filter((t) => t.name.includes(filter));

  let passed = 0;
  let failed = 0;
  let skipped = 0;
  let browser;
  try {
    browser = await launchBrowser();
    // Each file gets its own home, vault and server, so no file sees what another one left.
    for (const file of files) {
      const group = selected.filter((t) => t.file === file);
      if (group.length === 0) continue;
      const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-e2e-"));
      const home = path.join(tmp, "home");
      const vault = path.join(tmp, "vault");
      fs.mkdirSync(home);
      makeVault(vault);
      let server;
      let extra = {};
      try {
        if (serverHooks.has(file)) extra = await serverHooks.get(file)(home);
        if (serveOptions.has(file)) {
          const opts = await serveOptions.get(file)();
          extra = { ...extra, env: { ...(extra.env ?? {}), ...(opts.env ?? {}) }, binary: opts.binary };
        }
        server = await startServer(home, serveVault.get(file) ? vault : undefined, extra);
        const base = new URL(server.url);
        for (const t of group) {
          const context = await browser.newContext();
          const page = await context.newPage();
          const consoleErrors = [];
          const expected = [];
          const declared = (text) =>
            expected.some((p) => (p instanceof RegExp ? p.test(text) : text.includes(p)));
          page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
          page.on("pageerror", (e) => consoleErrors.push(e.stack || String(e)));
          page.on("requestfailed", (r) => {
            const why = r.failure()?.errorText ?? "failed";
            if (why !== "net::ERR_ABORTED") consoleErrors.push(`request failed: ${r.method()} ${r.url()} (${why})`);
          });
          page.on("response", (r) => {
            if (r.status() >= 400) consoleErrors.push(`request failed: ${r.request().method()} ${r.url()} (HTTP ${r.status()})`);
          });
          try {
            const response = await page.goto(server.url, { waitUntil: "load" });
            await page.evaluate(pageClient, base.hash.replace(/^#token=/, ""));
            await page.evaluate(() => window.__e2e.streamReady);
            const ctx = {
              page,
              response,
              app: appHandle(page),
              url: server.url,
              origin: base.origin,
              port: Number(base.port),
              token: base.hash.replace(/^#token=/, ""),
              vault,
              home,
              browser,
              consoleErrors,
              expectError: (pattern) => void expected.push(pattern),
              skip: (reason) => {
                throw new Skip(reason);
              },
            };
            let timer;
            await Promise.race([
              t.fn(ctx),
              new Promise((_, reject) => {
                timer = setTimeout(() => reject(new Error(`timed out after ${t.timeoutMs} ms`)), t.timeoutMs);
              }),
            ]).finally(() => clearTimeout(timer));
            const unexpected = consoleErrors.filter((text) => !declared(text));
            if (unexpected.length) throw new Error(`page errors the test did not expect: ${unexpected.join(" | ")}`);
            passed++;
            console.log(`ok - ${t.name}`);
          } catch (err) {
            if (err instanceof Skip) {
              skipped++;
              console.log(`ok - ${t.name} # skip ${err.message}`);
            } else {
              failed++;
              console.log(`not ok - ${t.name}: ${err && err.stack ? err.stack : err}`);
              if (consoleErrors.length) console.log(`  page console: ${consoleErrors.join(" | ")}`);
            }
          } finally {
            await context.close();
          }
        }
        if (server.child.exitCode !== null) {
          failed++;
          console.log(`not ok - tavo --serve stayed up: exited ${server.child.exitCode}: ${server.stderr.join("")}`);
        }
      } catch (err) {
        failed++;
        console.log(`not ok - harness (${file}): ${err && err.stack ? err.stack : err}`);
      } finally {
        if (server) {
          const exited = new Promise((resolve) => server.child.once("exit", resolve));
          server.child.kill("SIGTERM");
          if (server.child.exitCode === null) await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
        }
        extra.stop?.();
        fs.rmSync(tmp, { recursive: true, force: true });
      }
    }
  } catch (err) {
    failed++;
    console.log(`not ok - harness: ${err && err.stack ? err.stack : err}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
  }
  console.log(`${passed} passed, ${failed} failed${skipped ? ` (${skipped} skipped)` : ""}`);
  process.exit(failed ? 1 : 0);
}

main();
