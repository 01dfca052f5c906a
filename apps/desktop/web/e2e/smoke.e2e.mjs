// The page loads from the loopback bridge under its policy, calls commands and receives events.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

export default (test) => {
  test("page loads from the bridge with a strict policy", async ({ page, response, consoleErrors }) => {
    assert.equal(response.status(), 200);
    const csp = response.headers()["content-security-policy"];
    assert.match(csp, /script-src 'self' 'sha256-[A-Za-z0-9+/=]+'/);
    assert.doesNotMatch(csp, /unsafe-eval/);
    assert.equal(response.headers()["access-control-allow-origin"], undefined);
    assert.equal(await page.title(), "Tavo");
    assert.ok(await page.evaluate(() => document.getElementById("root").childElementCount > 0), "page mounted");
    // The pre-paint script ran (its hash is in the policy) and nothing was blocked.
    const violations = consoleErrors.filter((e) => /Content Security Policy/i.test(e));
    assert.deepEqual(violations, []);
  });

  test("commands answer with the bridge envelope", async ({ app }) => {
    assert.deepEqual(await app.invoke("tavo_no_such_command"), { ok: false, error: "Command tavo_no_such_command not found" });
    assert.deepEqual(await app.invoke("plugin:window|set_size"), {
      ok: false,
      error: "Command plugin:window|set_size not allowed by ACL",
    });
    assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: "0.5.2" });
  });

  test("a file written into the open vault arrives as vault:file-changed", async ({ app, vault, skip }) => {
    const current = await app.invoke("vault_get_current");
    if (!current.ok) skip(`vault commands not registered (${current.error})`);
    assert.equal(current.value, vault);
    const changed = app.nextEvent("vault:file-changed", { path: "From Browser Test.md" });
    fs.writeFileSync(path.join(vault, "From Browser Test.md"), "# hello\n");
    const event = await changed;
    assert.equal(event.is_dir, false);
  });

  test("requests without the token or from another host are refused", async ({ page, port, browser, expectError }) => {
    expectError(/\b401\b/);
    const status = await page.evaluate(async () => (await fetch("/ipc/plugin%3Aapp%7Cversion", { method: "POST", body: "{}" })).status);
    assert.equal(status, 401);
    const events = await page.evaluate(async () => (await fetch("/events")).status);
    assert.equal(events, 401);
    // The same server under another name (what a rebinding attack would use) is refused.
    const other = await browser.newPage();
    try {
      const res = await other.goto(`http://localhost:${port}/`);
      assert.equal(res.status(), 403);
    } finally {
      await other.close();
    }
  });
};
