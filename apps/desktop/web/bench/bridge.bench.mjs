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
//      reading and parsing costs is seen apart from the command and the transport. The snapshot
//      is timed on its first call, after a save and with the index unchanged; the page reads it
//      both as the body's stream and whole as a blob.
//
//   TAVO_BIN=build/bin/tavo TAVO_CLI=build/bin/tavo-cli node apps/desktop/web/bench/bridge.bench.mjs [notes]
//   TAVO_BIN_BEFORE, TAVO_CLI_BEFORE: other binaries measured in the same run, call by call in turn
//   with these (each on its own copy of the vault); TAVO_BENCH_GRAPH_ONLY=1 runs part 3 alone.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import zlib from "node:zlib";
import { launchBrowser, startServer, tavoBinary } from "../e2e/server.mjs";
import { makeVault } from "./vault.mjs";

const notes = Number(process.argv[2] || 10000);
const cliBinary = process.env.TAVO_CLI || path.join(path.dirname(tavoBinary), "tavo-cli");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f2 = (x) => x.toFixed(2);
const now = () => performance.now();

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
  // The same body compressed (gzip, level 1), for a client that asks for "/gzip".
  const gzip = zlib.gzipSync(Buffer.from(body), { level: 1 });
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      if (req.method === "GET") {
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end("<!doctype html><title>peer</title>");
        return;
      }
      if (req.url === "/gzip") {
        res.writeHead(200, { "Content-Type": "application/json", "Content-Encoding": "gzip", "Content-Length": gzip.length });
        res.end(gzip);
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

// A tavo-cli process on the vault, indexed; `graph()` times one snapshot call from the request
// line written to the reply line parsed, and to the reply's first byte.
async function cliOnVault(home, vault, binary) {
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
  return {
    async graph() {
      firstByte = 0;
      const t = now();
      const r = await call("search_get_graph_snapshot");
      const total = now() - t;
      if (!r.ok) throw new Error("graph snapshot failed");
      return { total, first: firstByte - t };
    },
    line: () => graphLine,
    async close() {
      child.stdin.end();
      await new Promise((r) => child.once("exit", r));
    },
  };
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

// A `tavo --serve` on the vault, indexed, with its own home: `call()` times one snapshot call
// through the bridge into Node, and `save(i)` saves a note with a new link and waits until the
// index holds it.
async function serverOnVault(home, vault, binary) {
  const server = await startServer(home, vault, { binary });
  const base = new URL(server.url);
  const token = base.hash.replace(/^#token=/, "");
  const headers = { "Content-Type": "application/json", Authorization: `Bearer ${token}` };
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  await waitIndexed(server.invoke, notes);
  return {
    server,
    async call() {
      const t = now();
      const r = await post(agent, base, "/ipc/search_get_graph_snapshot", headers, "{}");
      const v = JSON.parse(r.text);
      const ms = now() - t;
      if (!v.ok) throw new Error("snapshot failed");
      return { ms, app: Number(/dur=([\d.]+)/.exec(r.headers["server-timing"] ?? "")?.[1] ?? NaN), text: r.text, v };
    },
    async save(i) {
      // The word the save also adds shows when the index holds it.
      const word = `zqxsaved${i}x${Date.now()}`;
      const w = await post(agent, base, "/ipc/vault_write_text", headers,
        JSON.stringify({ path: "Saved.md", content: `# Saved\n\n${word} [[Area 0/Note ${i}]]\n` }));
      if (!JSON.parse(w.text).ok) throw new Error(`save failed: ${w.text}`);
      for (let tries = 0; ; tries++) {
        const q = await post(agent, base, "/ipc/search_query_simple", headers, JSON.stringify({ query: word }));
        if (JSON.parse(q.text).value?.items?.length) return;
        if (tries > 2000) throw new Error("the save never reached the index");
        await new Promise((r) => setTimeout(r, 5));
      }
    },
    async close() {
      agent.destroy();
      if (server.child.exitCode === null) server.child.kill("SIGTERM");
      await new Promise((r) => (server.child.exitCode !== null ? r() : server.child.once("exit", r)));
    },
  };
}

// One round of the page's figures in a page of the bridge (or of the peer, `path` "/"): the
// body's stream read as text, the body taken whole as a blob then read as text, and JSON.parse
// of the same text alone.
async function pageRound(page, pathName) {
  return page.evaluate(async (p) => {
    const token = new URLSearchParams(location.hash.slice(1)).get("token") ?? sessionStorage.getItem("tavo.bridge-token");
    const headers = { "Content-Type": "application/json" };
    if (token) headers.Authorization = `Bearer ${token}`;
    const fetchIt = () => fetch(p, { method: "POST", headers, body: "{}" });
    let t = performance.now();
    const text = await (await fetchIt()).text();
    if (!JSON.parse(text).ok) throw new Error("snapshot failed");
    const viaText = performance.now() - t;
    t = performance.now();
    JSON.parse(text);
    const parseOnly = performance.now() - t;
    t = performance.now();
    if (!JSON.parse(await (await (await fetchIt()).blob()).text()).ok) throw new Error("snapshot failed");
    const viaBlob = performance.now() - t;
    return { viaText, viaBlob, parseOnly };
  }, pathName);
}

async function graph(work, vault) {
  const rounds = 7;
  // The binaries named by TAVO_BIN_BEFORE / TAVO_CLI_BEFORE, when given, are measured in the same
  // run, call by call in turn with this build's, each on an index of its own.
  const bins = [];
  if (process.env.TAVO_BIN_BEFORE)
    bins.push({ label: "before", tavo: process.env.TAVO_BIN_BEFORE, cli: process.env.TAVO_CLI_BEFORE || cliBinary });
  bins.push({ label: "after", tavo: tavoBinary, cli: cliBinary });
  const fig = bins.map((bin) => ({
    bin,
    home: fs.mkdtempSync(path.join(work, `home-graph-${bin.label}-`)),
    // A copy of the vault each, so that one's saves do not reach the other's index.
    vault: `${vault}-${bin.label}`,
    firstApp: 0, firstNode: 0,
    saved: { node: [], app: [] }, kept: { node: [], app: [] },
    page: { viaText: [], viaBlob: [], parseOnly: [] },
    cli: { total: [], first: [], firstCall: 0 },
  }));
  let body = "";
  let line = "";
  let size = 0, nodes = 0, links = 0;
  const servers = [];
  let browser;
  for (const f of fig) fs.cpSync(vault, f.vault, { recursive: true });
  try {
    for (const f of fig) servers.push(await serverOnVault(f.home, f.vault, f.bin.tavo));
    for (const [k, f] of fig.entries()) {
      const r = await servers[k].call();
      f.firstApp = r.app;
      f.firstNode = r.ms;
    }
    for (let i = 0; i < rounds; i++) {
      for (const [k, f] of fig.entries()) {
        await servers[k].save(i);
        const a = await servers[k].call();
        f.saved.node.push(a.ms);
        f.saved.app.push(a.app);
        const b = await servers[k].call();
        f.kept.node.push(b.ms);
        f.kept.app.push(b.app);
        body = b.text;
        size = Buffer.byteLength(b.text);
        nodes = b.v.value.nodes.length;
        links = b.v.value.links.length;
      }
    }
    browser = await launchBrowser();
    const pages = [];
    for (const s of servers) {
      const page = await (await browser.newContext()).newPage();
      await page.goto(s.server.url, { waitUntil: "load" });
      await page.waitForFunction(() => document.querySelector(".app-root")?.dataset.pluginsReady === "true", null, { timeout: 60000 });
      pages.push(page);
    }
    for (let i = 0; i < rounds; i++)
      for (const [k, f] of fig.entries()) {
        const r = await pageRound(pages[k], "/ipc/search_get_graph_snapshot");
        for (const key of Object.keys(f.page)) f.page[key].push(r[key]);
      }
  } finally {
    await browser?.close();
    for (const s of servers) await s.close();
  }
  const clis = [];
  try {
    for (const f of fig) clis.push(await cliOnVault(f.home, f.vault, f.bin.cli));
    for (let i = 0; i < rounds + 1; i++)
      for (const [k, f] of fig.entries()) {
        await new Promise((r) => setTimeout(r, 200));  // let event lines settle
        const r = await clis[k].graph();
        if (i === 0) {
          f.cli.firstCall = r.total;
        } else {
          f.cli.total.push(r.total);
          f.cli.first.push(r.first);
        }
      }
    line = clis[clis.length - 1].line();
  } finally {
    for (const c of clis) await c.close();
  }

  // Peers, holding the same bytes ready.
  const peer = await fixedServer(body);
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
  const pagePeer = { viaText: [], viaBlob: [], gzipText: [], gzipBlob: [] };
  browser = await launchBrowser();
  try {
    const page = await (await browser.newContext()).newPage();
    await page.goto(peerUrl.href, { waitUntil: "load" });
    for (let i = 0; i < rounds; i++) {
      const r = await pageRound(page, "/");
      pagePeer.viaText.push(r.viaText);
      pagePeer.viaBlob.push(r.viaBlob);
      // The same body compressed on the wire: the browser decodes it before it reaches the page.
      const z = await pageRound(page, "/gzip");
      pagePeer.gzipText.push(z.viaText);
      pagePeer.gzipBlob.push(z.viaBlob);
    }
  } finally {
    await browser.close();
  }
  peer.close();
  const nodePeerMs = median(nodePeer);
  const pageTextPeer = median(pagePeer.viaText);
  const pageBlobPeer = median(pagePeer.viaBlob);
  const cliPeer = await lineThroughPeer(line, rounds);

  console.log(`graph_snapshot_json: ${(size / 1e6).toFixed(2)} MB (${nodes} nodes, ${links} links)`);
  for (const f of fig) {
    const l = f.bin.label;
    const cli = median(f.cli.total);
    const pageText = median(f.page.viaText);
    const pageBlob = median(f.page.viaBlob);
    console.log(`[${l}] graph_snapshot_in_process_first_call: ${f2(f.firstApp)} ms (command and reply text, Server-Timing)`);
    console.log(`[${l}] graph_snapshot_in_process_after_save: ${f2(median(f.saved.app))} ms`);
    console.log(`[${l}] graph_snapshot_in_process_unchanged: ${f2(median(f.kept.app))} ms`);
    console.log(`[${l}] graph_snapshot_tavo_cli: ${f2(cli)} ms to the parsed value (first byte ${f2(median(f.cli.first))} ms; first call ${f2(f.cli.firstCall)} ms; goal < 100)`);
    console.log(`[${l}] graph_snapshot_tavo_cli_ratio: ${f2(cli / cliPeer)} x peer`);
    console.log(`[${l}] graph_snapshot_bridge_node_after_save: ${f2(median(f.saved.node))} ms to the parsed value`);
    console.log(`[${l}] graph_snapshot_bridge_node: ${f2(median(f.kept.node))} ms to the parsed value (goal < 100)`);
    console.log(`[${l}] graph_snapshot_bridge_node_ratio: ${f2(median(f.kept.node) / nodePeerMs)} x peer`);
    console.log(`[${l}] graph_snapshot_bridge_page_text: ${f2(pageText)} ms to the parsed value in Chromium, the body's stream read as text`);
    console.log(`[${l}] graph_snapshot_bridge_page_text_ratio: ${f2(pageText / pageTextPeer)} x peer`);
    console.log(`[${l}] graph_snapshot_bridge_page_blob: ${f2(pageBlob)} ms to the parsed value, the body taken whole as a blob, then read as text (the page's client from 1 MiB; goal < 100)`);
    console.log(`[${l}] graph_snapshot_bridge_page_blob_ratio: ${f2(pageBlob / pageBlobPeer)} x peer`);
    console.log(`[${l}] graph_snapshot_page_parse_only: ${f2(median(f.page.parseOnly))} ms (JSON.parse of the same text in the page)`);
  }
  console.log(`graph_snapshot_tavo_cli_peer: ${f2(cliPeer)} ms (the same line written by a process holding it ready, same reader)`);
  console.log(`graph_snapshot_bridge_node_peer: ${f2(nodePeerMs)} ms (the same body from a Node server, same client)`);
  console.log(`graph_snapshot_bridge_page_peer: ${f2(pageTextPeer)} ms as text, ${f2(pageBlobPeer)} ms as a blob (the same body from a Node server to a page of its own, same browser)`);
  console.log(`graph_snapshot_bridge_page_peer_gzip: ${f2(median(pagePeer.gzipText))} ms as text, ${f2(median(pagePeer.gzipBlob))} ms as a blob (the same, sent with Content-Encoding gzip: ${(zlib.gzipSync(Buffer.from(body), { level: 1 }).length / 1e6).toFixed(2)} MB on the wire)`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-bridge-bench-"));
try {
  const small = path.join(work, "small");
  fs.mkdirSync(small);
  fs.writeFileSync(path.join(small, "a.md"), "# A\n");
  fs.mkdirSync(path.join(work, "home-calls"));
  if (!process.env.TAVO_BENCH_GRAPH_ONLY) await calls(path.join(work, "home-calls"), small);
  const vault = path.join(work, "vault");
  fs.mkdirSync(vault);
  makeVault(vault, notes);
  await graph(work, vault);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
