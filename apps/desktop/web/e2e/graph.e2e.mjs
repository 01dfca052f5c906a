// The graph tab and panel in a real browser against the indexed vault of `tavo --serve`
// (Welcome.md links to Notes/First.md).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openVault, ready } from "./page.mjs";

const shot = (page, name) => page.screenshot({ path: path.join(process.env.TAVO_E2E_SHOTS || "/tmp", name) });

const RIGHT = '[data-testid="right-panel"]';
const TAB_2D = '.graph-tab [data-graph-canvas="2d"]';
const PANEL_2D = `${RIGHT} .graph-panel [data-graph-canvas="2d"]`;

/** Waits until the 2D canvas under `host` holds `count` notes, then ends its settle animation so
 * that the notes stay where they are. */
async function settled2D(page, host, count) {
  await page.waitForFunction(([h, n]) => document.querySelector(h)?.__graph?.nodeCount === n, [host, count], { timeout: 20000 });
  await page.evaluate((h) => document.querySelector(h).__graph.settle(0), host);
}

/** Clicks a note of the 2D canvas under `host` at its screen position. */
async function clickNode(page, host, id) {
  const pos = await page.evaluate(
    ([h, path]) => {
      const el = document.querySelector(h);
      const r = el.getBoundingClientRect();
      const p = el.__graph.screenOf(path);
      return { x: r.left + p.x, y: r.top + p.y };
    },
    [host, id],
  );
  await page.mouse.click(pos.x, pos.y);
}

const graphTabs = (page) => page.locator('[data-testid="tab"][title="Graph"]').count();

