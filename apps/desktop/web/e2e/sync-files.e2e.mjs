// Files sync cannot take, as the page shows them against the stand-in service: two notes whose
// names differ only in letter case, and a note larger than a pack, stop the push, and the pill's
// popover and the settings page name them with what to do; a name that is not UTF-8 is listed as
// not synced; the page says that only Markdown notes are synced.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { desktopEnv, startSessionBus, startStandin } from "../../../../tests/auth/kit.mjs";
import { ready } from "./page.mjs";
import { tavoBinary } from "./server.mjs";

let standin;
let launchEnv;

export const testTimeoutMs = 60000;

export async function server(home) {
  standin = await startStandin();
  const bus = startSessionBus();
  fs.writeFileSync(path.join(home, ".browser-hold"), "");
  const env = { ...desktopEnv(home), DBUS_SESSION_BUS_ADDRESS: bus.address, TAVO_API_URL_OVERRIDE: standin.url };
  launchEnv = { ...process.env, ...env, TAVO_CREDENTIAL_STORE: "memory" };
  return {
    env,
    args: ["--deep-links"],
    stop() {
      standin.stop();
      bus.stop();
    },
  };
}

/** Signs the application in: its login request, the sign-in page's callback, a second launch. */
async function signIn(invoke) {
  const states = async () => Object.keys((await standin.dump()).state.auth?.states ?? {});
  const before = new Set(await states());
  await invoke("auth_open_login");
  const fresh = (await states()).filter((s) => !before.has(s));
  assert.equal(fresh.length, 1);
  const res = await fetch(`${standin.url}/login?client=desktop&state=${fresh[0]}`, { redirect: "manual" });
  execFileSync(tavoBinary, [res.headers.get("location")], { env: launchEnv, stdio: "ignore", timeout: 20000 });
}

async function value(app, name, args) {
  const r = await app.invoke(name, args);
  assert.ok(r.ok, `${name}: ${JSON.stringify(r)}`);
  return r.value;
}

async function syncNow(page) {
  if (!(await page.isVisible('[data-testid="sync-popover"]'))) await page.click('[data-testid="sync-pill"]');
  await page.click('[data-testid="sync-now"]:enabled');
}

const popoverError = (page, text) => page.waitForSelector(`[data-testid="sync-popover-error"]:text-is("${text}")`, { timeout: 20000 });

export default (test) => {
  test("a case pair and an oversized note are named in the popover and on the page", async ({ page, app, vault }) => {
    await ready(page);
    await signIn(app.invoke);
    await app.nextEvent("auth://success", {}, 20000);
    const phrase = await value(app, "sync_generate_recovery_phrase");
    const workspace = await value(app, "sync_create_workspace", { request: { passphrase: phrase } });
    await value(app, "sync_configure_vault", {
      config: { vaultId: "vault_files", rootPath: vault, remoteWorkspaceId: workspace.workspaceId, deviceId: "", rememberWorkspaceKey: true },
    });
    await value(app, "sync_set_enabled", { enabled: true });
    fs.writeFileSync(path.join(vault, "plot.png"), "not a note");
    fs.writeFileSync(Buffer.concat([Buffer.from(`${vault}/r`), Buffer.from([0xff]), Buffer.from(".md")]), "latin-1 name\n");
    fs.writeFileSync(path.join(vault, "Notes.md"), "# Upper\n");
    fs.writeFileSync(path.join(vault, "notes.md"), "# Lower\n");

    const casePair = "Two notes differ only in letter case: Notes.md, notes.md — rename one";
    await page.waitForSelector('[data-testid="sync-pill"]', { timeout: 15000 });
    await syncNow(page);
    await page.waitForSelector('[data-testid="sync-pill"].tone-error >> text=Sync failed', { timeout: 20000 });
    await popoverError(page, casePair);

    await page.keyboard.press("Control+Comma");
    await page.waitForSelector('[data-testid="settings-view"]');
    await page.click('[data-testid="settings-nav"][data-entry="plugin:core-sync.settings"]');
    await page.waitForSelector(`[data-testid="sync-error"] >> text=${casePair}`);
    const status = await page.textContent('[data-testid="sync-status-section"]');
    assert.match(status, /Only Markdown notes \(\.md\) are synced; other files, such as images, stay on this device\./);
    const listed = async () =>
      page.$$eval('[data-testid="sync-unsynced-file"]', (rows) => rows.map((r) => [r.dataset.reason, r.textContent]));
    assert.deepEqual(await listed(), [
      ["invalidName", "r\uFFFD.md is not synced: its name is not valid UTF-8 — rename it"],
      ["caseConflict", casePair],
    ]);

    // Renamed, the push goes through; a note larger than a pack stops the next one.
    fs.renameSync(path.join(vault, "notes.md"), path.join(vault, "notes 2.md"));
    await page.click('[data-testid="sync-page-sync-now"]:enabled');
    await page.waitForSelector('[data-testid="sync-error"]', { state: "detached", timeout: 20000 });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="sync-unsynced-file"]').length === 1, null, { timeout: 10000 });
    fs.writeFileSync(path.join(vault, "huge.md"), Buffer.alloc(29 * 1024 * 1024, "h"));
    await page.click('[data-testid="sync-page-sync-now"]:enabled');
    await page.waitForSelector('[data-testid="sync-error"] >> text=huge.md is larger than 28 MiB', { timeout: 20000 });
    await syncNow(page);
    await page.waitForSelector('[data-testid="sync-pill"].tone-error >> text=Quota reached', { timeout: 20000 });
    await popoverError(page, "huge.md is larger than 28 MiB");
  });
};
