// A graph snapshot of more than a megabyte reaches the page whole: the page's bridge client takes a
// body that large in one piece before reading it as text.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { openVault } from "./page.mjs";

const NOTES = 1000;
// Long names with multi-byte characters, so that a thousand notes make more than a megabyte.
const FOLDER = `Große Sammlung ${"of rather long folder names ".repeat(3).trim()}`;
const note = (i) => `Note ${i} café 日本 ${"with a long tail ".repeat(4).trim()}`;

export const testTimeoutMs = 120000;

export default (test) => {
  test("a snapshot of more than a megabyte is drawn whole in the graph tab", async ({ page, app, vault, origin, token }) => {
    fs.mkdirSync(path.join(vault, FOLDER), { recursive: true });
    for (let i = 0; i < NOTES; i++)
      fs.writeFileSync(path.join(vault, FOLDER, `${note(i)}.md`), `# ${i}\n\nNext: [[${note((i + 1) % NOTES)}]]\n`);
    assert.ok((await app.invoke("search_request_rebuild")).ok);
    const deadline = Date.now() + 90000;
    for (;;) {
      const s = await app.invoke("search_get_status");
      if (s.ok && s.value.state === "idle" && s.value.indexedDocs === NOTES + 2) break;
      assert.ok(Date.now() < deadline, `index: ${JSON.stringify(s)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    const res = await fetch(`${origin}/ipc/search_get_graph_snapshot`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: "{}",
    });
    const length = Number(res.headers.get("content-length"));
    assert.ok(length > 1 << 20, `${length} bytes`);
    const expected = (await res.json()).value;
    assert.equal(expected.nodes.length, NOTES + 2);

    await openVault(page, app, vault);
    await page.keyboard.press("Control+KeyG");
    await page.keyboard.press("Control+KeyG");
    const host = '.graph-tab [data-graph-canvas="2d"]';
    await page.waitForFunction((n) => document.querySelector('.graph-tab [data-graph-canvas="2d"]')?.__graph?.nodeCount === n, NOTES + 2, {
      timeout: 60000,
    });
    const metrics = await page.locator(".graph-tab-metrics").textContent();
    assert.match(metrics, new RegExp(`${NOTES + 2} nodes`));
    assert.match(metrics, new RegExp(`${expected.links.length} links`));
    // The last note's id, multi-byte characters and all, is one the page knows.
    const last = `${FOLDER}/${note(NOTES - 1)}.md`;
    assert.notEqual(await page.evaluate(([h, id]) => document.querySelector(h).__graph.screenOf(id), [host, last]), null);
  });
};
