// Benchmark: the graph tab's 2D full redraw and 3D frame time in headless Chromium (software
// WebGL) against `tavo --serve` on generated, indexed vaults. Each size also checks that the
// canvases hold every note and no link with a missing end. Figures are for comparing runs on one
// machine, not absolute frame rates.
//
//   TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/graph-canvas.bench.mjs [sizes] [runs]
//   sizes: comma-separated note counts (default 500,1000,3000); runs: timed draws per figure (default 20)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, startServer } from "../e2e/server.mjs";

const sizes = (process.argv[2] || "500,1000,3000").split(",").map(Number);
const runs = Number(process.argv[3] || 20);

/** A vault of `notes` notes in folders of uneven size, each linking to about two others, plus a few unlinked. */
function makeVault(dir, notes) {
  let seed = 0x9e3779b9;
  const rand = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 4294967296;
  };
  const folders = Math.max(4, Math.round(Math.sqrt(notes) / 2));
  const names = [];
  for (let i = 0; i < notes; i++) {
    const f = Math.floor(rand() ** 1.6 * folders);
    names.push(`Area ${f}/Note ${i}`);
  }
  for (let i = 0; i < notes; i++) {
    const links = i % 17 === 0 ? [] : [names[Math.floor(rand() * notes)], names[(i + 1) % notes]];
    const body = links.map((l) => `See [[${l}]].`).join("\n");
    const file = path.join(dir, `${names[i]}.md`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `# Note ${i}\n\n${body}\n`);
  }
}

async function waitIndexed(invoke, notes) {
  const deadline = Date.now() + 600000;
  while (Date.now() < deadline) {
    const r = await invoke("search_get_status");
    if (r.ok && r.value.state === "idle" && r.value.totalDocs === notes && r.value.indexedDocs === notes) return;
    await new Promise((res) => setTimeout(res, 250));
  }
  throw new Error(`the index did not reach ${notes} documents`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(2);

async function measure(browser, url, invoke, notes) {
  const snap = await invoke("search_get_graph_snapshot");
  if (!snap.ok) throw new Error(`graph snapshot failed: ${JSON.stringify(snap)}`);
  const ids = new Set(snap.value.nodes.map((n) => n.id));
  const keptLinks = snap.value.links.filter((l) => ids.has(l.source) && ids.has(l.target)).length;
  if (ids.size !== notes) throw new Error(`snapshot has ${ids.size} nodes, expected ${notes}`);

  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.querySelector(".app-root")?.dataset.pluginsReady === "true", null, { timeout: 30000 });
  await page.waitForSelector('[data-testid="explorer-tree"]', { timeout: 60000 });
  await page.evaluate(() => localStorage.setItem("tavo.graph_view.mode", "2d"));
  await page.keyboard.press("Control+KeyG");
  await page.keyboard.press("Control+KeyG");
  // Opening the vault may start a rebuild whose partial snapshots the canvas shows first: wait for
  // the whole graph.
  await page.waitForFunction(
    ([n, l]) => {
      const g = document.querySelector('[data-graph-canvas="2d"]')?.__graph;
      return g?.nodeCount === n && g.layout.links.length === l;
    },
    [notes, keptLinks],
    { timeout: 300000, polling: 500 },
  );

  // 2D: one full redraw (cluster shapes, links, nodes, labels) until the GPU has finished it.
  const twoD = await page.evaluate(async (count) => {
    const engine = document.querySelector('[data-graph-canvas="2d"]').__graph;
    const gl = engine.app?.renderer?.gl;
    const pixel = new Uint8Array(4);
    const finish = () => gl?.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    engine.settle(0);
    await new Promise((r) => setTimeout(r, 300));
    const times = [];
    for (let i = 0; i < count + 2; i++) {
      const t0 = performance.now();
      engine.draw(true, true);
      finish();
      if (i >= 2) times.push(performance.now() - t0);
    }
    return { times, links: engine.layout.links.length, synced: !!gl };
  }, runs);

  // 3D: the scene rendered once per timed frame, then the animation loop's own frame interval.
  await page.locator('.graph-tab button[title="Use 3D graph"]').click();
  await page.waitForFunction(
    ([n, l]) => {
      const data = document.querySelector('[data-graph-canvas="3d"]')?.__graph3d?.graphData();
      return data?.nodes.length === n && data.links.length === l;
    },
    [notes, keptLinks],
    { timeout: 300000, polling: 500 },
  );
  const threeD = await page.evaluate(async (count) => {
    const g = document.querySelector('[data-graph-canvas="3d"]').__graph3d;
    const data = g.graphData();
    const ids = new Set(data.nodes.map((n) => n.id));
    const dangling = data.links.filter((l) => !ids.has(l.source.id ?? l.source) || !ids.has(l.target.id ?? l.target)).length;
    const renderer = g.renderer();
    const gl = renderer.getContext();
    const pixel = new Uint8Array(4);
    await new Promise((r) => setTimeout(r, 500));
    const times = [];
    for (let i = 0; i < count + 2; i++) {
      const t0 = performance.now();
      renderer.render(g.scene(), g.camera());
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
      if (i >= 2) times.push(performance.now() - t0);
    }
    const intervals = await new Promise((resolve) => {
      const out = [];
      let last = performance.now();
      const step = (now) => {
        out.push(now - last);
        last = now;
        if (out.length < count + 1) requestAnimationFrame(step);
        else resolve(out.slice(1));
      };
      requestAnimationFrame(step);
    });
    return { times, intervals, nodes: data.nodes.length, links: data.links.length, dangling };
  }, runs);
  if (threeD.dangling !== 0) throw new Error(`3D holds ${threeD.dangling} links with a missing end`);
  if (threeD.links !== keptLinks) throw new Error(`3D holds ${threeD.links} links, expected ${keptLinks}`);
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await page.context().close();
  return { keptLinks, twoD, threeD };
}

const browser = await launchBrowser();
try {
  for (const notes of sizes) {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-graph-bench-"));
    const home = path.join(tmp, "home");
    const vault = path.join(tmp, "vault");
    fs.mkdirSync(home);
    fs.mkdirSync(vault);
    makeVault(vault, notes);
    const server = await startServer(home, vault);
    try {
      await waitIndexed(server.invoke, notes);
      const current = await server.invoke("app_settings_get");
      const settings = { ...(current.ok && current.value ? current.value : {}), last_opened_vault: vault };
      await server.invoke("app_settings_set", { settings });
      const r = await measure(browser, server.url, server.invoke, notes);
      console.log(`graph ${notes} notes: ${r.keptLinks} links`);
      console.log(`graph 2D full redraw ${notes} notes: ${fmt(median(r.twoD.times))} ms (median of ${runs}, max ${fmt(Math.max(...r.twoD.times))})`);
      console.log(`graph 3D frame render ${notes} notes: ${fmt(median(r.threeD.times))} ms (median of ${runs}, max ${fmt(Math.max(...r.threeD.times))})`);
      console.log(`graph 3D animation frame interval ${notes} notes: ${fmt(median(r.threeD.intervals))} ms (median of ${runs})`);
    } finally {
      server.child.kill("SIGTERM");
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close();
}