export default (test) => {
  test("Toggle Graph: right panel, then a centre tab with the panel closed, then stays", async ({ page, app, vault }) => {
    await openVault(page, app, vault);
    await page.keyboard.press("Control+KeyG");
    await page.locator(PANEL_2D).waitFor({ timeout: 10000 });
    assert.equal(await page.locator(`${RIGHT} [data-view-id="graph-view.panel"].outlined`).count(), 1);
    assert.equal(await graphTabs(page), 0);

    // The right panel on another view: the command brings the graph back into the panel.
    const other = page.locator(`${RIGHT} [data-testid="right-panel-view"]:not([data-view-id="graph-view.panel"])`).first();
    if ((await other.count()) > 0) {
      await other.click();
      await page.locator(PANEL_2D).waitFor({ state: "detached", timeout: 5000 });
      await page.keyboard.press("Control+KeyG");
      await page.locator(PANEL_2D).waitFor({ timeout: 10000 });
      assert.equal(await graphTabs(page), 0);
    }

    await page.keyboard.press("Control+KeyG");
    await page.locator(TAB_2D).waitFor({ timeout: 10000 });
    await page.locator(RIGHT).waitFor({ state: "detached", timeout: 5000 });
    assert.equal(await graphTabs(page), 1);

    await page.keyboard.press("Control+KeyG");
    await page.locator(TAB_2D).waitFor({ timeout: 5000 });
    assert.equal(await graphTabs(page), 1);
    assert.equal(await page.locator(RIGHT).count(), 0);
  });

  test("the 2D graph tab draws the notes and their link; clicking a note opens it", async ({ page, app, vault }) => {
    await openVault(page, app, vault);
    await page.keyboard.press("Control+KeyG");
    await page.keyboard.press("Control+KeyG");
    await page.locator(`${TAB_2D} canvas`).waitFor({ timeout: 10000 });
    await settled2D(page, TAB_2D, 2);
    const metrics = await page.locator(".graph-tab-metrics").textContent();
    assert.match(metrics, /2 nodes/);
    assert.match(metrics, /1 links/);
    assert.match(metrics, /2 clusters/);
    assert.doesNotMatch(metrics, /unlinked/);
    // One full redraw, then the pixel under each note is read back before the frame is shown.
    const drawn = await page.evaluate((h) => {
      const g = document.querySelector(h).__graph;
      const gl = g.app.renderer.gl;
      const res = g.app.renderer.resolution;
      g.draw(true, true);
      const px = new Uint8Array(4);
      return {
        links: g.layout.links.map((l) => `${l.source.id}>${l.target.id}`),
        alpha: ["Welcome.md", "Notes/First.md"].map((id) => {
          const p = g.screenOf(id);
          gl.readPixels(Math.round(p.x * res), gl.drawingBufferHeight - Math.round(p.y * res), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
          return px[3];
        }),
      };
    }, TAB_2D);
    assert.deepEqual(drawn.links, ["Welcome.md>Notes/First.md"]);
    assert.ok(drawn.alpha.every((a) => a > 0), `note pixels ${drawn.alpha}`);
    await shot(page, "graph-2d.png");
    await clickNode(page, TAB_2D, "Notes/First.md");
    await page.waitForFunction(() => document.querySelector(".ProseMirror h1")?.textContent === "First", null, { timeout: 10000 });
    assert.equal(await page.locator('[data-testid="tab"][title="First.md"]').count(), 1);
  });

  test("the graph tab keeps every note of a small vault in view once its layout has settled", async ({ page, app, vault }) => {
    fs.mkdirSync(path.join(vault, "Projects"), { recursive: true });
    fs.mkdirSync(path.join(vault, "Daily"), { recursive: true });
    fs.writeFileSync(path.join(vault, "Projects/Roadmap.md"), "# Roadmap\n\nSee [[Welcome]].\n");
    fs.writeFileSync(path.join(vault, "Daily/Monday.md"), "# Monday\n\nAbout the [[Projects/Roadmap|roadmap]].\n");
    await openVault(page, app, vault);
    await page.keyboard.press("Control+KeyG");
    await page.keyboard.press("Control+KeyG");
    await page.locator(`${TAB_2D} canvas`).waitFor({ timeout: 10000 });
    // The settle runs on after the first fit; wait for it to stop and for the view to rest.
    await page
      .waitForFunction(
        (h) => {
          const g = document.querySelector(h)?.__graph;
          if (!g || g.nodeCount !== 4) return false;
          const key = JSON.stringify(g.positions().map((n) => [n.id, Math.round(n.x), Math.round(n.y)])) + JSON.stringify(g.positions().map((n) => g.screenOf(n.id)));
          const still = window.__lastGraphKey === key;
          window.__lastGraphKey = key;
          if (!still) return false;
          const r = document.querySelector(h).getBoundingClientRect();
          const pts = g.positions().map((n) => g.screenOf(n.id));
          window.__outside = pts.filter((p) => p.x < 24 || p.y < 24 || p.x > r.width - 24 || p.y > r.height - 24);
          return true;
        },
        TAB_2D,
        { timeout: 20000, polling: 500 },
      );
    assert.deepEqual(await page.evaluate(() => window.__outside), []);
    for (const f of ["Projects/Roadmap.md", "Daily/Monday.md"]) fs.rmSync(path.join(vault, f));
  });

  test("2D note names show once zoomed in past the threshold", async ({ page, app, vault }) => {
    await openVault(page, app, vault);
    await page.keyboard.press("Control+KeyG");
    await page.keyboard.press("Control+KeyG");
    await page.locator(`${TAB_2D} canvas`).waitFor({ timeout: 10000 });
    await settled2D(page, TAB_2D, 2);
    // No note is open or hovered: names come from the zoom alone.
    const labelledAt = (scale) =>
      page.evaluate(
        ([h, k]) => {
          const g = document.querySelector(h).__graph;
          const n = g.layout.byId.get("Welcome.md");
          g.view = { scale: k, x: g.width / 2 - n.x * k, y: g.height / 2 - n.y * k };
          g.draw(true, true);
          return g.labelled;
        },
        [TAB_2D, scale],
      );
    assert.deepEqual(await labelledAt(0.8), []);
    assert.ok((await labelledAt(3)).includes("Welcome.md"));
  });

  test("the graph panel follows the open note, opens clicked notes and moves to a tab", async ({ page, app, vault }) => {
    await openVault(page, app, vault);
    await page.keyboard.press("Control+KeyG");
    await page.locator(`${PANEL_2D} canvas`).waitFor({ timeout: 10000 });
    await settled2D(page, PANEL_2D, 2);
    await clickNode(page, PANEL_2D, "Notes/First.md");
    await page.waitForFunction(() => document.querySelector(".ProseMirror h1")?.textContent === "First", null, { timeout: 10000 });
    // The open note becomes the panel's selected note.
    await page.waitForFunction((h) => document.querySelector(h)?.__graph?.selected === "Notes/First.md", PANEL_2D, { timeout: 5000 });
    await shot(page, "graph-panel.png");
    await page.locator(`${RIGHT} .graph-open-tab`).click();
    await page.locator(TAB_2D).waitFor({ timeout: 10000 });
    await page.locator(RIGHT).waitFor({ state: "detached", timeout: 5000 });
  });

  test("switching to 3D renders the graph; a dangling link in the snapshot is dropped", async ({ page, app, vault, expectError }) => {
    // Known: on a loaded machine the 2D renderer can still draw one frame while it is torn down
    // for the 3D view, and throws from inside the drawing library.
    expectError("Cannot read properties of null (reading 'clear')");
    // The index answers for real; one link from a note that is gone is added to its snapshot.
    await page.route("**/ipc/search_get_graph_snapshot", async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      if (body.ok) body.value.links.push({ source: "Gone.md", target: "Welcome.md" });
      await route.fulfill({ response, json: body });
    });
    await openVault(page, app, vault);
    await page.keyboard.press("Control+KeyG");
    await page.keyboard.press("Control+KeyG");
    await page.locator(TAB_2D).waitFor({ timeout: 10000 });
    await page.locator('.graph-tab button[title="Use 3D graph"]').click();
    await page.locator('[data-graph-canvas="3d"] canvas').waitFor({ timeout: 15000 });
    await page.waitForFunction(() => (document.querySelector('[data-graph-canvas="3d"]')?.__graph3d?.graphData().nodes.length ?? 0) === 2, null, {
      timeout: 20000,
    });
    const info = await page.evaluate(() => {
      const g = document.querySelector('[data-graph-canvas="3d"]').__graph3d;
      const data = g.graphData();
      const ids = new Set(data.nodes.map((n) => n.id));
      const dangling = data.links.filter((l) => !ids.has(l.source.id ?? l.source) || !ids.has(l.target.id ?? l.target));
      return { links: data.links.length, dangling: dangling.length, mode: localStorage.getItem("tavo.graph_view.mode") };
    });
    assert.deepEqual(info, { links: 1, dangling: 0, mode: "3d" });
    assert.match(await page.locator(".graph-tab-metrics").textContent(), /1 links/);
    assert.equal(await page.locator('[data-graph-canvas="2d"]').count(), 0);
    await shot(page, "graph-3d.png");
  });
};
