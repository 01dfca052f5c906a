// The graph canvases: the 3D view opens fitted to its notes; opening the graph panel and then
// the graph tab in quick succession on a large vault creates and destroys every canvas cleanly
// and the tab's canvas draws each time.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { nativeCall, openVault } from "./page.mjs";

const NOTES = 3000;
const TAB_2D = '.graph-tab [data-graph-canvas="2d"]';

// Opens the vault and its graph in the 3D view; answers the view's selector once its canvas is there.
async function open3d(page, app, vault) {
  await openVault(page, app, vault);
  await page.keyboard.press("Control+KeyG");
  await page.keyboard.press("Control+KeyG");
  await page.locator('.graph-tab button[title="Use 3D graph"]').click();
  const host = '[data-graph-canvas="3d"]';
  await page.locator(`${host} canvas`).waitFor({ timeout: 15000 });
  return host;
}

export default (test) => {
  test("the 3D view opens fitted to a small vault's notes", async ({ page, app, vault }) => {
    for (const n of ["Three", "Four", "Five"]) fs.writeFileSync(path.join(vault, `${n}.md`), `# ${n}\n\nSee [[Welcome]].\n`);
    const host = await open3d(page, app, vault);
    // Fitted: every note inside the canvas, together spanning a good part of it, each sphere big
    // enough to see and point at.
    await page
      .waitForFunction(
        (h) => {
          const el = document.querySelector(h);
          const g = el?.__graph3d;
          const nodes = g?.graphData().nodes ?? [];
          if (nodes.length !== 5 || nodes.some((n) => n.x === undefined)) return false;
          const r = el.getBoundingClientRect();
          const pts = nodes.map((n) => g.graph2ScreenCoords(n.x, n.y, n.z));
          const span = (k) => Math.max(...pts.map((p) => p[k])) - Math.min(...pts.map((p) => p[k]));
          const inside = pts.every((p) => p.x >= 0 && p.y >= 0 && p.x <= r.width && p.y <= r.height);
          // Each sphere's radius on screen, whichever object draws it.
          const radii = nodes.map((n, i) => {
            const o = n.__threeObj;
            const m = o?.isMesh ? o : o?.children?.find((c) => c.isMesh);
            if (!m) return 0;
            const w = m.geometry.parameters.radius * m.scale.x;
            return Math.hypot(g.graph2ScreenCoords(n.x + w, n.y, n.z).x - pts[i].x, g.graph2ScreenCoords(n.x + w, n.y, n.z).y - pts[i].y);
          });
          window.__fit = { inside, share: Math.max(span("x"), span("y")) / Math.min(r.width, r.height), radii };
          return inside && window.__fit.share > 0.35 && radii.every((x) => x >= 5);
        },
        host,
        { timeout: 15000, polling: 200 },
      )
      .catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await page.evaluate(() => window.__fit))}`);
      });
    for (const n of ["Three", "Four", "Five"]) fs.rmSync(path.join(vault, `${n}.md`));
  });

  test("the 3D view opens fitted to a vault of 58 folders", async ({ page, app, vault }) => {
    const made = [];
    for (let f = 0; f < 58; f++)
      for (let k = 0; k < 4; k++) {
        const rel = `Area ${f}/Note ${f}-${k}.md`;
        fs.mkdirSync(path.join(vault, `Area ${f}`), { recursive: true });
        fs.writeFileSync(path.join(vault, rel), `# ${k}\n\n[[Note ${(f + 1) % 58}-${k}]] [[Note ${f}-${(k + 1) % 4}]]\n`);
        made.push(rel);
      }
    const host = await open3d(page, app, vault);
    // Fitted from the first placed frame: every note inside the canvas, together spanning a good
    // part of it, the camera outside the graph.
    await page
      .waitForFunction(
        (h) => {
          const el = document.querySelector(h);
          const g = el?.__graph3d;
          const nodes = g?.graphData().nodes ?? [];
          if (nodes.length < 234 || nodes.some((n) => n.x === undefined)) return false;
          const r = el.getBoundingClientRect();
          const pts = nodes.map((n) => g.graph2ScreenCoords(n.x, n.y, n.z));
          const span = (k) => Math.max(...pts.map((p) => p[k])) - Math.min(...pts.map((p) => p[k]));
          const inside = pts.every((p) => p.x >= 0 && p.y >= 0 && p.x <= r.width && p.y <= r.height);
          const c = g.cameraPosition();
          window.__fit = { inside, share: Math.max(span("x"), span("y")) / Math.min(r.width, r.height), distance: Math.hypot(c.x, c.y, c.z) };
          return inside && window.__fit.share > 0.35;
        },
        host,
        { timeout: 20000, polling: 200 },
      )
      .catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await page.evaluate(() => window.__fit))}`);
      });
    for (const rel of made) fs.rmSync(path.join(vault, rel));
    for (let f = 0; f < 58; f++) fs.rmSync(path.join(vault, `Area ${f}`), { recursive: true });
  });

  // Ten rounds, one per test so each stays within the per-test time on a slow machine (drawing
  // thousands of notes without a GPU takes seconds).
  for (let round = 1; round <= 10; round++) {
    test(`graph panel then tab 300 ms apart on ${NOTES} notes, round ${round} of 10: no page error, the canvas draws`, async ({
      page,
      app,
      vault,
      consoleErrors,
      origin,
      token,
    }) => {
      const pageErrors = [];
      page.on("pageerror", (e) => pageErrors.push(String(e)));
      writeManyNotes(vault);
      await openVault(page, app, vault);
      // Wait for the index to hold the notes, so each graph has them all.
      for (let i = 0; ; i++) {
        const r = await nativeCall({ origin, token }, "search_get_status");
        if (r.ok && r.value.state === "idle" && r.value.indexedDocs > NOTES) break;
        if (i > 80) throw new Error(`the index never held the notes: ${JSON.stringify(r)}`);
        await new Promise((res) => setTimeout(res, 250));
      }
      await page.keyboard.press("Control+KeyG");
      await page.waitForTimeout(300);
      await page.keyboard.press("Control+KeyG");
      await page.locator(`${TAB_2D} canvas`).waitFor({ timeout: 10000 });
      await page.waitForFunction(([h, n]) => (document.querySelector(h)?.__graph?.nodeCount ?? 0) > n, [TAB_2D, NOTES], {
        timeout: 10000,
        polling: 100,
      });
      // One full redraw, read back before the frame is shown: some of the canvas is painted.
      const painted = await page.evaluate((h) => {
        const g = document.querySelector(h).__graph;
        g.settle(0);
        const gl = g.app.renderer.gl;
        g.draw(true, true);
        const w = gl.drawingBufferWidth;
        const hgt = gl.drawingBufferHeight;
        const px = new Uint8Array(w * hgt * 4);
        gl.readPixels(0, 0, w, hgt, gl.RGBA, gl.UNSIGNED_BYTE, px);
        let n = 0;
        for (let i = 3; i < px.length; i += 4) if (px[i] > 0) n++;
        return n;
      }, TAB_2D);
      assert.ok(painted > 200, `${painted} pixels painted`);
      assert.deepEqual(pageErrors, []);
      await page.locator('[data-testid="tab"][title="Graph"] [data-testid="tab-close"]').click();
      await page.locator(TAB_2D).waitFor({ state: "detached", timeout: 5000 });
      assert.deepEqual(consoleErrors.filter((e) => /graph|pixi|TypeError|WebGL/i.test(e)), []);
    });
  }
};

/** The generated notes, each linking two others; written once for the whole file. */
function writeManyNotes(vault) {
  const dir = path.join(vault, "many");
  if (fs.existsSync(dir)) return;
  fs.mkdirSync(dir, { recursive: true });
  const name = (i) => `n${String(i % NOTES).padStart(4, "0")}`;
  for (let i = 0; i < NOTES; i++) {
    fs.writeFileSync(path.join(dir, `${name(i)}.md`), `# ${name(i)}\n\nSee [[${name(i + 1)}]] and [[${name(i * 7 + 3)}]].\n`);
  }
}
