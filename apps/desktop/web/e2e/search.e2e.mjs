// Quick and advanced search in a real browser against the indexed vault of `tavo --serve`.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openVault, ready } from "./page.mjs";

const GUIDE = "# Guide\n\n## Setup\n\nInstall first.\n\n## Usage\n\nThe quokkaword lives here.\n";

/** Writes a note into the vault and waits until the index returns it for a query. */
async function indexed(app, vault, rel, text, query) {
  const file = path.join(vault, rel);
  if (!fs.existsSync(file) || fs.readFileSync(file, "utf8") !== text) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  }
  for (let i = 0; i < 100; i++) {
    const r = await app.invoke("search_query_simple", { query, maxResults: 5 });
    if (r.ok && r.value.items.some((h) => h.docId === rel)) return;
    await new Promise((res) => setTimeout(res, 100));
  }
  throw new Error(`${rel} was not indexed`);
}

/** The caret's enclosing block in the editor. */
const caretBlock = (page) =>
  page.evaluate(() => {
    const sel = window.getSelection();
    const node = sel?.anchorNode;
    const el = node && (node.nodeType === 1 ? node : node.parentElement);
    const block = el?.closest("h1,h2,h3,p");
    return block ? `${block.tagName}:${block.textContent}` : null;
  });

export default (test) => {
  test("quick search finds a note and opens it at the hit's section", async ({ page, app, vault }) => {
    await ready(page);
    await indexed(app, vault, "Guide.md", GUIDE, "quokkaword");
    await openVault(page, app, vault);
    await page.keyboard.press("Control+KeyP");
    const input = page.locator(".search-dialog .search-input");
    await input.waitFor({ timeout: 5000 });
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("search-input")), true);
    await input.fill("quokkaword");
    const hit = page.locator(".search-dialog .search-hit").first();
    await hit.waitFor({ timeout: 5000 });
    assert.equal(await hit.locator(".search-hit-path").textContent(), "Guide.md");
    assert.equal(await hit.locator(".search-hit-section").textContent(), "Guide / Usage");
    assert.equal(await hit.getAttribute("aria-selected"), "true");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await page.locator(".search-dialog").waitFor({ state: "detached", timeout: 5000 });
    await page.waitForFunction(
      () => {
        const n = window.getSelection()?.anchorNode;
        const el = n && (n.nodeType === 1 ? n : n.parentElement);
        return el?.closest("h2")?.textContent === "Usage";
      },
      null,
      { timeout: 5000 },
    );
    assert.equal(await caretBlock(page), "H2:Usage");
    await page.screenshot({ path: path.join(process.env.TAVO_E2E_SHOTS || "/tmp", "quick-search-opened.png") });
  });

  test("snippets mark the term, show a wikilink's text, and a note's hits sit together", async ({ page, app, vault }) => {
    await ready(page);
    const text = "# Wombat notes\n\nSee [[Guide|the guide]] about the wombatword.\n\n## Wombatword habits\n\nA wombatword sleeps.\n";
    await indexed(app, vault, "Wombat.md", text, "wombatword");
    await openVault(page, app, vault);
    await page.keyboard.press("Control+KeyP");
    await page.locator(".search-dialog .search-input").fill("wombatword");
    const hits = page.locator('.search-dialog .search-hit[data-doc-id="Wombat.md"]');
    await hits.nth(1).waitFor({ timeout: 5000 });
    const snippets = await hits.locator(".search-hit-snippet").allTextContents();
    assert.ok(snippets.some((t) => t.includes("See the guide about the wombatword.")), JSON.stringify(snippets));
    assert.ok(snippets.every((t) => !t.includes("[[")), JSON.stringify(snippets));
    const marks = await page.locator(".search-dialog .search-hit mark").allTextContents();
    assert.ok(marks.length >= 2 && marks.every((m) => m.toLowerCase() === "wombatword"), JSON.stringify(marks));
    // Only the first hit of the note names it; the others follow it.
    const count = await hits.count();
    assert.equal(await hits.locator(".search-hit-path").count(), 1);
    assert.equal(await page.locator(".search-dialog .search-hit.more").count(), count - 1);
    const heading = hits.filter({ has: page.locator(".search-hit-section", { hasText: "Wombatword habits" }) }).filter({ hasText: "Heading" });
    if (await heading.count()) assert.equal(await heading.locator(".search-hit-snippet").count(), 0);
  });

  test("Escape closes quick search; Enter without hits keeps it open", async ({ page }) => {
    await ready(page);
    await page.keyboard.press("Control+KeyP");
    const input = page.locator(".search-dialog .search-input");
    await input.waitFor({ timeout: 5000 });
    await input.fill("zzzznothingmatcheszzzz");
    await page.locator(".search-dialog .search-note", { hasText: "No matches found." }).waitFor({ timeout: 5000 });
    await page.keyboard.press("Enter");
    assert.equal(await page.locator(".search-dialog").count(), 1);
    await page.keyboard.press("Escape");
    await page.locator(".search-dialog").waitFor({ state: "detached", timeout: 5000 });
  });

  test("every key typed right after Ctrl+U reaches the advanced-search input", async ({ page, app, vault }) => {
    await ready(page);
    await openVault(page, app, vault);
    const input = page.locator(".search-tab .search-input");
    for (let round = 0; round < 5; round++) {
      // From the editor of a note, as a user does, and then from the tab left open.
      await page.click('[data-testid="explorer-row"][data-path="Welcome.md"]');
      await page.waitForSelector(".tavo-editor h1", { timeout: 10000 });
      await page.click(".tavo-editor h1");
      await page.keyboard.press("Control+KeyU");
      await page.keyboard.type(`word${round}`);
      await input.waitFor({ timeout: 5000 });
      assert.equal(await input.inputValue(), `word${round}`, `round ${round}`);
      await input.fill("");
    }
    assert.equal(fs.readFileSync(path.join(vault, "Welcome.md"), "utf8"), "# Welcome\n\nSee [[Notes/First]].\n");
  });

  test("advanced search runs a regular-expression query through the native side", async ({ page, app, vault }) => {
    await ready(page);
    await indexed(app, vault, "Guide.md", GUIDE, "quokkaword");
    const r = await app.invoke("search_query_advanced", { request: { query: "quokka\\w+", caseSensitive: true, maxResults: 20 } });
    assert.ok(r.ok, JSON.stringify(r));
    assert.ok(r.value.items.some((h) => h.docId === "Guide.md"));
    await page.keyboard.press("Control+KeyU");
    const input = page.locator(".search-tab .search-input");
    await input.waitFor({ timeout: 5000 });
    await page.locator(".search-status", { hasText: "Status: idle" }).waitFor({ timeout: 8000 });
    // The tab's input has the focus: typed text goes into it.
    await page.keyboard.type("quokkaword");
    assert.equal(await input.inputValue(), "quokkaword");
    await page.locator(".search-tab .search-hit").first().waitFor({ timeout: 5000 });
    assert.match(await page.locator(".search-status").textContent(), /result\(s\)/);
    // The mode and case controls: a regular expression, then the same in the wrong case.
    assert.equal(await page.isDisabled("[data-search-case]"), true);
    await page.click('[data-search-mode="regex"]');
    assert.equal(await page.getAttribute('[data-search-mode="regex"]', "aria-checked"), "true");
    await input.fill("QUOKKA\\w+");
    await page.locator(".search-tab .search-hit").first().waitFor({ timeout: 5000 });
    await page.click("[data-search-case]");
    await page.locator(".search-tab .search-note", { hasText: "No matches found." }).waitFor({ timeout: 5000 });
    await page.screenshot({ path: path.join(process.env.TAVO_E2E_SHOTS || "/tmp", "advanced-search.png") });
  });
};
