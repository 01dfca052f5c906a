// The Account section against the stand-in sign-in service: sign-in through the script browser
// and a second launch (over a private session bus), the session block, plug-in access, sign-out.
import assert from "node:assert/strict";
import { standinApp } from "../../../../tests/auth/kit.mjs";
import { ready } from "./page.mjs";

let standin;

export async function server(home) {
  let app;
  ({ standin, app } = await standinApp(home));
  return app;
}

async function openAccount(page) {
  await ready(page);
  await page.keyboard.press("Control+Comma");
  await page.waitForSelector('[data-testid="settings-view"]');
  await page.click('[data-testid="settings-nav"][data-entry="plugin:core-auth.settings"]');
  await page.waitForSelector('[data-settings-anchor="session"]');
}

// Releases the request held by rule `id` once the service holds it.
async function releaseHeld(id, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while ((await standin.control({ op: "release", id })).released === 0) {
    if (Date.now() > end) throw new Error(`no request was held by rule ${id} within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const sessionText = (page) => page.textContent('[data-settings-anchor="session"]');

export default (test) => {
  test("sign in through the browser, then sign out", async ({ page }) => {
    await openAccount(page);
    assert.match(await sessionText(page), /Not signed in/);
    assert.match(await sessionText(page), /Signed out/);
    // The sign-in page is held on its first call, so "Opening..." shows while it is fetched.
    const { id } = await standin.control({ op: "rule", rule: { method: "DesktopAuthURL", nth: 1, action: { stall: "until-release" } } });
    await page.click('[data-testid="account-sign-in"]');
    await page.waitForSelector('[data-testid="account-sign-in"]:disabled >> text=Opening...');
    // The button changes before the request reaches the service; a release sent before the
    // request is held releases nothing, and the request would then wait for ever.
    await releaseHeld(id);
    await page.waitForFunction(
      () => document.querySelector('[data-settings-anchor="session"]')?.textContent.includes("Signed in as user@example.invalid"),
      null,
      { timeout: 20000 },
    );
    assert.ok(await page.isVisible('[data-testid="account-manage"]'));
    await page.click('[data-testid="account-sign-out"]');
    await page.waitForSelector('[data-testid="account-sign-in"] >> text=Sign in');
    assert.match(await sessionText(page), /Not signed in/);
  });

  test("plug-in access switches change the stored grants", async ({ page, app }) => {
    await openAccount(page);
    await page.waitForSelector('[data-testid="account-grant-core-sync"]');
    const rows = await page.$$eval('[data-settings-anchor="authorizations"] .settings-list-title', (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(rows, ["ai-chat", "core-sync"]);
    await page.click('[data-testid="account-grant-core-sync"]');
    await page.waitForSelector('[data-testid="account-grant-core-sync"][aria-checked="false"]');
    const list = await app.invoke("auth_list_plugin_authorizations");
    assert.deepEqual(list.value, [{ pluginId: "ai-chat", authorized: true }, { pluginId: "core-sync", authorized: false }]);
    await page.click('[data-testid="account-grant-core-sync"]');
    await page.waitForSelector('[data-testid="account-grant-core-sync"][aria-checked="true"]');
  });

  // Last: its rule refuses every refresh from here on.
  test("a session the service refuses reads as expired and offers Sign in", async ({ page }) => {
    await openAccount(page);
    await page.click('[data-testid="account-sign-in"]');
    await page.waitForFunction(
      () => document.querySelector('[data-settings-anchor="session"]')?.textContent.includes("Signed in as user@example.invalid"),
      null,
      { timeout: 20000 },
    );
    await standin.control({
      op: "rule",
      rule: { method: "RefreshDesktopToken", action: { connectError: { code: "unauthenticated", message: "token revoked" } } },
    });
    // Opening the section again checks the session with the service.
    await page.reload();
    await openAccount(page);
    await page.waitForFunction(
      () => document.querySelector('[data-settings-anchor="session"]')?.textContent.includes("Your session has expired. Sign in again."),
      null,
      { timeout: 20000 },
    );
    assert.match(await sessionText(page), /Session expired/);
    assert.doesNotMatch(await sessionText(page), /Signed in/);
    assert.ok(await page.isVisible('[data-testid="account-sign-in"] >> text=Sign in'));
  });
};
