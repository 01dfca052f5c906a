// The sync plug-in in a signed-out window: the pill stays hidden, the settings section explains
// what is missing and refuses to start, and file changes rescan without page errors.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { ready } from "./page.mjs";

async function openSync(page) {
  await ready(page);
  await page.keyboard.press("Control+Comma");
  await page.waitForSelector('[data-testid="settings-view"]');
  await page.click('[data-testid="settings-nav"][data-entry="plugin:core-sync.settings"]');
  await page.waitForSelector('[data-testid="sync-phrase-section"]');
}

export default (test) => {
  test("signed out: the pill is hidden and the page asks for an account", async ({ page }) => {
    await openSync(page);
    assert.equal(await page.$('[data-testid="sync-pill"]'), null);
    const banner = await page.textContent(".settings-page");
    assert.match(banner, /Account required/);
    assert.match(banner, /Sign in before connecting this vault to sync\./);
    assert.ok(await page.isEnabled('[data-testid="sync-sign-in"]'));
    assert.equal(await page.$eval('[data-testid="sync-phrase-section"] > div', (el) => el.parentElement.classList.contains("sync-blocked")), true);
    assert.ok(await page.isDisabled('[data-testid="sync-page-sync-now"]'));
    assert.ok(await page.isDisabled('[data-testid="sync-page-recompute"]'));
    await page.click('[data-testid="sync-workspace-create"]');
    await page.waitForSelector('[data-testid="sync-error"] >> text=Sign in again before syncing.');
    // The phrase field is a password field the browser neither spell-checks nor fills in.
    const field = await page.$eval('[data-testid="sync-phrase-input"]', (el) => [el.type, el.getAttribute("spellcheck"), el.getAttribute("autocomplete")]);
    assert.deepEqual(field, ["password", "false", "off"]);
  });

  test("file changes and the poll refresh quietly", async ({ page, vault }) => {
    await ready(page);
    // Without a configured vault every refresh fails quietly: no page error, no pill.
    for (let i = 0; i < 5; i++) fs.writeFileSync(path.join(vault, `Later${i}.md`), "# Later\n");
    await page.waitForTimeout(800);
    assert.equal(await page.$('[data-testid="sync-pill"]'), null);
  });
};
