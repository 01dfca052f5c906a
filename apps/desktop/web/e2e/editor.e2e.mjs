// The editor against a real vault: auto-save timing, reload of a clean tab on an outside change,
// and the conflict banner of a dirty tab.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openVault, ready } from "./page.mjs";

function writeNote(vault, rel, text) {
  fs.mkdirSync(path.dirname(path.join(vault, rel)), { recursive: true });
  fs.writeFileSync(path.join(vault, rel), text);
}

/** Opens a note of the "edit" folder from the explorer and waits until the editor shows the text. */
async function openNote(page, rel, shows) {
  const row = `[data-testid="explorer-row"][data-path="${rel}"]`;
  if (!(await page.$(row))) await page.click('[data-testid="explorer-row"][data-path="edit"]');
  await page.waitForSelector(row, { timeout: 10000 });
  await page.click(row);
  await waitEditorText(page, shows);
}

const editorText = (page) => page.evaluate(() => document.querySelector(".tavo-editor")?.textContent ?? "");

const waitEditorText = (page, text, timeout = 10000) =>
  page.waitForFunction((t) => (document.querySelector(".tavo-editor")?.textContent ?? "").includes(t), text, {
    timeout,
  });

/** Puts the caret at the end of the last paragraph. */
async function caretAtEnd(page) {
  // The note's last paragraph (a long note's blocks lie in several chunks).
  await page.locator(".tavo-editor p:last-of-type").last().click();
  await page.keyboard.press("End");
}

