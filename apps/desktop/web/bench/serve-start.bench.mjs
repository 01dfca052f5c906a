// Start and memory benchmark of the native processes on generated vaults:
//   1. `tavo --serve --vault DIR`, warm (the vault indexed by an earlier start): the time from the
//      spawn to the first stdout line (the address), at 1k, 10k and 30k notes, beside the spawn of
//      the same start without a vault (the process's own start and the bridge's, the anchor), and
//      the time until the vault answers as open;
//   2. `tavo-cli` on the 10k vault: resident memory once the index is idle, then after 6 graph
//      snapshots, 20 saves and 10 searches that each match every note, once the work is done.
// Run: TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/serve-start.bench.mjs [sizes...]

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { makeVault } from "./vault.mjs";

const tavoBinary = process.env.TAVO_BIN || "build/bin/tavo";
const cliBinary = process.env.TAVO_CLI || path.join(path.dirname(tavoBinary), "tavo-cli");
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(1000, 10000, 30000);
const rounds = 3;
const now = () => performance.now();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function envFor(home) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    TAVO_CREDENTIAL_STORE: "memory",
  };
  delete env.TAVO_SETTINGS_PATH;
  return env;
}

/** Resident memory of `pid` in MiB: all of it, the anonymous part and the mapped files' part. */
function rssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? 0) / 1024;
  return { all: field("VmRSS"), anon: field("RssAnon"), file: field("RssFile") };
}
const mib = (m) => `${m.all.toFixed(0)} MiB (anonymous ${m.anon.toFixed(0)}, mapped files ${m.file.toFixed(0)})`;

/** A JSON-lines session with tavo-cli. */
function cli(home) {
  const child = spawn(cliBinary, [], {
    env: envFor(home),
    stdio: ["pipe", "pipe", "inherit"],
  });
  const waiting = new Map();
  readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on("line", (line) => {
    const v = JSON.parse(line);
    if (v.id !== undefined && waiting.has(v.id)) {
      waiting.get(v.id)(v);
      waiting.delete(v.id);
    }
  });
  let id = 0;
  const call = (cmd, args = {}) =>
    new Promise((resolve) => {
      const n = ++id;
      waiting.set(n, resolve);
      child.stdin.write(`${JSON.stringify({ id: n, cmd, args })}\n`);
    });
  return {
    child,
    call,
    async close() {
      child.stdin.end();
      await new Promise((r) => child.once("exit", r));
    },
  };
}

async function waitIdle(call, count) {
  const deadline = Date.now() + 900000;
  while (Date.now() < deadline) {
    const r = await call("search_get_status");
    if (r.ok && r.value.state === "idle" && r.value.indexedDocs >= count) return;
    await sleep(100);
  }
  throw new Error(`the index did not reach ${count} documents`);
}

/** Indexes `vault` once with tavo-cli, so that the serve starts below are warm. */
async function indexOnce(home, vault, count) {
  const s = cli(home);
  const open = await s.call("vault_open", { path: vault });
  if (!open.ok) throw new Error(`vault_open failed: ${JSON.stringify(open)}`);
  await waitIdle(s.call, count);
  await s.close();
}

/** Spawn to the first stdout line of `tavo --serve`, and to the vault answering as open. */
async function serveStart(home, vault) {
  const t0 = now();
  const child = spawn(tavoBinary, vault ? ["--serve", "--vault", vault] : ["--serve"], {
    env: envFor(home),
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`tavo --serve exited ${code}`)));
  });
  const address = now() - t0;
  const u = new URL(url);
  const token = u.hash.replace(/^#token=/, "");
  const invoke = async (cmd, args = {}) => {
    const r = await fetch(`${u.origin}/ipc/${cmd}`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
      body: JSON.stringify(args),
    });
    return r.ok ? r.json() : null;
  };
  // The page's own start: the vault it names is open once its open answers.
  if (vault) {
    await invoke("vault_get_current");
    await invoke("vault_open", { path: vault });
  }
  const open = now() - t0;
  child.kill("SIGTERM");
  await new Promise((r) => child.once("exit", r));
  return { address, open };
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-serve-start-"));
try {
  let memoryVault = null;
  const bare = path.join(work, "home-bare");
  fs.mkdirSync(bare, { recursive: true });
  for (const count of sizes) {
    const home = path.join(work, `home-${count}`);
    const vault = path.join(work, `vault-${count}`);
    fs.mkdirSync(home, { recursive: true });
    const names = makeVault(vault, count);
    await indexOnce(home, vault, count);
    if (count === 10000) memoryVault = { home, vault, names };
    const addr = [];
    const open = [];
    const anchor = [];
    for (let i = 0; i < rounds; i++) {
      anchor.push((await serveStart(bare, null)).address);
      const r = await serveStart(home, vault);
      addr.push(r.address);
      open.push(r.open);
    }
    const a = median(addr) / 1000;
    const base = median(anchor) / 1000;
    console.log(`serve start ${count} notes, to the address without a vault (anchor): ${base.toFixed(3)} s`);
    console.log(
      `serve start ${count} notes, to the address: ${a.toFixed(3)} s (${(a / base).toFixed(2)}x the anchor; goal <= 0.5 s, at any vault size)`,
    );
    console.log(`serve start ${count} notes, to the vault open: ${(median(open) / 1000).toFixed(3)} s`);
  }

  if (memoryVault) {
    const { home, vault, names } = memoryVault;
    const s = cli(home);
    await s.call("vault_open", { path: vault });
    await waitIdle(s.call, names.length);
    await sleep(2000);
    const settled = rssMiB(s.child.pid);
    for (let i = 0; i < 6; i++) await s.call("search_get_graph_snapshot");
    const afterGraphs = rssMiB(s.child.pid);
    for (let i = 0; i < 20; i++) {
      const rel = `${names[i * 37]}.md`;
      const r = await s.call("vault_write_text", { path: rel, content: `# Saved ${i}\n\nstream buffer saved\n` });
      if (!r.ok) throw new Error(`save failed: ${JSON.stringify(r)}`);
    }
    await waitIdle(s.call, names.length);
    const afterSaves = rssMiB(s.child.pid);
    let hits = 0;
    for (const word of ["stream", "buffer", "event", "request", "module", "promise", "worker", "timeout", "header", "socket"]) {
      const r = await s.call("search_query_simple", { query: word, maxResults: 20000 });
      if (!r.ok) throw new Error(`search failed: ${JSON.stringify(r)}`);
      const n = r.value?.items?.length ?? 0;
      hits = Math.max(hits, n);
    }
    await waitIdle(s.call, names.length);
    await sleep(2000);
    const after = rssMiB(s.child.pid);
    await s.close();
    console.log(`tavo-cli memory 10000 notes, settled (anchor): ${mib(settled)}`);
    console.log(`tavo-cli memory 10000 notes, after the graphs: ${mib(afterGraphs)}; and the saves: ${mib(afterSaves)}`);
    console.log(
      `tavo-cli memory 10000 notes, after 6 graphs, 20 saves, 10 searches (up to ${hits} hits): ${mib(after)}, ${(after.all / settled.all).toFixed(2)}x settled (goal <= 2x)`,
    );
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
