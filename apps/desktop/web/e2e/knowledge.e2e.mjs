// The knowledge layer in a real browser: the knowledge commands, decision documents answered and
// applied in the editor, and the knowledge panel, against the vault of `tavo --serve`.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openVault, ready } from "./page.mjs";

// Key overrides so the plug-in's own commands run as a user would run them.
const INIT_KEY = "$mod+Alt+KeyI";
const PANEL_KEY = "$mod+Alt+KeyK";
const press = (page, key) => page.keyboard.press(key.replace("$mod", "Control"));

// Auto-save off: the apply's own save is then the only write of the document.
const openKnowledgeVault = (page, app, vault) =>
  openVault(page, app, vault, {
    general: { auto_save: false },
    keybindings: { overrides: { "knowledge.init": INIT_KEY, "knowledge.openPanel": PANEL_KEY } },
  });

async function poll(what, fn, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const panel = (page) => page.locator('[data-testid="knowledge-panel"]');
const section = (page, title) =>
  panel(page)
    .locator(".knowledge-section")
    .filter({ has: page.locator(".knowledge-section-header > span:first-child").getByText(title, { exact: true }) });
const statusBadge = (page, key) => panel(page).locator(`[data-status-key="${key}"] .knowledge-badge`);

/** Opens the panel by its command and waits for its first load to finish. */
async function showPanel(page) {
  await press(page, PANEL_KEY);
  await panel(page).waitFor({ timeout: 10000 });
  await statusBadge(page, "initialized").filter({ hasNotText: "n/a" }).waitFor({ timeout: 10000 });
}

async function refreshPanel(page) {
  const button = panel(page).locator('button[title="Refresh knowledge panel"]');
  await button.click();
  await page.waitForFunction(
    () => document.querySelector('[data-testid="knowledge-panel"] button[title="Refresh knowledge panel"]')?.disabled === false,
    null,
    { timeout: 10000 },
  );
}

/** A native command from the page (the harness's client does not outlive a reload). */
const invoke = (page, token, name, args = {}) =>
  page.evaluate(
    async ([n, a, t]) => {
      const res = await fetch(`/ipc/${encodeURIComponent(n)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${t}` },
        body: JSON.stringify(a),
      });
      return res.json();
    },
    [name, args, token],
  );

/** A memory proposal through the command the plug-in's client and tool call. */
async function propose(page, token, title, memories) {
  const r = await invoke(page, token, "memory_propose", {
    request: { title, proposed_memories: memories, default_selection: "none" },
  });
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.value.ok, true, JSON.stringify(r.value));
  return r.value.value;
}

/** Opens a decision document from the panel's inbox and waits for its decision views. */
async function openFromInbox(page, doc, decisions) {
  await refreshPanel(page);
  const row = section(page, "Inbox").locator(".knowledge-row").filter({ hasText: doc.path });
  await row.waitFor({ timeout: 10000 });
  assert.match(await row.textContent(), new RegExp(`${decisions} decisions${decisions} missing`));
  await row.locator('button[title="Open decision document"]').click();
  await poll("the decision views", async () => (await nodes(page).count()) === decisions);
}

const nodes = (page) => page.locator(".shell-centre-view [data-tavo-decision-node]");
const option = (page, i, label) => nodes(page).nth(i).locator("[data-tavo-decision-option]").getByText(label, { exact: true });
const applyState = (page, i) => nodes(page).nth(i).locator("[data-tavo-decision-apply-state]");

const memoryFiles = (vault) => {
  const dir = path.join(vault, "Knowledge/memory");
  return fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith(".md")).map((f) => fs.readFileSync(path.join(dir, f), "utf8")) : [];
};

