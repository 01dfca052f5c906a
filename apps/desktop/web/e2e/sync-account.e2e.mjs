// Sync set-up in the page against the stand-in service: a new account backs up its phrase,
// creates, uses and syncs a workspace; the pill counts pending notes, uploads while one stalls
// and the retry after a 503; workspaces are renamed and deleted; a second device unlocks the
// account with the phrase; the vault's state is recomputed, disconnected and bound again; a
// second device's concurrent edit leaves a conflict whose copy opens in a tab; the pill reads a
// signed-out and an unreachable service. Sign-in goes through a second launch
// carrying the sign-in page's callback (the script browser only records the page it was sent to).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { desktopEnv, startSessionBus, startStandin } from "../../../../tests/auth/kit.mjs";
import { ready } from "./page.mjs";
import { startServer, tavoBinary } from "./server.mjs";

let standin;
let launchEnv;
let phrase = null;

function sessionEnv(home, bus) {
  fs.writeFileSync(path.join(home, ".browser-hold"), "");
  return { ...desktopEnv(home), DBUS_SESSION_BUS_ADDRESS: bus.address, TAVO_API_URL_OVERRIDE: standin.url };
}

// Each test drives one or two devices through whole sync runs.
export const testTimeoutMs = 60000;

export async function server(home) {
  standin = await startStandin();
  const bus = startSessionBus();
  const env = sessionEnv(home, bus);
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
async function signIn(invoke, env) {
  const states = async () => Object.keys((await standin.dump()).state.auth?.states ?? {});
  const before = new Set(await states());
  await invoke("auth_open_login");
  const fresh = (await states()).filter((s) => !before.has(s));
  assert.equal(fresh.length, 1);
  const res = await fetch(`${standin.url}/login?client=desktop&state=${fresh[0]}`, { redirect: "manual" });
  execFileSync(tavoBinary, [res.headers.get("location")], { env, stdio: "ignore", timeout: 20000 });
}

async function openSync(page) {
  await page.keyboard.press("Control+Comma");
  await page.waitForSelector('[data-testid="settings-view"]');
  await page.click('[data-testid="settings-nav"][data-entry="plugin:core-sync.settings"]');
  await page.waitForSelector('[data-testid="sync-phrase-section"]');
}

/** A second device on its own home and vault, signed in to the same account, in its own browser context. */
async function startDevice(browser, files = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-e2e-device-"));
  const home = path.join(tmp, "home");
  const vault = path.join(tmp, "vault");
  fs.mkdirSync(home);
  fs.mkdirSync(vault);
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(vault, name), text);
  const bus = startSessionBus();
  const env = sessionEnv(home, bus);
  const server = await startServer(home, vault, { env, args: ["--deep-links"] });
  const context = await browser.newContext();
  const stop = async () => {
    await context.close();
    server.child.kill("SIGTERM");
    bus.stop();
  };
  try {
    await signIn(server.invoke, { ...process.env, ...env, HOME: home, TAVO_CREDENTIAL_STORE: "memory" });
    const page = await context.newPage();
    await page.goto(server.url, { waitUntil: "load" });
    await ready(page);
    return { page, vault, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

async function syncNow(page, label = "Synced") {
  if (!(await page.isVisible('[data-testid="sync-popover"]'))) await page.click('[data-testid="sync-pill"]');
  await page.click('[data-testid="sync-now"]:enabled');
  await page.waitForSelector(`[data-testid="sync-pill"] >> text=${label}`, { timeout: 20000 });
}

const errorBanner = (page, text) => page.waitForSelector(`[data-testid="sync-error"] >> text=${text}`);
const row = (name) => `[data-testid="sync-workspace"]:has([data-testid="sync-workspace-name"]:text-is("${name}"))`;

export default (test) => {
  test("a new account backs up its phrase, then creates, uses and syncs a workspace", async ({ page, app, vault }) => {
    await ready(page);
    await signIn(app.invoke, launchEnv);
    await app.nextEvent("auth://success", {}, 20000);
    await openSync(page);
    await page.waitForSelector('[data-testid="sync-phrase-generate"]');
    await page.click('[data-testid="sync-phrase-show"]');
    const words = await page.$$eval('[data-testid="sync-phrase-words"] .sync-phrase-cell', (cells) =>
      cells.map((c) => [c.children[0].textContent, c.children[1].textContent]),
    );
    assert.equal(words.length, 24);
    assert.deepEqual(words.map(([n]) => n), Array.from({ length: 24 }, (_, i) => String(i + 1)));
    phrase = words.map(([, w]) => w).join(" ");

    await page.click('[data-testid="sync-workspace-create"]');
    await errorBanner(page, "Confirm that you backed up the recovery phrase before enabling sync.");
    await page.check('[data-testid="sync-backup-confirmed"]');
    await page.click('[data-testid="sync-workspace-create"]');
    await page.waitForSelector(row("Workspace 1"));
    await page.click(`${row("Workspace 1")} [data-testid="sync-workspace-use"]`);
    await page.waitForSelector(`${row("Workspace 1")} [data-testid="sync-disable"]`);
    await page.waitForSelector(`${row("Workspace 1")} >> text=Current`);

    // The vault's two notes wait for upload; a new note joins them after the rescan.
    await page.waitForSelector('[data-testid="sync-pill"] >> text=Pending', { timeout: 15000 });
    await page.click('[data-testid="sync-pill"]');
    const pending = () => page.textContent('[data-testid="sync-popover"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="sync-popover"]')?.textContent.includes("2 / 0"));
    fs.writeFileSync(path.join(vault, "Edited.md"), "# Edited\n");
    await page.waitForFunction(() => document.querySelector('[data-testid="sync-popover"]')?.textContent.includes("3 / 0"), null, { timeout: 5000 });
    assert.match(await pending(), /Sync Status\s*Pending/);
    await page.click('[data-testid="sync-now"]');
    await page.waitForSelector('[data-testid="sync-pill"] >> text=Synced', { timeout: 20000 });
    assert.match(await pending(), /0 \/ 0/);
    // The phrase stays out of the page's storage and address.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }) + location.href);
    for (const w of phrase.split(" ")) assert.ok(!stored.includes(` ${w} `));
    assert.ok(!stored.includes(phrase.split(" ").slice(0, 3).join(" ")));
  });

  test("workspaces are renamed, and deleted only when confirmed in time", async ({ page, skip }) => {
    if (!phrase) skip("needs the account of the first test");
    await ready(page);
    await openSync(page);
    await page.waitForSelector(row("Workspace 1"));
    await page.click('[data-testid="sync-workspace-create"]');
    await page.waitForSelector(row("Workspace 2"));
    const long = `<b>${"ש".repeat(40)}</b> ${"x".repeat(72)}`;
    await page.click(`${row("Workspace 2")} [data-testid="sync-workspace-rename"]`);
    await page.fill('[data-testid="sync-workspace-name-input"]', long);
    await page.click('[data-testid="sync-workspace-save"]');
    const renamed = `[data-testid="sync-workspace"]:has([data-testid="sync-workspace-name"]:text-is("${long}"))`;
    await page.waitForSelector(renamed);
    assert.equal(await page.$$eval('[data-testid="sync-workspaces-section"] b', (els) => els.length), 0);

    await page.click(`${renamed} [data-testid="sync-workspace-delete"]`);
    await page.waitForSelector(`${renamed} [data-testid="sync-workspace-delete"]:text-is("Confirm delete")`);
    await page.waitForSelector(`${renamed} [data-testid="sync-workspace-delete"]:text-is("Delete")`, { timeout: 5000 });
    await page.click(`${renamed} [data-testid="sync-workspace-delete"]`);
    await page.click(`${renamed} [data-testid="sync-workspace-delete"]:text-is("Confirm delete")`);
    await page.waitForSelector(renamed, { state: "detached" });
    await page.waitForSelector(row("Workspace 1"));
  });

  test("a second device is warned, refuses a wrong phrase and lists the workspaces with the right one", async ({ browser, page, skip }) => {
    if (!phrase) skip("needs the account of the first test");
    await ready(page);
    const device = await startDevice(browser, { "Other.md": "# Other\n" });
    const second = device.page;
    try {
      await openSync(second);
      await second.waitForSelector("text=This account already has a recovery phrase. Enter it to unlock workspace information on this device.");
      await second.fill('[data-testid="sync-phrase-input"]', "wrong words entirely");
      await second.click('[data-testid="sync-phrase-verify"]');
      await errorBanner(second, "The recovery phrase could not unlock this account.");
      await second.fill('[data-testid="sync-phrase-input"]', phrase);
      await second.click('[data-testid="sync-phrase-verify"]');
      await second.waitForSelector(row("Workspace 1"));
      await second.waitForSelector('[data-testid="sync-error"]', { state: "detached" });
      await second.waitForSelector('[data-testid="sync-phrase-toggle"]:text-is("Edit")');
    } finally {
      await device.stop();
    }
  });

  test("the pill counts uploads while one stalls, and shows the retry after a 503", async ({ page, vault, skip }) => {
    if (!phrase) skip("needs the account of the first test");
    await ready(page);
    await page.waitForSelector('[data-testid="sync-pill"]');
    fs.writeFileSync(path.join(vault, "Stalled.md"), "# Stalled\n");
    await page.waitForSelector('[data-testid="sync-pill"] >> text=Pending', { timeout: 10000 });
    const stall = await standin.control({ op: "rule", rule: { path: "/__objects/", nth: 1, action: { stall: "until-release" } } });
    await page.click('[data-testid="sync-pill"]');
    await page.click('[data-testid="sync-now"]');
    await page.waitForFunction(() => /^Uploading \d+\/\d+$/.test(document.querySelector('[data-testid="sync-pill"]')?.textContent ?? ""), null, { timeout: 15000 });
    // The pill counts the upload before its PUT reaches the service: release once it is held.
    const end = Date.now() + 10000;
    while ((await standin.control({ op: "release", id: stall.id })).released === 0) {
      assert.ok(Date.now() < end, "no upload was held within 10 s");
      await new Promise((r) => setTimeout(r, 20));
    }
    await page.waitForSelector('[data-testid="sync-pill"] >> text=Synced', { timeout: 20000 });

    fs.writeFileSync(path.join(vault, "Retried.md"), "# Retried\n");
    await page.waitForSelector('[data-testid="sync-pill"] >> text=Pending', { timeout: 10000 });
    // The retry waits a quarter second before its next attempt: record every label the pill shows.
    await page.evaluate(() => {
      const seen = (window.__pillLabels = []);
      new MutationObserver(() => {
        const text = document.querySelector('[data-testid="sync-pill"]')?.textContent;
        if (text && seen.at(-1) !== text) seen.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await standin.control({ op: "rule", rule: { path: "/__objects/", times: 1, action: { status: 503, body: "busy" } } });
    await page.click('[data-testid="sync-now"]');
    await page.waitForSelector('[data-testid="sync-pill"] >> text=Synced', { timeout: 20000 });
    const labels = await page.evaluate(() => window.__pillLabels);
    assert.ok(labels.some((l) => /^Retry upload 2\/\d+$/.test(l)), JSON.stringify(labels));
    await standin.control({ op: "clearRules" });
  });

  test("Recompute state keeps the binding; Disable Sync unbinds when confirmed; Use binds again", async ({ page, skip }) => {
    if (!phrase) skip("needs the account of the first test");
    await ready(page);
    await openSync(page);
    const disable = `${row("Workspace 1")} [data-testid="sync-disable"]`;
    await page.waitForSelector(disable);
    await page.click('[data-testid="sync-page-recompute"]');
    await page.waitForSelector('[data-testid="sync-page-recompute"]:text-is("Recompute state"):enabled');
    await page.waitForSelector(disable);
    await page.click(disable);
    await page.waitForSelector(`${disable}:text-is("Confirm Disable")`);
    await page.click(disable);
    await page.waitForSelector(`${row("Workspace 1")} [data-testid="sync-workspace-use"]`);
    await page.waitForSelector('[data-testid="sync-pill"]', { state: "detached" });
    assert.ok(await page.isDisabled('[data-testid="sync-page-sync-now"]'));
    await page.click(`${row("Workspace 1")} [data-testid="sync-workspace-use"]`);
    await page.waitForSelector(disable);
    await page.waitForSelector('[data-testid="sync-pill"] >> text=Pending', { timeout: 15000 });
  });

  test("concurrent edits of one line show Conflicts 1; the copy opens in a tab, a removed copy gives its message", async ({ browser, page, vault, skip }) => {
    if (!phrase) skip("needs the account of the first test");
    await ready(page);
    await syncNow(page);
    const device = await startDevice(browser);
    const second = device.page;
    try {
      await openSync(second);
      await second.fill('[data-testid="sync-phrase-input"]', phrase);
      await second.click('[data-testid="sync-phrase-verify"]');
      await second.click(`${row("Workspace 1")} [data-testid="sync-workspace-use"]`);
      await second.waitForSelector(`${row("Workspace 1")} [data-testid="sync-disable"]`);
      await second.waitForSelector('[data-testid="sync-pill"]');
      await syncNow(second);
      assert.equal(fs.readFileSync(path.join(device.vault, "Edited.md"), "utf8"), "# Edited\n");

      fs.writeFileSync(path.join(vault, "Edited.md"), "# Edited here\n");
      fs.writeFileSync(path.join(device.vault, "Edited.md"), "# Edited there\n");
      await page.waitForSelector('[data-testid="sync-pill"] >> text=Pending', { timeout: 10000 });
      await syncNow(page);
      await second.waitForSelector('[data-testid="sync-pill"] >> text=Pending', { timeout: 10000 });
      await syncNow(second, "Conflicts 1");
      await second.waitForSelector('[data-testid="sync-pill"].tone-warning');

      const conflict = '[data-testid="sync-conflict"]';
      await second.waitForSelector(conflict);
      assert.equal(await second.locator(conflict).count(), 1);
      const copy = await second.locator(`${conflict} .sync-name`).nth(1).textContent();
      assert.ok(fs.existsSync(path.join(device.vault, copy)), copy);
      await second.click(`${conflict} [data-testid="sync-conflict-open"]`);
      const name = path.posix.basename(copy);
      await second.waitForSelector(`[data-testid="tab"].active[title="${name}"]`, { timeout: 10000 });

      // The copy vanishes while the page still lists it: holding the list keeps its row until the
      // click. The hold starts before the section opens, so no listing begun earlier can still
      // answer after the copy is gone and take the row away first.
      const held = [];
      let holding = true;
      const hold = (r) => (holding ? void held.push(r) : r.continue());
      await second.route("**/ipc/sync_list_conflicts", hold);
      await second.route("**/ipc/sync_get_status", hold);
      await openSync(second);
      await second.waitForSelector(conflict);
      fs.rmSync(path.join(device.vault, copy));
      await second.click(`${conflict} [data-testid="sync-conflict-open"]`);
      await second.waitForSelector('[data-testid="sync-conflicts-section"] >> text=The conflict copy no longer exists.');
      holding = false;
      for (const r of held) await r.continue();
      await second.waitForSelector(conflict, { state: "detached", timeout: 15000 });
      await second.waitForFunction(() => !/Conflicts/.test(document.querySelector('[data-testid="sync-pill"]')?.textContent ?? ""), null, { timeout: 15000 });

      // The first device, whose edit the second set aside: its open note takes the second's text,
      // and the pill and a notice on the note say where its own text went.
      const editor = '.tavo-editor-pane[data-mode="editable"] .tavo-editor';
      await page.click('[data-testid="explorer-row"][data-path="Edited.md"]');
      await page.waitForSelector(`${editor} >> text=Edited here`, { timeout: 10000 });
      await syncNow(page, "Conflicts 1");
      await page.waitForSelector(`${editor} >> text=Edited there`, { timeout: 10000 });
      const notice = page.locator("[data-sync-conflict-notice]");
      await notice.waitFor({ timeout: 10000 });
      assert.match(await notice.textContent(), /your edit was saved in a conflict copy/);
      assert.equal(await notice.getAttribute("data-conflict-path"), copy);
      await page.click('[data-testid="sync-pill"]');
      await page.waitForSelector('[data-testid="sync-popover"]', { state: "detached" });
      await notice.locator("[data-sync-conflict-open]").click();
      await page.waitForSelector(`[data-testid="tab"].active[title="${name}"]`, { timeout: 10000 });
      await page.waitForSelector(`${editor} >> text=Edited here`, { timeout: 10000 });
      fs.rmSync(path.join(vault, copy));
      await page.waitForFunction(() => !/Conflicts/.test(document.querySelector('[data-testid="sync-pill"]')?.textContent ?? ""), null, { timeout: 15000 });
    } finally {
      await device.stop();
    }
  });

  test("the pill reads the service's answers: Sign in when signed out, Offline with the service stopped", async ({ page, app, vault, skip }) => {
    if (!phrase) skip("needs the account of the first test");
    await ready(page);
    // A note of its own to upload: what the earlier tests left pending (a download the remote
    // refresh counts until the next poll) is no ground to wait on.
    await page.waitForSelector('[data-testid="sync-pill"]', { timeout: 15000 });
    fs.writeFileSync(path.join(vault, "Signed out.md"), "# Signed out\n");
    await page.waitForSelector('[data-testid="sync-pill"] >> text=Pending', { timeout: 15000 });
    await app.invoke("auth_logout");
    await page.click('[data-testid="sync-pill"]');
    await page.click('[data-testid="sync-now"]');
    await page.waitForSelector('[data-testid="sync-pill"].tone-error >> text=Sign in', { timeout: 15000 });
    await page.waitForSelector('[data-testid="sync-popover-error"]:text-is("Sign in again before syncing.")');
    await signIn(app.invoke, launchEnv);
    await app.nextEvent("auth://success", {}, 20000);
    standin.stop();
    await page.click('[data-testid="sync-refresh"]');
    await page.waitForSelector('[data-testid="sync-pill"].tone-error >> text=Offline', { timeout: 15000 });
    await page.waitForSelector('[data-testid="sync-popover-error"]:text-is("Sync could not reach the server. It will be safe to retry.")');
  });
};
