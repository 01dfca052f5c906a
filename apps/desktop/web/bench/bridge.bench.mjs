// Benchmark: the loopback bridge and the JSON-lines driver as callers meet them.
//   1. A page call (POST /ipc/vault_get_current with the page's headers, keep-alive) beside a
//      bare loopback HTTP exchange (a Node server answering a fixed body), same client, same run.
//   2. Requests per second at 1, 16 and 64 concurrent clients, and at 16 clients while 64 event
//      streams and 64 idle connections stay open.
//   3. search_get_graph_snapshot on a generated vault (10,000 notes, about 30,000 links by
//      default): in-process time (the bridge's Server-Timing: command and reply text), through
//      tavo-cli (request line written to reply line parsed), through the bridge into Node and
//      into the page in Chromium (request to parsed value), and the JSON size. Beside each, the
//      same bytes from a peer that holds them ready (a process writing the line, a Node server
//      answering the body, the page's JSON.parse of the text alone), so what the caller's own
//      reading and parsing costs is seen apart from the command and the transport.
//
//   TAVO_BIN=build/bin/tavo TAVO_CLI=build/bin/tavo-cli node apps/desktop/web/bench/bridge.bench.mjs [notes]
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { launchBrowser, startServer, tavoBinary } from "../e2e/server.mjs";

const notes = Number(process.argv[2] || 10000);
const cliBinary = process.env.TAVO_CLI || path.join(path.dirname(tavoBinary), "tavo-cli");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f2 = (x) => x.toFixed(2);
const now = () => performance.now();

function makeVault(dir, count) {
  let seed = 0x2545f491;
  const rand = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 4294967296;
  };
  const words = "stream buffer event request module promise worker timeout header socket parser index".split(" ");
  const folders = Math.max(4, Math.round(Math.sqrt(count) / 2));
  const names = [];
  for (let i = 0; i < count; i++) names.push(`Area ${Math.floor(rand() ** 1.6 * folders)}/Note ${i}`);
  for (let i = 0; i < count; i++) {
    const links = [0, 1, 2].map(() => names[Math.floor(rand() * count)]);
    const text = Array.from({ length: 60 }, () => words[Math.floor(rand() * words.length)]).join(" ");
    const file = path.join(dir, `${names[i]}.md`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `# Note ${i}\n\n${text}\n\nSee [[${links[0]}]], [[${links[1]}]] and [[${links[2]}]].\n`);
  }
}

/** One keep-alive HTTP POST; resolves with the status, the headers and the body text. */
function post(agent, url, pathName, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, path: pathName, method: "POST", agent, headers: { ...headers, "Content-Length": Buffer.byteLength(body) } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString() }));
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

async function bareServer() {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      const body = '{"ok":true,"value":null}';
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      res.end(body);
    });
  });
  server.keepAliveTimeout = 30000;
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return server;
}

async function fixedServer(body) {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      if (req.method === "GET") {
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end("<!doctype html><title>peer</title>");
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      res.end(body);
    });
  });
  server.keepAliveTimeout = 30000;
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return server;
}

