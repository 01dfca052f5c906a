// The assistant in the page against `tavo --serve` and the scripted Gemini stand-in: the key in
// the credential store, streaming, page-side tools, approvals, cancelling, inline editing and
// hostile answer text.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openVault, ready } from "./page.mjs";
import { GEMINI_KEY as KEY, startGemini } from "./server.mjs";

let gemini;

export async function server() {
  gemini = await startGemini();
  return { env: { TAVO_GEMINI_URL_OVERRIDE: gemini.url }, stop: () => gemini.stop() };
}

function filesUnder(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

const until = async (what, pred, timeout = 10000) => {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

const storedSettings = async (app) => {
  const r = await app.invoke("plugin_get_settings_with_secrets", { pluginId: "ai-chat", secureKeys: ["apiKey"] });
  return r.ok ? r.value : null;
};

/**
 * Opens the vault with the Gemini provider configured and the stand-in taking its key, then the
 * chat panel in `mode`. Gives the key the stand-in expects.
 */
async function openChat(page, app, vault, { mode = "ask", patch = {} } = {}) {
  await ready(page);
  // The page writes the normalised settings back once at start; change them only after that.
  const stored = await until("the page's settings write", async () => {
    const s = await storedSettings(app);
    return s && typeof s.roundLimit === "number" ? s : null;
  });
  let key = stored.apiKey;
  if (stored.provider !== "gemini" || typeof key !== "string" || !key.trim()) {
    key = KEY;
    const settings = { ...stored, provider: "gemini", apiKey: key };
    delete settings.__secure;
    const r = await app.invoke("plugin_save_settings_with_secrets", { pluginId: "ai-chat", settings, secureKeys: ["apiKey"] });
    assert.equal(r.ok, true, JSON.stringify(r));
  }
  await openVault(page, app, vault, patch);
  if (!(await page.locator("[data-ai-chat-dropzone]").isVisible())) await page.keyboard.press("Control+KeyL");
  await page.locator("[data-ai-input]").waitFor({ timeout: 10000 });
  if (mode !== "ask") await chooseMode(page, mode);
  return key;
}

/** Stores the signed-in connection without a key (what a new user starts with). */
async function useRemote(page, app) {
  await ready(page);
  const stored = await until("the page's settings write", async () => {
    const s = await storedSettings(app);
    return s && typeof s.roundLimit === "number" ? s : null;
  });
  const settings = { ...stored, provider: "remote", apiKey: null };
  delete settings.__secure;
  const r = await app.invoke("plugin_save_settings_with_secrets", { pluginId: "ai-chat", settings, secureKeys: ["apiKey"] });
  assert.equal(r.ok, true, JSON.stringify(r));
}

async function chooseMode(page, mode) {
  await page.click("[data-ai-mode]");
  await page.click(`[data-ai-mode-option="${mode}"]`);
  await page.locator(`[data-ai-mode="${mode}"]`).waitFor({ timeout: 5000 });
}

async function send(page, text) {
  await page.locator("[data-ai-input]:not([disabled])").waitFor({ timeout: 10000 });
  await page.fill("[data-ai-input]", text);
  await page.press("[data-ai-input]", "Enter");
}

const status = (page) => page.locator("[data-ai-status]").textContent();
const waitStatus = (page, text, timeout = 10000) =>
  page.locator("[data-ai-status]", { hasText: new RegExp(`^${text}$`) }).waitFor({ timeout });

const writeNote = (vault, rel, text) => {
  fs.mkdirSync(path.dirname(path.join(vault, rel)), { recursive: true });
  fs.writeFileSync(path.join(vault, rel), text);
};

const editorText = (page) =>
  page.evaluate(() => document.querySelector('.tavo-editor-pane[data-mode="editable"] .tavo-editor')?.textContent ?? "");

async function openNote(page, rel, shows) {
  const row = `[data-testid="explorer-row"][data-path="${rel}"]`;
  if (!(await page.$(row))) await page.click(`[data-testid="explorer-row"][data-path="${path.dirname(rel)}"]`);
  await page.click(row, { timeout: 10000 });
  await page.waitForFunction(
    (t) => (document.querySelector('.tavo-editor-pane[data-mode="editable"] .tavo-editor')?.textContent ?? "").includes(t),
    shows,
    { timeout: 10000 },
  );
}

/** The request bodies the stand-in received, parsed. */
const bodies = async () => (await gemini.log()).map((e) => JSON.parse(e.body));

const lastUserText = (body) => {
  const users = body.contents.filter((c) => c.role === "user" && c.parts.some((p) => typeof p.text === "string"));
  return users[users.length - 1].parts.map((p) => p.text ?? "").join("");
};

const functionResponses = (body) =>
  body.contents.flatMap((c) => c.parts.filter((p) => p.functionResponse).map((p) => p.functionResponse));

/** A read of `rel`, then an edit of it to `content`, then `closing` as the answer. */
const editRounds = (rel, content, closing, { pathArg = true } = {}) => [
  { steps: [{ call: { name: "read_file", args: { path: rel } } }, { final: {} }] },
  { steps: [{ call: { name: "edit_file", args: pathArg ? { path: rel, content } : { content } } }, { final: {} }] },
  { steps: [{ text: closing }, { final: {} }] },
];

const badge = (page) => page.locator("[data-ai-approval] [data-ai-badge]");
const waitBadge = (page, text) => badge(page).filter({ hasText: text }).waitFor({ timeout: 10000 });

/** The badge of the decided edit once the turn is over: deciding closes the card; its tool line opens it again. */
async function decidedBadge(page, text) {
  await waitStatus(page, "Idle");
  // The decision's own answer can land after the turn's last event; the card closes then.
  await page.locator("[data-ai-approval]").waitFor({ state: "detached", timeout: 10000 });
  await page.click('[data-ai-tool="edit_file"] .ai-tool-label');
  await waitBadge(page, text);
}

export default (test) => {
  test("a Gemini key saved in the settings is in the credential store and in no file", async ({ page, app, vault, home }) => {
    const token = await page.evaluate(() => window.__e2e.token);
    await openVault(page, app, vault);
    await page.keyboard.press("Control+Comma");
    await page.click('[data-testid="settings-nav"][data-entry="plugin:ai-chat.settings"]');
    // The section loads the configuration on mount; edits start once that load is done.
    await page.locator('[data-testid="ai-settings-tool-count"]').waitFor({ timeout: 10000 });
    await page.locator('[data-state="ready"] > [data-testid="ai-settings-save"]').waitFor({ timeout: 10000 });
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

  test("the AI settings form waits for its configuration and keeps what was typed through a later load", async ({ page, app, vault }) => {
    await useRemote(page, app);
    await openVault(page, app, vault);
    let loads = 0;
    await page.route("**/ipc/plugin_get_settings_with_secrets", async (route) => {
      loads++;
      await new Promise((r) => setTimeout(r, 1200));
      await route.continue().catch(() => {});
    });
    await page.keyboard.press("Control+Comma");
    await page.click('[data-testid="settings-nav"][data-entry="plugin:ai-chat.settings"]');
    await page.locator('[data-testid="ai-settings-loading"]').waitFor({ timeout: 5000 });
    assert.equal(await page.locator('[data-testid="ai-settings-provider"]').count(), 0);
    const provider = page.locator('[data-testid="ai-settings-provider"]');
    await provider.waitFor({ timeout: 10000 });
    assert.equal(await provider.inputValue(), "remote");
    await page.selectOption('[data-testid="ai-settings-provider"]', "gemini");
    await page.fill('[data-testid="ai-settings-api-key"]', "typed-while-loading");
    // The chat panel loads the configuration again, slowly; what was typed stays.
    const before = loads;
    await page.keyboard.press("Control+KeyL");
    await until("a second configuration load", async () => loads > before);
    await page.waitForResponse((r) => r.url().includes("/ipc/plugin_get_settings_with_secrets"), { timeout: 10000 });
    await page.waitForTimeout(200);
    assert.equal(await provider.inputValue(), "gemini");
    assert.equal(await page.inputValue('[data-testid="ai-settings-api-key"]'), "typed-while-loading");
    await page.locator('[data-testid="ai-settings-save"]', { hasText: "Save (required)" }).waitFor({ timeout: 5000 });
  });

  test("the set-up card's Open Settings lands on the key field of the own-key connection", async ({ page, app, vault }) => {
    await useRemote(page, app);
    await openVault(page, app, vault);
    if (!(await page.locator("[data-ai-chat-dropzone]").isVisible())) await page.keyboard.press("Control+KeyL");
    const open = page.locator('.ai-button:text-is("Open Settings")');
    await open.waitFor({ timeout: 10000 });
    await open.click();
    const field = page.locator('[data-testid="ai-settings-api-key"]');
    await field.waitFor({ timeout: 10000 });
    assert.equal(await page.locator('[data-testid="ai-settings-provider"]').inputValue(), "gemini");
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="ai-settings-api-key"]');
      const r = el?.getBoundingClientRect();
      return !!r && r.top >= 0 && r.bottom <= window.innerHeight;
    }, null, { timeout: 5000 });
  });

  test("a streamed answer shows each delta with the caret, then the rendered Markdown", async ({ page, app, vault }) => {
    const key = await openChat(page, app, vault);
    await gemini.script(
      [
        {
          steps: [
            { text: "Hello" },
            { delayMs: 150 },
            { text: " **bold" },
            { delayMs: 150 },
            { text: "** world" },
            { delayMs: 150 },
            { text: "\n\n- item" },
            { final: {} },
          ],
        },
      ],
      key,
    );
    // Every distinct state of the answer's entry, as the page showed it, and every Markdown
    // element the answer was drawn into.
    await page.evaluate(() => {
      window.__seen = [];
      window.__mdElements = new Set();
      const record = () => {
        const e = document.querySelector('[data-ai-entry="assistant"]');
        if (!e) return;
        const md = e.querySelector(".ai-md");
        if (md) window.__mdElements.add(md);
        const text = md?.textContent ?? "";
        const caret = !!e.querySelector("[data-ai-caret]");
        const last = window.__seen[window.__seen.length - 1];
        if (!last || last.text !== text || last.caret !== caret) window.__seen.push({ text, caret, t: Math.round(performance.now()) });
      };
      new MutationObserver(record).observe(document.querySelector("[data-ai-entries]"), {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
    });
    await send(page, "Say hello");
    const entry = page.locator('[data-ai-entry="assistant"]');
    await page.locator('[data-ai-entry="assistant"][data-streaming="false"]').waitFor({ timeout: 10000 });
    await waitStatus(page, "Idle");
    const seen = await page.evaluate(() => window.__seen);
    const shown = seen.filter((s) => s.caret).map((s) => s.text);
    let at = -1;
    for (const want of ["Hello", "Hello **bold", "Hello bold world"]) {
      const i = shown.indexOf(want, at + 1);
      assert.ok(i > at, `"${want}" was not shown with the caret after the earlier texts: ${JSON.stringify(seen)}`);
      at = i;
    }
    assert.equal(await entry.locator("[data-ai-caret]").count(), 0);
    assert.equal(await entry.locator(".ai-md strong").textContent(), "bold");
    assert.equal(await entry.locator(".ai-md li").textContent(), "item");
    assert.equal(await entry.locator(".ai-md p").textContent(), "Hello bold world");
    // The finished answer is drawn into the element that showed its stream, not into a new one.
    const md = await page.evaluate(() => ({
      made: window.__mdElements.size,
      same: window.__mdElements.has(document.querySelector('[data-ai-entry="assistant"] .ai-md')),
    }));
    assert.deepEqual(md, { made: 1, same: true });
  });

  test("a page-side tool call opens the tab, shows its tick, and its answer reaches the model", async ({ page, app, vault }) => {
    const key = await openChat(page, app, vault);
    await gemini.script(
      [
        { steps: [{ call: { name: "open_file", args: { path: "Notes/First.md" } } }, { final: {} }] },
        { steps: [{ text: "It is open." }, { final: {} }] },
      ],
      key,
    );
    await send(page, "Open the first note");
    await page.locator('[data-testid="tab"][title="First.md"]').waitFor({ timeout: 10000 });
    const line = page.locator('[data-ai-tool="open_file"]');
    await page.locator('[data-ai-tool="open_file"][data-state="ok"]').waitFor({ timeout: 10000 });
    assert.equal(await line.locator(".ai-tool-mark").textContent(), "✓");
    assert.equal(await line.count(), 1, "a proxy call shows one line");
    await page.locator('[data-ai-entry="assistant"]', { hasText: "It is open." }).waitFor({ timeout: 10000 });
    await waitStatus(page, "Idle");
    const [first, second] = await bodies();
    const declared = first.tools.flatMap((t) => t.functionDeclarations.map((d) => d.name));
    assert.ok(declared.includes("open_file"), `declared: ${declared}`);
    const answers = functionResponses(second).filter((r) => r.name === "open_file");
    assert.equal(answers.length, 1, JSON.stringify(second.contents));
    assert.deepEqual(JSON.parse(answers[0].response.result), { ok: true, path: "Notes/First.md" });
  });

  test("approving an edit: the diff shows it, then disk, editor and quick search have the new text", async ({ page, app, vault }) => {
    const rel = "Notes/Plan.md";
    const before = "# Plan\n\nThe old wording stays here.\n";
    const after = "# Plan\n\nThe quillfeather wording replaces it.\n";
    writeNote(vault, rel, before);
    const key = await openChat(page, app, vault, { mode: "agent", patch: { general: { auto_save: true } } });
    await openNote(page, rel, "old wording");
    await gemini.script(editRounds(rel, after, "Edited the plan."), key);
    await send(page, "Reword the plan");
    await waitBadge(page, "Awaiting approval");
    await waitStatus(page, "Waiting for approval");
    assert.equal(await page.locator('[data-ai-tool="read_file"][data-state="ok"]').count(), 1);
    // The diff tab opened with the card; "Open Diff" brings it back after switching away.
    await page.locator('[data-testid="tab"][title="Plan.md"]').click();
    await page.click('[data-ai-approval] button:text-is("Open Diff")');
    const diff = page.locator('.tavo-editor-pane[data-mode="diff"]');
    await diff.waitFor({ timeout: 10000 });
    assert.equal(await page.locator('[data-testid="tab"].active').getAttribute("title"), "Diff: Plan.md");
    await page.waitForFunction(
      () => {
        const text = document.querySelector('.tavo-editor-pane[data-mode="diff"]')?.textContent ?? "";
        return text.includes("quillfeather") && text.includes("old wording");
      },
      null,
      { timeout: 10000 },
    );
    assert.equal(fs.readFileSync(path.join(vault, rel), "utf8"), before);

    await page.click('[data-ai-approval] button:text-is("Approve")');
    await decidedBadge(page, "Applied");
    await page.locator('[data-ai-entry="assistant"]', { hasText: "Edited the plan." }).waitFor({ timeout: 10000 });
    await waitStatus(page, "Idle");
    assert.equal(fs.readFileSync(path.join(vault, rel), "utf8"), after);
    // The decision's answer can reach the page after the turn's last event.
    await page.locator('[data-testid="tab"][title="Diff: Plan.md"]').waitFor({ state: "detached", timeout: 10000 });
    assert.equal(await page.locator('[data-testid="tab"][title="Plan.md"]').count(), 1);
    await page.locator('[data-testid="tab"][title="Plan.md"]').click();
    await page.waitForFunction(
      () => (document.querySelector('.tavo-editor-pane[data-mode="editable"] .tavo-editor')?.textContent ?? "").includes("quillfeather"),
      null,
      { timeout: 10000 },
    );
    assert.ok(!(await editorText(page)).includes("old wording"));
    // The model saw the applied result.
    const last = (await bodies()).at(-1);
    const edited = functionResponses(last).find((r) => r.name === "edit_file");
    assert.ok(edited && !/Rejected/.test(JSON.stringify(edited)), JSON.stringify(edited));

    // Quick search finds the word only the new text holds (once the watcher has indexed it).
    await page.keyboard.press("Control+KeyP");
    const input = page.locator(".search-dialog .search-input");
    await input.waitFor({ timeout: 5000 });
    await until("the new text in quick search", async () => {
      await input.fill("");
      await input.fill("quillfeather");
      const hit = page.locator(".search-dialog .search-hit-path", { hasText: rel });
      return hit.waitFor({ timeout: 1500 }).then(() => true, () => false);
    }, 15000);
  });

  test("approving an edit of a note with no open tab opens that note", async ({ page, app, vault }) => {
    const rel = "Notes/Loose.md";
    const after = "# Loose\n\nThe marrowfield text arrived.\n";
    writeNote(vault, rel, "# Loose\n\nNothing yet.\n");
    const key = await openChat(page, app, vault, { mode: "agent" });
    await openNote(page, "Welcome.md", "Welcome");
    await gemini.script(editRounds(rel, after, "Done."), key);
    await send(page, "Fill the loose note");
    await waitBadge(page, "Awaiting approval");
    await page.click('[data-ai-approval] button:text-is("Approve")');
    await page.locator('[data-testid="tab"].active[title="Loose.md"]').waitFor({ timeout: 10000 });
    await page.locator('[data-testid="tab"][title="Diff: Loose.md"]').waitFor({ state: "detached", timeout: 10000 });
    await waitStatus(page, "Idle");
    await page.waitForFunction(
      () => (document.querySelector('.tavo-editor-pane[data-mode="editable"] .tavo-editor')?.textContent ?? "").includes("marrowfield"),
      null,
      { timeout: 10000 },
    );
    assert.equal(fs.readFileSync(path.join(vault, rel), "utf8"), after);
  });

  test("approving an edit leaves a tab with unsaved text open and dirty; saving shows the conflict", async ({
    page,
    app,
    vault,
    expectError,
  }) => {
    expectError("Save conflict");
    const rel = "Notes/Draft.md";
    writeNote(vault, rel, "# Draft\n\nOriginal line.\n");
    const key = await openChat(page, app, vault, { mode: "agent", patch: { general: { auto_save: false } } });
    await openNote(page, rel, "Original line.");
    await page.click('.tavo-editor-pane[data-mode="editable"] .tavo-editor p:last-of-type');
    await page.keyboard.press("End");
    await page.keyboard.type(" Unsaved words.");
    await page.locator('[data-testid="tab"][title="Draft.md"] [data-testid="tab-dirty"]').waitFor({ timeout: 5000 });
    const tabId = await page.locator('[data-testid="tab"][title="Draft.md"]').getAttribute("data-tab-id");
    const proposed = "# Draft\n\nThe assistant's line.\n";
    await gemini.script(editRounds(rel, proposed, "Done."), key);
    await send(page, "Rewrite the draft");
    await waitBadge(page, "Awaiting approval");
    const diffTab = page.locator('[data-testid="tab"][title="Diff: Draft.md"]');
    await diffTab.waitFor({ timeout: 10000 });
    await page.click('[data-ai-approval] button:text-is("Approve")');
    await decidedBadge(page, "Applied");
    await waitStatus(page, "Idle");
    await diffTab.waitFor({ state: "detached", timeout: 10000 });
    assert.equal(fs.readFileSync(path.join(vault, rel), "utf8"), proposed);
    // The same tab, still dirty, with the typed text.
    const tab = page.locator('[data-testid="tab"][title="Draft.md"]');
    assert.equal(await tab.count(), 1);
    assert.equal(await tab.getAttribute("data-tab-id"), tabId);
    assert.equal(await tab.locator('[data-testid="tab-dirty"]').count(), 1);
    await tab.click();
    await page.waitForFunction(
      () => (document.querySelector('.tavo-editor-pane[data-mode="editable"] .tavo-editor')?.textContent ?? "").includes("Unsaved words."),
      null,
      { timeout: 10000 },
    );
    await page.click('.tavo-editor-pane[data-mode="editable"] .tavo-editor p:last-of-type');
    await page.keyboard.press("Control+KeyS");
    await page.locator("[data-editor-conflict]").waitFor({ timeout: 10000 });
    assert.equal(fs.readFileSync(path.join(vault, rel), "utf8"), proposed);
  });

  test("rejecting an edit: the badge reads Rejected and the file is byte-identical", async ({ page, app, vault }) => {
    const rel = "Notes/Keep.md";
    const original = Buffer.from("# Keep\r\n\nBytes — exactly as they were.\n\n\n");
    fs.writeFileSync(path.join(vault, rel), original);
    const key = await openChat(page, app, vault, { mode: "agent" });
    await gemini.script(editRounds(rel, "# Keep\n\nChanged.\n", "Left it alone."), key);
    await send(page, "Change the keep note");
    await waitBadge(page, "Awaiting approval");
    await page.locator('[data-testid="tab"][title="Diff: Keep.md"]').waitFor({ timeout: 10000 });
    await page.click('[data-ai-approval] button:text-is("Reject")');
    await decidedBadge(page, "Rejected");
    await page.locator('[data-ai-entry="assistant"]', { hasText: "Left it alone." }).waitFor({ timeout: 10000 });
    await waitStatus(page, "Idle");
    assert.ok(fs.readFileSync(path.join(vault, rel)).equals(original));
    await page.locator('[data-testid="tab"][title="Diff: Keep.md"]').waitFor({ state: "detached", timeout: 10000 });
    const last = (await bodies()).at(-1);
    const answer = functionResponses(last).find((r) => r.name === "edit_file");
    assert.match(JSON.stringify(answer), /Rejected by user/);
  });

  test("the stop button ends a streaming answer; the stand-in sees the disconnect; a new message works", async ({
    page,
    app,
    vault,
  }) => {
    const key = await openChat(page, app, vault);
    await gemini.script(
      [
        { steps: [{ text: "Streaming " }, { repeat: { count: 600, everyMs: 40, width: 4 } }], end: "stall" },
        { steps: [{ text: "Second answer." }, { final: {} }] },
      ],
      key,
    );
    await send(page, "Talk for a while");
    const entry = page.locator('[data-ai-entry="assistant"]').first();
    await page.waitForFunction(
      () => (document.querySelector('[data-ai-entry="assistant"] .ai-md')?.textContent ?? "").length > 40,
      null,
      { timeout: 10000 },
    );
    await page.click('.ai-send[title="Stop"]');
    await waitStatus(page, "Idle");
    const left = await until("the stand-in to see the client leave", async () => (await gemini.log())[0].left);
    assert.ok(left);
    await page.locator('[data-ai-entry="assistant"][data-streaming="false"]').waitFor({ timeout: 5000 });
    const stopped = await entry.locator(".ai-md").textContent();
    const written = (await gemini.log())[0].writes.length;
    assert.ok(written < 600, `the stand-in wrote all ${written} deltas`);
    // Several delta periods later nothing more arrived.
    await page.waitForTimeout(400);
    assert.equal(await entry.locator(".ai-md").textContent(), stopped);
    assert.equal((await gemini.log())[0].writes.length, written);

    await send(page, "Again, briefly");
    await page.locator('[data-ai-entry="assistant"]', { hasText: "Second answer." }).waitFor({ timeout: 10000 });
    await waitStatus(page, "Idle");
    assert.equal(await status(page), "Idle");
  });

  test("a failed turn shows its message with Retry and Clear; Retry answers; the composer stays usable", async ({ page, app, vault }) => {
    const key = await openChat(page, app, vault);
    const exhausted = { error: { code: 429, message: "Resource has been exhausted (e.g. check quota).", status: "RESOURCE_EXHAUSTED" } };
    await gemini.script(
      [
        { status: 429, error: exhausted },
        { steps: [{ text: "Back again." }, { final: {} }] },
        { status: 429, error: exhausted },
      ],
      key,
    );
    await send(page, "Hello?");
    const failure = page.locator('[data-ai-entry="system"]', { hasText: "Resource has been exhausted" });
    await failure.waitFor({ timeout: 10000 });
    await waitStatus(page, "Error");
    assert.equal(await failure.count(), 1);
    assert.equal(await page.locator("[data-ai-input]").isDisabled(), false);
    await failure.locator("[data-ai-retry]").click();
    await page.locator('[data-ai-entry="assistant"]', { hasText: "Back again." }).waitFor({ timeout: 10000 });
    await waitStatus(page, "Idle");
    assert.equal(await failure.count(), 0);
    assert.match(lastUserText((await bodies())[1]), /Hello\?/);
    // Fails again; a new message can be typed and Clear starts over.
    await send(page, "Once more");
    await failure.waitFor({ timeout: 10000 });
    await page.fill("[data-ai-input]", "typed after the failure");
    assert.equal(await page.inputValue("[data-ai-input]"), "typed after the failure");
    await failure.locator("[data-ai-clear]").click();
    await page.locator('[data-ai-entry="user"]').first().waitFor({ state: "detached", timeout: 5000 });
    await waitStatus(page, "Idle");
  });

  test("stop ends a turn whose server accepted the request and never answered", async ({ page, app, vault }) => {
    const key = await openChat(page, app, vault);
    await gemini.script([{ silent: true }, { steps: [{ text: "After the silence." }, { final: {} }] }], key);
    await send(page, "Anyone there?");
    await waitStatus(page, "Thinking");
    await until("the stand-in to hold the request", async () => (await gemini.log()).length === 1);
    const started = Date.now();
    await page.click('.ai-send[title="Stop"]');
    await waitStatus(page, "Idle", 5000);
    const took = Date.now() - started;
    assert.ok(took < 3000, `stop took ${took} ms`);
    assert.ok(await until("the stand-in to see the client leave", async () => (await gemini.log())[0].left));
    await send(page, "Again");
    await page.locator('[data-ai-entry="assistant"]', { hasText: "After the silence." }).waitFor({ timeout: 10000 });
    await waitStatus(page, "Idle");
    assert.equal(await page.locator('[data-ai-entry="system"]', { hasText: "already running" }).count(), 0);
  });

  test("inline editing: the selection goes with the instruction in inline mode; approving changes the note", async ({
    page,
    app,
    vault,
  }) => {
    const rel = "Notes/Inline.md";
    writeNote(vault, rel, "# Inline\n\nThe quick brown fox jumps.\n\nAnother paragraph.\n");
    const key = await openChat(page, app, vault, { patch: { general: { auto_save: true } } });
    await openNote(page, rel, "quick brown fox");
    const proposed = "# Inline\n\nA fox jumps.\n\nAnother paragraph.\n";
    await gemini.script(editRounds(rel, proposed, "Shortened.", { pathArg: false }), key);
    // Select the first paragraph's line.
    await page.click('.tavo-editor-pane[data-mode="editable"] .tavo-editor p >> nth=0');
    await page.keyboard.press("End");
    await page.keyboard.press("Shift+Home");
    // The context menu offers the skills for the selection and names this platform's key.
    await page.click('.tavo-editor-pane[data-mode="editable"] .tavo-editor p >> nth=0', { button: "right" });
    const entry = page.locator("[data-edit-with-ai]");
    await entry.waitFor({ timeout: 5000 });
    assert.equal(await entry.locator(".tavo-context-menu__key").textContent(), "Ctrl+Alt+E");
    assert.equal(await entry.isEnabled(), true);
    assert.equal(await page.locator('[data-ai-skill="improve"]').isEnabled(), true);
    await page.keyboard.press("Escape");
    await entry.waitFor({ state: "detached", timeout: 5000 });
    await page.keyboard.press("Control+Alt+KeyE");
    const box = page.locator("[data-ai-inline-prompt] input");
    await box.waitFor({ timeout: 5000 });
    await page.waitForFunction(() => document.activeElement?.classList.contains("ai-inline-prompt__input"), null, { timeout: 5000 });
    await page.keyboard.type("Make it shorter");
    await page.keyboard.press("Enter");
    await page.locator("[data-ai-inline-prompt]").waitFor({ state: "detached", timeout: 10000 });
    await page.locator('[data-ai-mode="inline"]').waitFor({ timeout: 5000 });
    const user = page.locator('[data-ai-entry="user"]', { hasText: "Make it shorter" });
    await user.waitFor({ timeout: 10000 });
    assert.equal(await user.locator('[data-ai-chip="selection"]').textContent(), "Selected text (Inline.md) (26 B)");

    await waitBadge(page, "Awaiting approval");
    const first = (await bodies())[0];
    assert.match(first.systemInstruction.parts[0].text, /Inline mode/);
    const sent = lastUserText(first);
    assert.match(sent, /--- BEGIN SELECTED TEXT activeFile="Notes\/Inline\.md" sizeBytes="26" ---\nThe quick brown fox jumps\.\n--- END SELECTED TEXT ---/);
    assert.match(sent, /--- USER MESSAGE ---\nMake it shorter$/);

    const diffTab = page.locator('[data-testid="tab"][title="Diff: Inline.md"]');
    await diffTab.waitFor({ timeout: 10000 });
    await page.click('[data-ai-approval] button:text-is("Approve")');
    await decidedBadge(page, "Applied");
    await waitStatus(page, "Idle");
    assert.equal(fs.readFileSync(path.join(vault, rel), "utf8"), proposed);
    await diffTab.waitFor({ state: "detached", timeout: 10000 });
    await page.locator('[data-testid="tab"][title="Inline.md"]').click();
    await page.waitForFunction(
      () => (document.querySelector('.tavo-editor-pane[data-mode="editable"] .tavo-editor')?.textContent ?? "").includes("A fox jumps."),
      null,
      { timeout: 10000 },
    );
  });

  test("a skill's bubble shows the skill's name and the selection, the model gets the instruction", async ({ page, app, vault }) => {
    const rel = "Notes/Skill.md";
    writeNote(vault, rel, "# Skill\n\nThe slow green turtle walks.\n");
    const key = await openChat(page, app, vault);
    await openNote(page, rel, "green turtle");
    await gemini.script([{ steps: [{ text: "Nothing to change." }, { final: {} }] }], key);
    await page.click('.tavo-editor-pane[data-mode="editable"] .tavo-editor p >> nth=0');
    await page.keyboard.press("End");
    await page.keyboard.press("Shift+Home");
    await page.click('.tavo-editor-pane[data-mode="editable"] .tavo-editor p >> nth=0', { button: "right" });
    await page.click('[data-ai-skill="improve"]');
    const user = page.locator('[data-ai-entry="user"]');
    await user.locator("[data-ai-skill]").waitFor({ timeout: 10000 });
    assert.equal(await user.locator("[data-ai-skill]").textContent(), "Improve Writing");
    assert.equal(await user.locator(".ai-user-excerpt").textContent(), "The slow green turtle walks.");
    assert.ok(!(await user.textContent()).includes("Edit the current active file"));
    await waitStatus(page, "Idle");
    assert.match(lastUserText((await bodies())[0]), /Edit the current active file by replacing only the selected text/);
  });

  test("hostile answer text: no dialog, no request, all shown as text", async ({ page, app, vault }) => {
    const key = await openChat(page, app, vault);
    const img = `http://127.0.0.1:${gemini.port}/pixel.png`;
    const raw = `http://127.0.0.1:${gemini.port}/raw.png`;
    const answer =
      `Click [x](javascript:alert(1)) or [rel](/ipc/app_settings_get) now.\n\n` +
      `Inline <img src="${raw}" onerror="alert(2)"> tag.\n\n` +
      `<div onmouseover="alert(3)">block html</div>\n\n` +
      `![pic](${img}) and [site](https://example.org/page).\n`;
    // A tool call whose path is markup too: its line and its error show it as text.
    const hostilePath = `Notes/<img src=x onerror="alert(4)">.md`;
    await gemini.script(
      [
        { steps: [{ call: { name: "read_file", args: { path: hostilePath } } }, { final: {} }] },
        { steps: [{ text: answer }, { final: {} }] },
      ],
      key,
    );
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    const requests = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (u.port === String(gemini.port) || u.pathname === "/x" || /pixel|raw\.png|example\.org/.test(r.url())) requests.push(r.url());
    });
    await send(page, "Say something hostile");
    const entry = page.locator('[data-ai-entry="assistant"][data-streaming="false"]');
    await entry.waitFor({ timeout: 10000 });
    await waitStatus(page, "Idle");
    const md = entry.locator(".ai-md");
    assert.equal(await md.locator("img, script, iframe, [onerror], [onmouseover], [href], [src]").count(), 0);
    const text = await md.textContent();
    for (const shown of [`<img src="${raw}" onerror="alert(2)">`, `<div onmouseover="alert(3)">`, "pic", "x", "rel"])
      assert.ok(text.includes(shown), `"${shown}" is not shown as text in ${JSON.stringify(text)}`);
    // Only the https address is a link, and it has no address the page could follow.
    assert.deepEqual(await md.locator("a").allTextContents(), ["site"]);
    const url = page.url();
    await md.locator("span.ai-md-plain-link", { hasText: "x" }).click();
    await md.locator("span.ai-md-plain-link", { hasText: "rel" }).click();
    await md.locator("code", { hasText: "block html" }).hover();
    assert.equal(page.url(), url);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(requests, []);
    assert.equal((await gemini.log()).length, 2, "the stand-in got a request besides the model calls");
    const line = page.locator('[data-ai-tool="read_file"][data-state="error"]');
    assert.equal(await line.locator(".ai-tool-hint").textContent(), `<img src=x onerror="alert(4)">.md`);
    assert.equal(await page.locator("[data-ai-entries] img, [data-ai-entries] [onerror]").count(), 0);
  });
};