async function waitFile(file, pred, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const text = fs.readFileSync(file, "utf8");
    if (pred(text)) return text;
    if (Date.now() > end) throw new Error(`file never matched; holds ${JSON.stringify(text)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export default (register) => {
  // Every test works in the "edit" folder and removes it afterwards: later files count the notes.
  const test = (name, fn) =>
    register(name, async (ctx) => {
      try {
        await fn(ctx);
      } finally {
        fs.rmSync(path.join(ctx.vault, "edit"), { recursive: true, force: true });
      }
    });
  test("a note shows its local image and a placeholder for a remote one", async ({ page, app, vault, expectError }) => {
    // The missing image is asked for and answered 404; the remote one is never asked for.
    expectError("/vault-file/edit/pics/none.png");
    expectError("404 (Not Found)");
    // A 3x2 PNG.
    const png = Buffer.from(
      "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==",
      "base64",
    );
    writeNote(vault, "edit/pics/plot.png", "");
    fs.writeFileSync(path.join(vault, "edit/pics/plot.png"), png);
    writeNote(
      vault,
      "edit/images.md",
      "# Images\n\n![A scatter plot](pics/plot.png)\n\n![A remote chart](https://example.org/chart.png)\n\n![Gone](pics/none.png)\n",
    );
    await openVault(page, app, vault);
    await openNote(page, "edit/images.md", "Images");
    await page.waitForFunction(
      () => {
        const img = document.querySelector('.tavo-editor .md-image img[alt="A scatter plot"]');
        return !!img && img.complete && img.naturalWidth === 3 && img.naturalHeight === 2;
      },
      null,
      { timeout: 10000 },
    );
    const placeholders = await page.$$eval(".tavo-editor .md-image--placeholder", (els) => els.map((e) => e.textContent));
    assert.deepEqual(placeholders, ["A remote chartRemote images are not loaded", "GoneImage not found"]);
    // The note's Markdown is untouched by how the images are shown.
    assert.match(fs.readFileSync(path.join(vault, "edit/images.md"), "utf8"), /!\[A scatter plot\]\(pics\/plot\.png\)/);
  });
  test("typing for 5 s writes once, about 800 ms after the last key", async ({ page, app, vault, skip }) => {
    writeNote(vault, "edit/typing.md", "# Typing\n\nStart\n");
    await openVault(page, app, vault, { general: { auto_save: true } });
    await openNote(page, "edit/typing.md", "Start");
    const writes = [];
    page.on("request", (r) => {
      if (r.url().includes("/ipc/vault_write_with_checksum")) writes.push(Date.now());
    });
    await caretAtEnd(page);
    const started = Date.now();
    let lastKey = started;
    let typed = "";
    let widestGap = 0;
    // Key gaps stay far below the 800 ms delay even on a slow machine.
    while (Date.now() - started < 5000) {
      const ch = "abcdefghij"[typed.length % 10];
      await page.keyboard.type(ch);
      widestGap = Math.max(widestGap, Date.now() - lastKey);
      lastKey = Date.now();
      typed += ch;
      await page.waitForTimeout(60);
    }
    const file = path.join(vault, "edit/typing.md");
    await waitFile(file, (t) => t.includes(`Start${typed}`)).catch(async (e) => {
      throw new Error(`${e.message}; editor shows ${JSON.stringify(await editorText(page))}; ${writes.length} writes`);
    });
    // Nothing else is written afterwards.
    await page.waitForTimeout(1500);
    // A machine that stalled the typing for most of the delay cannot show the single write.
    if (widestGap > 650 && writes.length > 1) skip(`typing stalled for ${widestGap} ms`);
    assert.equal(writes.length, 1, `writes at ${writes.map((w) => w - started).join(", ")} ms, typing ended at ${lastKey - started} ms`);
    const delay = writes[0] - lastKey;
    assert.ok(delay >= 650, `written ${delay} ms after the last key`);
    assert.ok(delay < 5000, `written ${delay} ms after the last key`);
    assert.equal(await page.$('[data-editor-conflict]'), null);
  });

  test("an outside change to a clean tab reloads it", async ({ page, app, vault }) => {
    writeNote(vault, "edit/clean.md", "# Clean\n\nFirst version\n");
    await openVault(page, app, vault, { general: { auto_save: true } });
    await openNote(page, "edit/clean.md", "First version");
    fs.writeFileSync(path.join(vault, "edit/clean.md"), "# Clean\n\nSecond version from outside\n");
    await waitEditorText(page, "Second version from outside");
    assert.ok(!(await editorText(page)).includes("First version"));
    assert.equal(await page.$('[data-editor-conflict]'), null);
  });

  test("an outside change to a dirty tab shows the conflict and keep mine writes the editor's text", async ({
    page,
    app,
    vault,
    expectError,
  }) => {
    expectError("Save conflict");
    // Without auto-save the tab stays dirty until saved by hand.
    writeNote(vault, "edit/dirty.md", "# Dirty\n\nOriginal\n");
    await openVault(page, app, vault, { general: { auto_save: false } });
    const file = path.join(vault, "edit/dirty.md");
    await openNote(page, "edit/dirty.md", "Original");
    await caretAtEnd(page);
    await page.keyboard.type(" mine");
    await waitEditorText(page, "Original mine");
    fs.writeFileSync(file, "# Dirty\n\nTheirs\n");
    await page.keyboard.press("Control+KeyS");
    const banner = page.locator("[data-editor-conflict]");
    await banner.waitFor({ timeout: 10000 });
    // The dirty tab kept its edits whether or not the watcher event came first.
    assert.ok((await editorText(page)).includes("Original mine"));
    assert.equal(fs.readFileSync(file, "utf8"), "# Dirty\n\nTheirs\n");
    await banner.locator("button", { hasText: "Keep my changes" }).click();
    await waitFile(file, (t) => t.includes("Original mine"));
    assert.equal(fs.readFileSync(file, "utf8"), "# Dirty\n\nOriginal mine\n");
    await page.waitForSelector("[data-editor-conflict]", { state: "detached", timeout: 10000 });
  });

  test("the typing indicator shows a refused auto-save as unsaved, then auto saved once written", async ({
    page,
    app,
    vault,
    expectError,
  }) => {
    expectError("Save conflict");
    writeNote(vault, "edit/truth.md", "# Truth\n\nOriginal\n");
    await openVault(page, app, vault, { general: { auto_save: true, typing_indicator: true } });
    const file = path.join(vault, "edit/truth.md");
    await openNote(page, "edit/truth.md", "Original");
    await caretAtEnd(page);
    // The file changes on disk before the auto-save: the write is refused and the tab stays dirty.
    await page.keyboard.type(" mine");
    fs.writeFileSync(file, "# Truth\n\nTheirs\n");
    await page.locator("[data-editor-conflict]").waitFor({ timeout: 10000 });
    const foot = page.locator('[data-testid="typing-indicator"]');
    await foot.locator("[data-unsaved]", { hasText: "unsaved +5" }).waitFor({ timeout: 10000 });
    assert.equal(await foot.locator("text=auto saved").count(), 0);
    assert.equal(fs.readFileSync(file, "utf8"), "# Truth\n\nTheirs\n");
    await page.locator("[data-editor-conflict] button", { hasText: "Keep my changes" }).click();
    await waitFile(file, (t) => t.includes("Original mine"));
    await foot.locator("text=auto saved +5").waitFor({ timeout: 10000 });
  });

  test("keys typed right after Enter land in the new paragraph, in order, in a short and a long note", async ({
    page,
    app,
    vault,
  }) => {
    // The long note's blocks out of view are left to the browser to lay out.
    const long = Array.from({ length: 120 }, (_, i) => `Para ${i + 1}`).join("\n\n");
    const notes = [
      ["edit/short.md", "# Lines\n\nStart\n"],
      ["edit/long.md", `# Lines\n\n${long}\n\nStart\n`],
    ];
    for (const [rel, text] of notes) writeNote(vault, rel, text);
    await openVault(page, app, vault, { general: { auto_save: true } });
    const words = Array.from({ length: 30 }, (_, i) => `word${i + 1}`);
    for (const [rel, text] of notes) {
      await openNote(page, rel, "Start");
      await caretAtEnd(page);
      for (const w of words) {
        await page.keyboard.press("Enter");
        await page.keyboard.type(w);
      }
      await waitFile(path.join(vault, rel), (t) => t === `${text}\n${words.join("\n\n")}\n`);
    }
    assert.equal(await page.locator(".tavo-editor.tavo-editor--long").count(), 1);
  });

  test("closing the window writes the last keys and lets it end; it asks in its own words only when a write failed", async ({
    page,
    app,
    vault,
    expectError,
  }) => {
    expectError("Save conflict");
    writeNote(vault, "edit/close.md", "# Close\n\nStart\n");
    await openVault(page, app, vault, { general: { auto_save: true } });
    await openNote(page, "edit/close.md", "Start");
    await caretAtEnd(page);
    const questions = [];
    page.on("dialog", (d) => {
      questions.push(d.message());
      void (questions.length === 1 ? d.dismiss() : d.accept());
    });
    // Keys younger than the auto-save delay, the quit asked right after the last one.
    await page.keyboard.type(" typed last");
    const file = path.join(vault, "edit/close.md");
    assert.equal(await page.evaluate(() => window.__TAVO_QUIT__()), true);
    assert.equal(fs.readFileSync(file, "utf8"), "# Close\n\nStart typed last\n");
    assert.equal(await page.locator('[data-testid="tab-dirty"]').count(), 0);
    assert.deepEqual(questions, []);
    // A write that cannot go ahead: the note changed on disk under the unsaved edit.
    await page.keyboard.type(" mine");
    fs.writeFileSync(file, "# Close\n\nChanged elsewhere\n");
    assert.equal(await page.evaluate(() => window.__TAVO_QUIT__()), false);
    assert.equal(await page.evaluate(() => window.__TAVO_QUIT__()), true);
    assert.deepEqual(questions, [
      "Changes in close.md could not be saved and will be lost. Quit anyway?",
      "Changes in close.md could not be saved and will be lost. Quit anyway?",
    ]);
    assert.equal(fs.readFileSync(file, "utf8"), "# Close\n\nChanged elsewhere\n");
  });

  test("Tab keeps a heading's text plain and stays in the editor; Escape then Tab moves the focus on", async ({ page, app, vault }) => {
    writeNote(vault, "edit/tab.md", "# Title\n\nBody\n");
    await openVault(page, app, vault, { general: { auto_save: true } });
    await openNote(page, "edit/tab.md", "Body");
    const inEditor = () => page.evaluate(() => !!document.activeElement?.closest(".tavo-editor"));
    // The caret at the heading's start, set again until the pane, which places its own caret
    // once the note is shown, leaves it there.
    await page.click(".tavo-editor h1");
    await page.evaluate(async () => {
      const h1 = document.querySelector(".tavo-editor h1");
      for (let i = 0; i < 50; i++) {
        const sel = getSelection();
        if (i > 0 && sel.isCollapsed && sel.anchorNode === h1.firstChild && sel.anchorOffset === 0) return;
        const range = document.createRange();
        range.setStart(h1.firstChild, 0);
        sel.removeAllRanges();
        sel.addRange(range);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      }
    });
    for (let i = 0; i < 5; i++) await page.keyboard.press("Tab");
    assert.ok(await inEditor());
    await page.keyboard.type("My ");
    const file = path.join(vault, "edit/tab.md");
    await waitFile(file, (t) => t === "# My Title\n\nBody\n");
    // Escape then a key other than Tab: Tab is the editor's again.
    await caretAtEnd(page);
    await page.keyboard.press("Escape");
    await page.keyboard.type("!");
    await page.keyboard.press("Tab");
    assert.ok(await inEditor());
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    assert.equal(await inEditor(), false);
    await page.click(".tavo-editor p");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await inEditor(), false);
    await waitFile(file, (t) => t.startsWith("# My Title\n\nBody!"));
  });

  test("slash menu and wikilink autocomplete take their keys; a link shows its popover on hover", async ({ page, app, vault }) => {
    writeNote(vault, "edit/menus.md", "# Menus\n\nSee [site](https://a.example) here\n");
    await openVault(page, app, vault, { general: { auto_save: true } });
    await openNote(page, "edit/menus.md", "See site here");
    await caretAtEnd(page);
    await page.keyboard.press("Enter");
    await page.keyboard.type("/zzz");
    await page.waitForSelector('[data-editor-menu="slash"] >> text=No matching commands.', { timeout: 5000 });
    await page.keyboard.press("Enter");
    await page.waitForSelector('[data-editor-menu="slash"]', { state: "detached", timeout: 5000 });
    await page.keyboard.type("/head");
    await page.waitForSelector('[data-slash-item="core-editor.heading-2"]', { timeout: 5000 });
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".tavo-editor h2")?.textContent === "", null, { timeout: 5000 });
    await page.keyboard.type("Links [[Fir");
    await page.waitForSelector('[data-editor-menu="wikilink"] [data-note-path="Notes/First.md"]', { timeout: 5000 });
    await page.keyboard.press("Tab");
    await page.waitForSelector('.tavo-editor h2 a[data-wikilink][data-target="Notes/First.md"]', { timeout: 5000 });
    const file = path.join(vault, "edit/menus.md");
    const text = await waitFile(file, (t) => t.includes("[[Notes/First.md]]"));
    assert.equal(text, "# Menus\n\nSee [site](https://a.example) here\n\n/zzz\n\n## Links [[Notes/First.md]]\n");

    await page.hover('.tavo-editor a[href="https://a.example"]');
    const field = page.locator('.tavo-popover input[data-field="href"]');
    await field.waitFor({ timeout: 5000 });
    assert.equal(await field.inputValue(), "https://a.example");
    await field.fill("https://b.example");
    await field.press("Enter");
    await waitFile(file, (t) => t.includes("[site](https://b.example)"));
  });

  test("menus at the bottom of a note open within the window at their measured size", async ({ page, app, vault }) => {
    const lines = Array.from({ length: 60 }, (_, i) => `Line ${i + 1}`).join("\n\n");
    writeNote(vault, "edit/long.md", `# Long\n\n${lines}\n`);
    await openVault(page, app, vault, { general: { auto_save: false } });
    await openNote(page, "edit/long.md", "Line 60");
    await caretAtEnd(page);
    const last = page.locator(".tavo-editor p:last-of-type");
    await last.scrollIntoViewIfNeeded();
    const box = await last.boundingBox();
    const height = await page.evaluate(() => window.innerHeight);
    assert.ok(box.y > height / 2, `the last line sits low in the window (${box.y})`);
    const inWindow = (sel) =>
      page.evaluate((s) => {
        const el = document.querySelector(s);
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, cut: el.scrollHeight - el.clientHeight, vh: window.innerHeight };
      }, sel);

    await page.mouse.click(box.x + 20, box.y + box.height / 2, { button: "right" });
    await page.waitForSelector("[data-editor-context-menu]", { timeout: 5000 });
    const menu = await inWindow("[data-editor-context-menu]");
    assert.ok(menu.top >= 0 && menu.bottom <= menu.vh, `context menu within the window: ${JSON.stringify(menu)}`);
    assert.ok(menu.cut <= 1, `the whole context menu shows without scrolling: ${JSON.stringify(menu)}`);
    const rows = await page.$$eval(".tavo-context-menu__formats button", (bs) => new Set(bs.map((b) => Math.round(b.getBoundingClientRect().top))).size);
    assert.equal(rows, 1, "the format buttons stand in one row");
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-editor-context-menu]", { state: "detached", timeout: 5000 });

    await caretAtEnd(page);
    await page.keyboard.type(" [[Fir");
    await page.waitForSelector('[data-editor-menu="wikilink"] [data-note-path="Notes/First.md"]', { timeout: 5000 });
    const caret = await page.evaluate(() => {
      const r = window.getSelection().getRangeAt(0).getBoundingClientRect();
      return { top: r.top, bottom: r.bottom };
    });
    // Poll: the menu is placed again once laid out.
    await page.waitForFunction(
      (c) => {
        const r = document.querySelector('[data-editor-menu="wikilink"]').getBoundingClientRect();
        return r.top >= 0 && (r.bottom <= c.top && c.top - r.bottom <= 16 || r.top >= c.bottom && r.bottom <= window.innerHeight);
      },
      caret,
      { timeout: 5000 },
    );
  });

  test("the context menu turns a paragraph into a heading", async ({ page, app, vault }) => {
    writeNote(vault, "edit/context.md", "# Context\n\nPlain words\n");
    await openVault(page, app, vault, { general: { auto_save: true } });
    await openNote(page, "edit/context.md", "Plain words");
    await page.click(".tavo-editor p", { button: "right" });
    await page.waitForSelector("[data-editor-context-menu]", { timeout: 5000 });
    assert.equal(await page.isDisabled("[data-editor-context-menu] >> text=Copy"), true);
    // The menu speaks of the clicked paragraph, not of where the caret was before.
    assert.equal(await page.isDisabled('[data-turn-into="core-editor.heading-1"]'), false);
    await page.click('[data-turn-into="core-editor.heading-3"]');
    await page.waitForSelector("[data-editor-context-menu]", { state: "detached", timeout: 5000 });
    await waitFile(path.join(vault, "edit/context.md"), (t) => t === "# Context\n\n### Plain words\n");
  });

  test("task shortcut draws a checkbox a press toggles; an address and Enter becomes a link; the typing indicator counts", async ({
    page,
    app,
    vault,
  }) => {
    writeNote(vault, "edit/tasks.md", "# Tasks\n\nIntro\n");
    await openVault(page, app, vault, { general: { auto_save: true, typing_indicator: true } });
    await openNote(page, "edit/tasks.md", "Intro");
    await caretAtEnd(page);
    await page.keyboard.press("Enter");
    await page.keyboard.type("https://a.example");
    await page.keyboard.press("Enter");
    await page.keyboard.type("[ ] buy milk");
    await page.waitForSelector('[data-testid="typing-indicator"]', { timeout: 5000 });
    const box = page.locator('.tavo-editor label.tavo-task-checkbox input.tavo-task-checkbox__input[aria-label="Toggle task"]');
    await box.waitFor({ timeout: 5000 });
    await box.dispatchEvent("mousedown");
    const file = path.join(vault, "edit/tasks.md");
    await waitFile(file, (t) => t === "# Tasks\n\nIntro\n\n<https://a.example>\n\n- [x] buy milk\n");
    await page.waitForSelector('[data-testid="typing-indicator"] >> text=auto saved', { timeout: 10000 });
  });
};