export default (register) => {
  // Every test removes the knowledge tree afterwards: later files count the vault's notes.
  const test = (name, fn) =>
    register(name, async (ctx) => {
      try {
        await fn(ctx);
      } finally {
        for (const dir of ["Knowledge", ".tavo/knowledge"]) fs.rmSync(path.join(ctx.vault, dir), { recursive: true, force: true });
      }
    });

  test("without the knowledge layout the panel offers to initialise it, and the button does", async ({ page, app, vault }) => {
    await openKnowledgeVault(page, app, vault);
    await showPanel(page);
    const button = panel(page).locator("button[data-knowledge-init]");
    assert.equal(await button.textContent(), "Initialize Rozeza Riziz");
    await button.click();
    await statusBadge(page, "initialized").getByText("yes", { exact: true }).waitFor({ timeout: 10000 });
    assert.ok(["memory", "decisions", "wiki"].every((d) => fs.existsSync(path.join(vault, "Knowledge", d))));
    for (const key of ["root_exists", "memory_dir_exists", "wiki_dir_exists"]) assert.equal(await statusBadge(page, key).textContent(), "yes");
    await button.waitFor({ state: "detached", timeout: 5000 });
    assert.equal(await panel(page).locator(".knowledge-error").count(), 0);
  });

  test("a new proposal shows in the open panel's inbox by itself", async ({ page, app, vault, token }) => {
    await openKnowledgeVault(page, app, vault);
    await press(page, INIT_KEY);
    await poll("the knowledge tree", () => ["memory", "decisions", "wiki"].every((d) => fs.existsSync(path.join(vault, "Knowledge", d))));
    await showPanel(page);
    await statusBadge(page, "initialized").getByText("yes", { exact: true }).waitFor({ timeout: 10000 });
    const doc = await propose(page, token, "Office", [{ title: "Door code", body: "The door code changes monthly." }]);
    await section(page, "Inbox").locator(".knowledge-row").filter({ hasText: doc.path }).waitFor({ timeout: 10000 });
  });

  test("initialise, propose, answer yes/no/other in the editor, apply, see memory in the panel; a second apply is refused", async ({
    page,
    app,
    vault,
    token,
  }) => {
    await openKnowledgeVault(page, app, vault);

    // Before the knowledge tree exists: empty lists, "no" rows and no error.
    await showPanel(page);
    assert.equal(await statusBadge(page, "initialized").textContent(), "no");
    assert.equal(await statusBadge(page, "decisions_dir_exists").textContent(), "no");
    assert.equal(await section(page, "Inbox").locator(".knowledge-empty").textContent(), "No pending documents");
    assert.equal(await panel(page).locator(".knowledge-error").count(), 0);

    await press(page, INIT_KEY);
    await poll("the knowledge tree", () => ["memory", "decisions", "wiki"].every((d) => fs.existsSync(path.join(vault, "Knowledge", d))));
    await refreshPanel(page);
    await statusBadge(page, "initialized").getByText("yes", { exact: true }).waitFor({ timeout: 10000 });

    const doc = await propose(page, token, "Team habits", [
      { title: "Standup hour", body: "The standup is at 09:30.", kind: "fact" },
      { title: "Lunch place", body: "Lunch is at the corner cafe." },
      { title: "Deploy weekday", body: "Deploys happen on Tuesdays." },
    ]);
    assert.ok(fs.existsSync(path.join(vault, doc.path)));
    await openFromInbox(page, doc, 3);
    assert.equal(await nodes(page).first().getAttribute("data-invalid"), "true");
    // Each decision names the memory it asks about.
    assert.deepEqual(
      await nodes(page).locator("[data-tavo-decision-subject]").allTextContents(),
      ["MemoryStandup hour", "MemoryLunch place", "MemoryDeploy weekday"],
    );

    await option(page, 0, "Yes").click();
    await option(page, 1, "No").click();
    await option(page, 2, "Other").click();
    const note = nodes(page).nth(2).locator("[data-tavo-decision-other]");
    await note.waitFor({ timeout: 5000 });
    assert.equal(await nodes(page).nth(2).locator("[data-tavo-decision-validation]").textContent(), "Revision note required");
    // The note is still focused when the apply button is pressed: it is applied all the same.
    await note.click();
    await page.keyboard.type("Only on Wednesdays");
    await nodes(page).nth(2).locator("[data-tavo-decision-apply]").click();

    await nodes(page).nth(2).locator('[data-tavo-decision-apply-state][data-status="applied"]').waitFor({ timeout: 15000 });
    assert.match(await applyState(page, 2).textContent(), / · committed 1 · rejected 1 · revision 1$/);
    assert.equal(await nodes(page).nth(2).locator("[data-tavo-decision-apply]").textContent(), "Applied");

    // On disk: one committed memory; the document is answered and no longer pending.
    const committed = memoryFiles(vault).filter((t) => t.includes("Standup hour"));
    assert.equal(committed.length, 1);
    assert.equal(memoryFiles(vault).some((t) => t.includes("Lunch place") || t.includes("Deploy weekday")), false);
    const text = fs.readFileSync(path.join(vault, doc.path), "utf8");
    assert.doesNotMatch(text, /^status: pending$/m);
    assert.match(text, /other_text: Only on Wednesdays/);

    // The editor shows what the apply wrote: resolved decisions with disabled options.
    await page.waitForFunction(
      () => [...document.querySelectorAll(".shell-centre-view [data-tavo-decision-node]")].every((n) => n.dataset.resolved === "true"),
      null,
      { timeout: 10000 },
    );
    assert.equal(await option(page, 0, "No").isDisabled(), true);

    // Without a refresh by hand the panel lists the memory item; the document stays in the inbox
    // for its revision, under the proposal's title and with nothing missing.
    const memory = section(page, "Recent Memory").locator(".knowledge-row").filter({ hasText: "Standup hour" });
    await memory.waitFor({ timeout: 10000 });
    assert.match(await memory.textContent(), /^Standup houractivefactKnowledge\/memory\//);
    const inboxRow = section(page, "Inbox").locator(".knowledge-row").filter({ hasText: doc.path });
    await inboxRow.filter({ hasText: "partially applied" }).waitFor({ timeout: 10000 });
    assert.equal(await inboxRow.textContent(), `Team habitspartially appliedmemory3 decisions${doc.path}↗`);

    await page.screenshot({ path: path.join(process.env.TAVO_E2E_SHOTS || "/tmp", "knowledge-applied.png") });

    // A second apply of the same document is refused by the native side.
    await nodes(page).first().locator("[data-tavo-decision-apply]").click();
    await nodes(page).nth(0).locator('[data-tavo-decision-apply-state][data-status="error"]').waitFor({ timeout: 15000 });
    assert.equal(await applyState(page, 0).locator("[data-tavo-decision-apply-state-title]").textContent(), "Apply failed");
    assert.equal(await applyState(page, 0).locator("[data-tavo-decision-apply-state-code]").textContent(), "NOT_PENDING");
    assert.match(await applyState(page, 0).textContent(), /Decision document is not pending/);
    assert.equal(memoryFiles(vault).filter((t) => t.includes("Standup hour")).length, 1);
  });

  test("a decision document changed on disk before apply shows the changed-document state", async ({ page, app, vault, token, expectError }) => {
    expectError("Save conflict");
    await openKnowledgeVault(page, app, vault);
    const init = await invoke(page, token, "knowledge_init");
    assert.equal(init.ok && init.value.ok, true, JSON.stringify(init));
    await showPanel(page);
    const doc = await propose(page, token, "Editor choice", [{ title: "Preferred editor font", body: "A monospaced font." }]);
    await openFromInbox(page, doc, 1);

    // An answer not yet saved, then a change by someone else.
    await option(page, 0, "Yes").click();
    const file = path.join(vault, doc.path);
    const changed = fs.readFileSync(file, "utf8") + "\nEdited elsewhere.\n";
    fs.writeFileSync(file, changed);

    await nodes(page).first().locator("[data-tavo-decision-apply]").click();
    await nodes(page).nth(0).locator('[data-tavo-decision-apply-state][data-status="error"]').waitFor({ timeout: 15000 });
    assert.equal(await applyState(page, 0).locator("[data-tavo-decision-apply-state-title]").textContent(), "Decision document changed");
    assert.equal(await applyState(page, 0).locator("[data-tavo-decision-apply-state-code]").textContent(), "DOCUMENT_CHANGED");
    assert.match(await applyState(page, 0).textContent(), /Reload the decision document/);
    assert.match(await applyState(page, 0).locator("pre").textContent(), /"actual_checksum": "/);
    await page.locator("[data-editor-conflict]").waitFor({ timeout: 10000 });

    // Nothing was applied or overwritten.
    assert.equal(fs.readFileSync(file, "utf8"), changed);
    assert.equal(memoryFiles(vault).some((t) => t.includes("Preferred editor font")), false);
  });
};
