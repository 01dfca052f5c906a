// Quick search typed while the index is being rebuilt says so, and shows the hits once the
// index is idle again.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { nativeCall, openVault } from "./page.mjs";

const NOTES = 3000;

export default (test) => {
  test("quick search during indexing shows the indexing state, then the hits", async ({ page, app, vault, skip, origin, token }) => {
    const dir = path.join(vault, "bulk");
    fs.mkdirSync(dir, { recursive: true });
    const body = Array.from({ length: 30 }, (_, i) => `Line ${i} of filler text about gardens, rivers and stones.`).join("\n");
    for (let i = 0; i < NOTES; i++) fs.writeFileSync(path.join(dir, `note-${String(i).padStart(4, "0")}.md`), `# Note ${i}\n\n${body}\n`);
    // Sorted last, so a rebuild reaches it late.
    fs.writeFileSync(path.join(dir, "zz-needle.md"), "# Needle\n\nThe capybaraword is here.\n");
    await openVault(page, app, vault);
    const rebuilt = await nativeCall({ origin, token }, "search_request_rebuild");
    assert.ok(rebuilt.ok, JSON.stringify(rebuilt));
    await page.keyboard.press("Control+KeyP");
    await page.locator(".search-dialog .search-input").fill("capybaraword");
    const sawIndexing = await page
      .locator("[data-search-indexing]")
      .waitFor({ timeout: 3000 })
      .then(() => true, () => false);
    const hit = page.locator(".search-dialog .search-hit .search-hit-path", { hasText: "bulk/zz-needle.md" });
    await hit.waitFor({ timeout: 25000 });
    if (!sawIndexing) skip("the rebuild ended before the query was typed");
    // Once idle the note is gone and the answer stands.
    await page.locator("[data-search-indexing]").waitFor({ state: "detached", timeout: 5000 });
    // The query asked again once idle may still be answering: wait for its list, then count it.
    await page.waitForFunction(() => document.querySelectorAll(".search-dialog .search-hit").length > 0, null, { timeout: 5000 });
    await page.waitForTimeout(200);
    assert.equal(await page.locator(".search-dialog .search-hit").count(), 1);
  });
};
