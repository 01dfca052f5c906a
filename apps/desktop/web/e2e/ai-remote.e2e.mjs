// The signed-in assistant end to end against the stand-in service: sign-in through the script
// browser, then a chat turn on the service's AI back end at the address the override names.
import assert from "node:assert/strict";
import { standinApp } from "../../../../tests/auth/kit.mjs";
import { ready } from "./page.mjs";

let standin;

export async function server(home) {
  let app;
  ({ standin, app } = await standinApp(home));
  return app;
}

const until = async (what, pred, timeout = 20000) => {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

export default (test) => {
  test("a signed-in chat turn streams from the service the override names", async ({ page, app }) => {
    await ready(page);
    await page.keyboard.press("Control+Comma");
    await page.click('[data-testid="settings-nav"][data-entry="plugin:core-auth.settings"]');
    await page.click('[data-testid="account-sign-in"]');
    await page.waitForFunction(
      () => document.querySelector('[data-settings-anchor="session"]')?.textContent.includes("Signed in as"),
      null,
      { timeout: 20000 },
    );
    const stored = await until("the page's settings write", async () => {
      const r = await app.invoke("plugin_get_settings_with_secrets", { pluginId: "ai-chat", secureKeys: ["apiKey"] });
      return r.ok && typeof r.value?.roundLimit === "number" ? r.value : null;
    });
    assert.equal(stored.provider, "remote");

    await standin.control({
      op: "ai.script",
      rounds: [{ steps: [{ text: "Hello from " }, { text: "the service." }, { finished: { finishReason: "FINISH_REASON_STOP" } }] }],
    });
    if (!(await page.locator("[data-ai-chat-dropzone]").isVisible())) await page.keyboard.press("Control+KeyL");
    await page.locator("[data-ai-input]:not([disabled])").waitFor({ timeout: 10000 });
    await page.fill("[data-ai-input]", "Say hello");
    await page.press("[data-ai-input]", "Enter");
    await page.waitForFunction(
      () => document.querySelector("[data-ai-entries]")?.textContent.includes("Hello from the service."),
      null,
      { timeout: 20000 },
    );

    const calls = (await standin.dump()).state.ai.calls;
    assert.equal(calls.length, 1);
    assert.equal(new URL(calls[0].url, standin.url).pathname, "/tavo.ai.v1.AIService/Complete");
    const auth = calls[0].headers.find(([k]) => k.toLowerCase() === "authorization")?.[1];
    assert.match(String(auth), /^Bearer \S+/);
    assert.match(JSON.stringify(calls[0].request), /Say hello/);
  });
};
