// The application as a new user meets it: the vault given on the command line, choosing a
// folder by its path where no folder picker exists, and resetting every setting.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { ready } from "./page.mjs";
import { startServer } from "./server.mjs";

const rows = (page) => page.$$eval('[data-testid="explorer-row"]', (els) => els.map((e) => e.dataset.path));

// The native side over the loopback wire contract from the test itself (survives page reloads).
const native = (origin, token) => async (name, args = {}) => {
  const res = await fetch(`${origin}/ipc/${encodeURIComponent(name)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify(args),
  });
  return res.json();
};

async function openGeneralSettings(page) {
  await page.keyboard.press("Control+Comma");
  await page.waitForSelector('[data-testid="settings-view"]');
  await page.click('[data-testid="settings-nav"][data-entry="general"]');
}

export default (test) => {
  test("serve mode keeps its address across starts, and the open page waits for the server and comes back", async ({ browser }) => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-serve-address-"));
    const home = path.join(work, "home");
    const vault = path.join(work, "vault");
    fs.mkdirSync(home);
    fs.mkdirSync(vault);
    fs.writeFileSync(path.join(vault, "Welcome.md"), "# Welcome\n");
    const stop = async (server) => {
      if (server.child.exitCode === null) {
        const exited = new Promise((r) => server.child.once("exit", r));
        server.child.kill("SIGTERM");
        await exited;
      }
    };
    let server = await startServer(home, vault);
    const context = await browser.newContext();
    try {
      const file = path.join(home, ".tavo", "serve.json");
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
      assert.ok(!fs.readFileSync(file, "utf8").includes(server.url), "the file holds the parts, not the printed line");
      const page = await context.newPage();
      await page.goto(server.url);
      await ready(page);
      await page.evaluate(() => (window.__firstStart = true));
      const first = server.url;
      await stop(server);
      await page.getByTestId("server-away").waitFor({ timeout: 20000 });
      assert.match(await page.getByTestId("server-away").textContent(), /not reachable/);
      server = await startServer(home, vault);
      assert.equal(server.url, first);
      // Back on the same address with the same token: the notice goes and the page starts over.
      await page.waitForFunction(() => !window.__firstStart && !document.querySelector('[data-testid="server-away"]'), null, {
        timeout: 30000,
      });
      await ready(page);
      await page.waitForSelector('[data-testid="explorer-row"][data-path="Welcome.md"]', { timeout: 20000 });
      await stop(server);
      // A token others could read is not kept; the port still is.
      fs.chmodSync(file, 0o644);
      server = await startServer(home, vault);
      assert.equal(new URL(server.url).port, new URL(first).port);
      assert.notEqual(server.url, first);
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    } finally {
      await context.close();
      await stop(server);
      fs.rmSync(work, { recursive: true, force: true });
    }
  });

  test("the vault given with --vault is named as soon as the address is out, and a missing one is not", async () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-serve-start-"));
    const home = path.join(work, "home");
    const vault = path.join(work, "vault");
    fs.mkdirSync(home);
    fs.mkdirSync(vault);
    fs.writeFileSync(path.join(vault, "Welcome.md"), "# Welcome\n");
    const stop = async (server) => {
      const exited = new Promise((r) => server.child.once("exit", r));
      server.child.kill("SIGTERM");
      await exited;
    };
    try {
      // Asked before anything else: the open has recorded its root before the address went out.
      let server = await startServer(home, vault, { waitForVault: false });
      assert.deepEqual(await server.invoke("vault_get_current"), { ok: true, value: vault });
      // The page's own open of it answers once the open has finished, with the vault readable.
      assert.deepEqual(await server.invoke("vault_open", { path: vault }), { ok: true, value: null });
      assert.equal((await server.invoke("vault_read_text", { path: "Welcome.md" })).value, "# Welcome\n");
      await stop(server);
      const missing = path.join(work, "missing");
      server = await startServer(home, missing, { waitForVault: false });
      assert.deepEqual(await server.invoke("vault_get_current"), { ok: true, value: null });
      assert.match(server.stderr.join(""), /failed to open vault/);
      await stop(server);
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });

  test("a fresh home shows the vault given with --vault and records it", async ({ page, app, vault, home }) => {
    await ready(page);
    await page.waitForSelector('[data-testid="explorer-row"][data-path="Welcome.md"]', { timeout: 10000 });
    assert.deepEqual(await rows(page), ["Notes", "Welcome.md"]);
    assert.equal(await page.textContent('[data-testid="titlebar-title"]'), path.basename(vault));
    // The page recorded it as the last opened vault, so a later start without --vault finds it.
    const file = path.join(home, ".tavo", "settings.json");
    for (let i = 0; i < 50 && !fs.existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).last_opened_vault, vault);
    assert.equal((await app.invoke("vault_get_current")).value, vault);
    // Shortcut texts off macOS come from the key table.
    assert.equal(await page.getAttribute('.tabbar-actions [data-testid="tab-graph"]', "title"), "Graph (Ctrl+G)");
  });

  test("without a folder picker a typed path opens a vault and a missing folder is refused", async ({ page, vault, origin, token }) => {
    const other = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-e2e-other-"));
    try {
      fs.writeFileSync(path.join(other, "Elsewhere.md"), "# Elsewhere\n");
      await ready(page);
      await page.waitForSelector('[data-testid="explorer-row"][data-path="Welcome.md"]', { timeout: 10000 });

      // Settings: "Browse..." shows the path field; a relative path and a missing folder are refused.
      await openGeneralSettings(page);
      await page.click('[data-testid="settings-browse"]');
      const field = page.locator('[data-testid="settings-pages"] [data-testid="vault-path-field"]');
      await field.locator('[data-testid="vault-path-input"]').fill("notes");
      await field.locator('[data-testid="vault-path-open"]').click();
      assert.match(await field.locator('[data-testid="vault-path-error"]').textContent(), /full path/);
      const missing = path.join(other, "missing");
      await field.locator('[data-testid="vault-path-input"]').fill(missing);
      await field.locator('[data-testid="vault-path-open"]').click();
      await field.locator('[data-testid="vault-path-error"] >> text=/must be an existing directory/').waitFor({ timeout: 5000 });
      // The explorer shows the refused folder and its own way out.
      await page.waitForSelector('[data-testid="explorer-novault"][data-kind="missing"]', { timeout: 5000 });

      // The explorer's "Select Vault" gives the same field; the typed folder opens and is recorded.
      await page.click('[data-testid="select-vault"]');
      const own = page.locator('[data-testid="explorer-novault"] [data-testid="vault-path-field"]');
      await own.locator('[data-testid="vault-path-input"]').fill(other);
      await own.locator('[data-testid="vault-path-input"]').press("Enter");
      await page.waitForSelector('[data-testid="explorer-row"][data-path="Elsewhere.md"]', { timeout: 10000 });
      assert.equal(await page.textContent('[data-testid="settings-vault-path"]'), other);
      assert.notEqual(other, vault);
    } finally {
      await native(origin, token)("vault_open", { path: vault });
      fs.rmSync(other, { recursive: true, force: true });
    }
  });

  test("reset all settings leaves the settings file, layout and tabs at their defaults", async ({ page, app, vault }) => {
    await ready(page);
    await page.waitForSelector('[data-testid="explorer-row"][data-path="Welcome.md"]', { timeout: 10000 });
    const before = (await app.invoke("app_settings_get")).value;
    await app.invoke("app_settings_set", {
      settings: { ...before, last_opened_vault: vault, editor: { ...before.editor, font_size: 21 }, appearance: { ...before.appearance, theme: "light" } },
    });
    await page.click('[data-testid="explorer-row"][data-path="Welcome.md"]');
    await page.waitForSelector('[data-testid="tab"]');
    await page.click('[data-testid="toggle-left-panel"]');
    await openGeneralSettings(page);

    await page.click('[data-testid="settings-reset"]');
    await page.click('[data-testid="settings-reset"]');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="settings-reset"]')?.textContent === "Reset All Settings",
      null,
      { timeout: 10000 },
    );
    await page.waitForTimeout(300);
    assert.equal(await page.locator('[data-testid="settings-reset-failure"]').count(), 0);

    const after = (await app.invoke("app_settings_get")).value;
    assert.equal("last_opened_vault" in after, false, JSON.stringify(after));
    assert.deepEqual([after.editor.font_size, after.appearance.theme, after.disabled_plugins], [16, "system", []]);
    const local = await page.evaluate(() => ({
      keys: Object.keys(localStorage).sort(),
      layout: JSON.parse(localStorage.getItem("layout-state")),
      tabs: JSON.parse(localStorage.getItem("tabs-state")),
    }));
    assert.deepEqual(local.keys, ["layout-state", "settings-cache", "tabs-state"]);
    assert.equal(local.layout.leftPanelOpen, true);
    assert.equal(local.layout.leftPanelWidth, 280);
    assert.deepEqual(local.tabs.tabs.map((t) => t.type), ["settings"]);
    assert.deepEqual(await page.$$eval('[data-testid="tab"]', (els) => els.length), 1);
    assert.equal((await app.invoke("vault_get_current")).value, null);
    await page.waitForSelector('[data-testid="explorer-novault"][data-kind="none"]');
  });

  test("a reset step that fails is shown and the other steps still run", async ({ page, app, expectError }) => {
    expectError("[Settings] Failed to reset settings");
    await page.route("**/ipc/plugin_clear_all_settings", (route) => route.fulfill({ json: { ok: false, error: "disk full" } }));
    await ready(page);
    const before = (await app.invoke("app_settings_get")).value;
    await app.invoke("app_settings_set", { settings: { ...before, editor: { ...before.editor, font_size: 21 } } });
    await openGeneralSettings(page);
    await page.click('[data-testid="settings-reset"]');
    await page.click('[data-testid="settings-reset"]');
    await page.waitForSelector('[data-testid="settings-reset-failure"] >> text=/disk full/', { timeout: 10000 });
    assert.equal((await app.invoke("app_settings_get")).value.editor.font_size, 16);
    assert.deepEqual(await page.$$eval('[data-testid="tab"]', (els) => els.length), 1);
  });
};