async function calls(home, vault) {
  const server = await startServer(home, vault);
  const base = new URL(server.url);
  const token = base.hash.replace(/^#token=/, "");
  const bare = await bareServer();
  const bareUrl = new URL(`http://127.0.0.1:${bare.address().port}`);
  const pageHeaders = { "Content-Type": "application/json", Authorization: `Bearer ${token}` };
  try {
    // 1. One call at a time on one kept-alive connection each.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const bareAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const page = [];
    const plain = [];
    for (let round = 0; round < 5; round++) {
      for (let i = 0; i < 60; i++) {
        let t = now();
        const r = await post(agent, base, "/ipc/vault_get_current", pageHeaders, "{}");
        page.push(now() - t);
        if (r.status !== 200 || !JSON.parse(r.text).ok) throw new Error(`page call failed: ${r.text}`);
        t = now();
        await post(bareAgent, bareUrl, "/", { "Content-Type": "application/json" }, "{}");
        plain.push(now() - t);
      }
    }
    const pm = median(page.slice(20));
    const bm = median(plain.slice(20));
    console.log(`page_call_median: ${f2(pm)} ms`);
    console.log(`bare_loopback_exchange_median: ${f2(bm)} ms`);
    console.log(`page_call_ratio: ${f2(pm / bm)} x bare (goal <= 2)`);
    agent.destroy();
    bareAgent.destroy();

    // 2. Throughput.
    const rps = async (clients, ms = 2000) => {
      const pool = new http.Agent({ keepAlive: true, maxSockets: clients });
      let done = 0;
      const end = now() + ms;
      await Promise.all(
        Array.from({ length: clients }, async () => {
          while (now() < end) {
            const r = await post(pool, base, "/ipc/vault_get_current", pageHeaders, "{}");
            if (r.status !== 200) throw new Error(`call failed: ${r.status}`);
            done++;
          }
        }),
      );
      pool.destroy();
      return done / (ms / 1000);
    };
    for (const n of [1, 16, 64]) console.log(`bridge_rps_${n}_clients: ${Math.round(await rps(n))} requests/s`);
    const held = [];
    const net = await import("node:net");
    const open = (text) =>
      new Promise((resolve, reject) => {
        const s = net.connect(Number(base.port), "127.0.0.1", () => {
          if (text) s.write(text);
          resolve(s);
        });
        s.on("error", reject);
        s.on("data", () => {});
      });
    for (let i = 0; i < 64; i++)
      held.push(await open(`GET /events HTTP/1.1\r\nHost: ${base.host}\r\nAuthorization: Bearer ${token}\r\n\r\n`));
    const idle = new http.Agent({ keepAlive: true, maxSockets: 64 });
    await Promise.all(Array.from({ length: 64 }, () => post(idle, base, "/ipc/vault_get_current", pageHeaders, "{}")));
    console.log(`bridge_rps_16_clients_with_64_streams_64_idle: ${Math.round(await rps(16))} requests/s`);
    for (const s of held) s.destroy();
    idle.destroy();
  } finally {
    bare.close();
    server.child.kill("SIGTERM");
  }
}

async function waitIndexed(call, count) {
  const deadline = Date.now() + 900000;
  while (Date.now() < deadline) {
    const r = await call("search_get_status");
    if (r.ok && r.value.state === "idle" && r.value.indexedDocs >= count) return;
    await new Promise((res) => setTimeout(res, 250));
  }
  throw new Error(`the index did not reach ${count} documents`);
}

async function graphThroughCli(home, vault, rounds, binary = cliBinary) {
  const child = spawn(binary, [], {
    env: { ...process.env, HOME: home, TAVO_CREDENTIAL_STORE: "memory" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const waiting = new Map();
  let firstByte = null;
  const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
  child.stdout.on("data", () => {
    if (firstByte === 0) firstByte = now();
  });
  let graphLine = "";
  lines.on("line", (line) => {
    const v = JSON.parse(line);
    if (v.ok && Array.isArray(v.value?.nodes)) graphLine = line;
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
  const open = await call("vault_open", { path: vault });
  if (!open.ok) throw new Error(`vault_open failed: ${JSON.stringify(open)}`);
  await waitIndexed(call, notes);
  const times = [];
  const first = [];
  for (let i = 0; i < rounds; i++) {
    await new Promise((r) => setTimeout(r, 200));  // let event lines settle
    firstByte = 0;
    const t = now();
    const r = await call("search_get_graph_snapshot");
    times.push(now() - t);
    first.push(firstByte - t);
    if (!r.ok) throw new Error("graph snapshot failed");
  }
  child.stdin.end();
  await new Promise((r) => child.once("exit", r));
  return { total: median(times.slice(1)), first: median(first.slice(1)), firstCall: times[0], line: graphLine };
}

// The peer of the tavo-cli figure: a process that holds the same reply line ready and writes it
// for each request line, read and parsed by the same reader.
async function lineThroughPeer(line, rounds) {
  const file = path.join(os.tmpdir(), `tavo-bench-line-${process.pid}.jsonl`);
  fs.writeFileSync(file, `${line}\n`);
  const peer = spawn(process.execPath, ["-e", `
    const fs = require("node:fs");
    const text = fs.readFileSync(process.argv[1]);
    require("node:readline").createInterface({ input: process.stdin }).on("line", () => process.stdout.write(text));
  `, file], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: peer.stdout, crlfDelay: Infinity });
  let resolveLine = null;
  lines.on("line", (l) => {
    JSON.parse(l);
    resolveLine?.();
  });
  const times = [];
  for (let i = 0; i < rounds + 1; i++) {
    await new Promise((r) => setTimeout(r, 200));
    const t = now();
    await new Promise((r) => {
      resolveLine = r;
      peer.stdin.write("go\n");
    });
    if (i > 0) times.push(now() - t);  // the first round reads the file in the peer
  }
  peer.stdin.end();
  await new Promise((r) => peer.once("exit", r));
  fs.rmSync(file, { force: true });
  return median(times);
}

// One binary's figures: the first call after start (the text written from the rows), then the
// bridge into Node with a save before every other call (written again) and calls with the index
// unchanged (the kept text, where the binary keeps it), the page, and tavo-cli.
async function graphFigures(home, vault, bin, rounds) {
  const server = await startServer(home, vault, { binary: bin.tavo });
  const base = new URL(server.url);
  const token = base.hash.replace(/^#token=/, "");
  const headers = { "Content-Type": "application/json", Authorization: `Bearer ${token}` };
  const out = { bin };
  let browser;
  try {
    await waitIndexed(server.invoke, notes);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const call = async () => {
      const t = now();
      const r = await post(agent, base, "/ipc/search_get_graph_snapshot", headers, "{}");
      const v = JSON.parse(r.text);
      const ms = now() - t;
      if (!v.ok) throw new Error("snapshot failed");
      return { ms, app: Number(/dur=([\d.]+)/.exec(r.headers["server-timing"] ?? "")?.[1] ?? NaN), r, v };
    };
    const first = await call();
    out.firstNode = first.ms;
    out.firstApp = first.app;
    const saved = { node: [], app: [] };
    const kept = { node: [], app: [] };
    for (let i = 0; i < rounds; i++) {
      // A save that adds a link; the word it also adds shows when the index holds it.
      const word = `zqxsaved${i}x${Date.now()}`;
      const w = await post(agent, base, "/ipc/vault_write_text", headers,
        JSON.stringify({ path: "Saved.md", content: `# Saved\n\n${word} [[Area 0/Note ${i}]]\n` }));
      if (!JSON.parse(w.text).ok) throw new Error(`save failed: ${w.text}`);
      for (let tries = 0; ; tries++) {
        const q = await post(agent, base, "/ipc/search_query_simple", headers, JSON.stringify({ query: word }));
        if (JSON.parse(q.text).value?.items?.length) break;
        if (tries > 2000) throw new Error("the save never reached the index");
        await new Promise((r) => setTimeout(r, 5));
      }
      const a = await call();
      saved.node.push(a.ms);
      saved.app.push(a.app);
      const b = await call();
      kept.node.push(b.ms);
      kept.app.push(b.app);
      out.size = Buffer.byteLength(b.r.text);
      out.nodes = b.v.value.nodes.length;
      out.links = b.v.value.links.length;
      out.body = b.r.text;
    }
    agent.destroy();
    out.savedNode = median(saved.node);
    out.savedApp = median(saved.app);
    out.keptNode = median(kept.node);
    out.keptApp = median(kept.app);
    browser = await launchBrowser();
    const page = await (await browser.newContext()).newPage();
    await page.goto(server.url, { waitUntil: "load" });
    await page.waitForFunction(() => document.querySelector(".app-root")?.dataset.pluginsReady === "true", null, { timeout: 60000 });
    const inPage = await page.evaluate(async (n) => {
      const token = new URLSearchParams(location.hash.slice(1)).get("token") ?? sessionStorage.getItem("tavo.bridge-token");
      const times = [];
      const viaBlob = [];
      const parseOnly = [];
      const fetchSnapshot = () =>
        fetch("/ipc/search_get_graph_snapshot", {
          method: "POST",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
          body: "{}",
        });
      for (let i = 0; i < n; i++) {
        let t = performance.now();
        const text = await (await fetchSnapshot()).text();
        const v = JSON.parse(text);
        if (!v.ok) throw new Error("snapshot failed");
        times.push(performance.now() - t);
        const p = performance.now();
        JSON.parse(text);
        parseOnly.push(performance.now() - p);
        // The body taken whole as a blob, then read as text.
        t = performance.now();
        JSON.parse(await (await (await fetchSnapshot()).blob()).text());
        viaBlob.push(performance.now() - t);
      }
      return { times, viaBlob, parseOnly };
    }, rounds);
    out.page = median(inPage.times);
    out.pageBlob = median(inPage.viaBlob);
    out.pageParse = median(inPage.parseOnly);
  } finally {
    if (server.child.exitCode === null) server.child.kill("SIGTERM");
    await new Promise((r) => (server.child.exitCode !== null ? r() : server.child.once("exit", r)));
    await browser?.close();
  }
  out.cli = await graphThroughCli(home, vault, rounds + 1, bin.cli);
  return out;
}

async function graph(home, vault) {
  const rounds = 7;
  // The same run measures the binaries named by TAVO_BIN_BEFORE / TAVO_CLI_BEFORE first, when given.
  const bins = [];
  if (process.env.TAVO_BIN_BEFORE)
    bins.push({ label: "before", tavo: process.env.TAVO_BIN_BEFORE, cli: process.env.TAVO_CLI_BEFORE || cliBinary });
  bins.push({ label: "after", tavo: tavoBinary, cli: cliBinary });
  const runs = [];
  for (const bin of bins) runs.push(await graphFigures(home, vault, bin, rounds));
  const last = runs[runs.length - 1];
  const peer = await fixedServer(last.body);
  const peerUrl = new URL(`http://127.0.0.1:${peer.address().port}`);
  const peerAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const nodePeer = [];
  for (let i = 0; i < rounds; i++) {
    const t = now();
    const r = await post(peerAgent, peerUrl, "/", { "Content-Type": "application/json" }, "{}");
    JSON.parse(r.text);
    nodePeer.push(now() - t);
  }
  peerAgent.destroy();
  // The page's peer: a page of the peer server's own origin fetching the same body from it.
  const browser = await launchBrowser();
  let pagePeer;
  try {
    const page = await (await browser.newContext()).newPage();
    await page.goto(peerUrl.href, { waitUntil: "load" });
    pagePeer = await page.evaluate(async (n) => {
      const times = [];
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        const res = await fetch("/", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
        if (!JSON.parse(await res.text()).ok) throw new Error("peer failed");
        times.push(performance.now() - t);
      }
      return times.sort((a, b) => a - b)[Math.floor(times.length / 2)];
    }, rounds);
  } finally {
    await browser.close();
  }
  peer.close();
  const nodePeerMs = median(nodePeer);
  const cliPeer = await lineThroughPeer(last.cli.line, rounds);
  console.log(`graph_snapshot_json: ${(last.size / 1e6).toFixed(2)} MB (${last.nodes} nodes, ${last.links} links)`);
  for (const r of runs) {
    const l = r.bin.label;
    console.log(`[${l}] graph_snapshot_in_process_first_call: ${f2(r.firstApp)} ms (command and reply text, Server-Timing)`);
    console.log(`[${l}] graph_snapshot_in_process_after_save: ${f2(r.savedApp)} ms`);
    console.log(`[${l}] graph_snapshot_in_process_unchanged: ${f2(r.keptApp)} ms`);
    console.log(`[${l}] graph_snapshot_tavo_cli: ${f2(r.cli.total)} ms to the parsed value (first byte ${f2(r.cli.first)} ms; first call ${f2(r.cli.firstCall)} ms; goal < 100)`);
    console.log(`[${l}] graph_snapshot_tavo_cli_ratio: ${f2(r.cli.total / cliPeer)} x peer`);
    console.log(`[${l}] graph_snapshot_bridge_node_after_save: ${f2(r.savedNode)} ms to the parsed value`);
    console.log(`[${l}] graph_snapshot_bridge_node: ${f2(r.keptNode)} ms to the parsed value (goal < 100)`);
    console.log(`[${l}] graph_snapshot_bridge_node_ratio: ${f2(r.keptNode / nodePeerMs)} x peer`);
    console.log(`[${l}] graph_snapshot_bridge_page: ${f2(r.page)} ms to the parsed value in Chromium (goal < 100)`);
    console.log(`[${l}] graph_snapshot_bridge_page_ratio: ${f2(r.page / pagePeer)} x peer`);
    console.log(`[${l}] graph_snapshot_bridge_page_blob: ${f2(r.pageBlob)} ms (the body read as a blob, then as text, then parsed)`);
    console.log(`[${l}] graph_snapshot_page_parse_only: ${f2(r.pageParse)} ms (JSON.parse of the same text in the page)`);
  }
  console.log(`graph_snapshot_tavo_cli_peer: ${f2(cliPeer)} ms (the same line written by a process holding it ready, same reader)`);
  console.log(`graph_snapshot_bridge_node_peer: ${f2(nodePeerMs)} ms (the same body from a Node server, same client)`);
  console.log(`graph_snapshot_bridge_page_peer: ${f2(pagePeer)} ms (the same body from a Node server to a page of its own, same browser)`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-bridge-bench-"));
try {
  const small = path.join(work, "small");
  fs.mkdirSync(small);
  fs.writeFileSync(path.join(small, "a.md"), "# A\n");
  for (const h of ["home-calls", "home-graph"]) fs.mkdirSync(path.join(work, h));
  if (!process.env.TAVO_BENCH_GRAPH_ONLY) await calls(path.join(work, "home-calls"), small);
  const vault = path.join(work, "vault");
  fs.mkdirSync(vault);
  makeVault(vault, notes);
  await graph(path.join(work, "home-graph"), vault);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
