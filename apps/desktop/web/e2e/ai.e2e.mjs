// The assistant's settings page against `tavo --serve`: the Gemini key goes to the credential
// store only.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openVault } from "./page.mjs";

function filesUnder(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

export default (test) => {
  test("a Gemini key saved in the settings is in the credential store and in no file", async ({ page, app, vault, home }) => {
    const token = await page.evaluate(() => window.__e2e.token);
    await openVault(page, app, vault);
    await page.keyboard.press("Control+Comma");
    await page.click('[data-testid="settings-nav"][data-entry="plugin:ai-chat.settings"]');
    // The section loads the configuration on mount; edits start once that load is done.
    await page.locator('[data-testid="ai-settings-tool-count"]').waitFor({ timeout: 10000 });
    await page.waitForTimeout(1000);
    await page.selectOption('[data-testid="ai-settings-provider"]', { label: "My Gemini API key" });
    const key = "AIzaTestKey-0123456789-unique";
    await page.fill('[data-testid="ai-settings-api-key"]', key);
    await page.click('[data-testid="ai-settings-save"]');
    await page.locator('[data-testid="ai-settings-save"]', { hasText: /^Save$/ }).waitFor({ timeout: 10000 });
    // The harness's client does not outlive the reload: the command goes from the page itself.
    const stored = await page.evaluate(async (t) => {
      const res = await fetch("/ipc/plugin_get_settings_with_secrets", {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${t}` },
        body: JSON.stringify({ pluginId: "ai-chat", secureKeys: ["apiKey"] }),
      });
      return res.json();
    }, token);
    assert.equal(stored.ok, true, JSON.stringify(stored));
    assert.equal(stored.value.apiKey, key, JSON.stringify(stored));
    assert.equal(stored.value.provider, "gemini");
    for (const f of [...filesUnder(home), ...filesUnder(vault)]) {
      assert.ok(!fs.readFileSync(f).includes(key), `the key is in ${f}`);
    }
  });
};
