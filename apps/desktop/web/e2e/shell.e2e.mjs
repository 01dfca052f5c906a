// The window shell against a real vault: explorer operations, refresh coalescing, tabs, layout
// and the settings pages.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openVault, ready } from "./page.mjs";

const rows = (page) => page.$$eval('[data-testid="explorer-row"]', (els) => els.map((e) => e.dataset.path));
const waitRow = (page, p) => page.waitForSelector(`[data-testid="explorer-row"][data-path="${p}"]`, { timeout: 5000 });
const waitNoRow = (page, p) =>
  page.waitForFunction((q) => !document.querySelector(`[data-testid="explorer-row"][data-path="${q}"]`), p, { timeout: 5000 });

async function rename(page, from, name) {
  await page.click(`[data-testid="explorer-row"][data-path="${from}"]`, { button: "right" });
  await page.click(".shell-menu-item >> text=Rename");
  await page.fill('[data-testid="explorer-name-input"]', name);
  await page.keyboard.press("Enter");
}

export default (test) => {
  test("a rename survives a listing refresh that lands while its name is typed", async ({ page, app, vault }) => {
    await page.waitForLoadState("load");
    fs.mkdirSync(path.join(vault, "keep"), { recursive: true });
    fs.writeFileSync(path.join(vault, "keep", "Draft.md"), "# Draft\n");
    await openVault(page, app, vault);
    await page.click('[data-testid="explorer-row"][data-path="keep"]');
    await waitRow(page, "keep/Draft.md");
    await page.click('[data-testid="explorer-row"][data-path="keep/Draft.md"]', { button: "right" });
    await page.click(".shell-menu-item >> text=Rename");
    await page.waitForSelector('[data-testid="explorer-name-input"]');
    await page.keyboard.press("End");
    await page.keyboard.type(" final");
    // An outside change refreshes the listing while the field is open.
    fs.writeFileSync(path.join(vault, "Outside.md"), "x\n");
    await waitRow(page, "Outside.md");
    await page.keyboard.type("!");
    await page.keyboard.press("Enter");
    await waitRow(page, "keep/Draft final!.md");
  });

  test("explorer creates, renames (also by case only), moves by drag and deletes", async ({ page, app, vault }) => {
    await page.waitForLoadState("load");
    const dir = path.join(vault, "ops");
    fs.mkdirSync(path.join(dir, "sub"), { recursive: true });
    fs.writeFileSync(path.join(dir, "Plan.md"), "# Plan\n");
    await openVault(page, app, vault, { files: { new_file_location: "root", deleted_files: "permanent" } });
    await page.click('[data-testid="explorer-row"][data-path="ops"]');
    await waitRow(page, "ops/Plan.md");

    // Create a file inside the selected folder; an existing name changes nothing.
    await page.click('[data-testid="new-file"]');
    await page.fill('[data-testid="explorer-name-input"]', "Idea");
    await page.keyboard.press("Enter");
    await waitRow(page, "ops/Idea.md");
    assert.ok(fs.existsSync(path.join(dir, "Idea.md")));
    // The new note opens and takes the focus.
    await page.waitForFunction(() => !!document.activeElement?.closest(".tavo-editor"), null, { timeout: 10000 });

    await rename(page, "ops/Plan.md", "Plan 2");
    await waitRow(page, "ops/Plan 2.md");
    await rename(page, "ops/Plan 2.md", "plan 2");
    await waitRow(page, "ops/plan 2.md");
    assert.deepEqual(fs.readdirSync(dir).sort(), ["Idea.md", "plan 2.md", "sub"]);

    // Drag a file onto a folder row.
    await page.waitForTimeout(300);
    const from = page.locator('[data-testid="explorer-row"][data-path="ops/Idea.md"]');
    const to = page.locator('[data-testid="explorer-row"][data-path="ops/sub"]');
    await from.scrollIntoViewIfNeeded();
    const a = await from.boundingBox();
    const b = await to.boundingBox();
    await page.mouse.move(a.x + 30, a.y + a.height / 2);
    await page.mouse.down();
    await page.mouse.move(a.x + 40, a.y + a.height / 2 + 6, { steps: 3 });
    await page.mouse.move(b.x + 40, b.y + b.height / 2, { steps: 5 });
    await page.mouse.up();
    await waitRow(page, "ops/sub/Idea.md");
    assert.ok(fs.existsSync(path.join(dir, "sub", "Idea.md")));

    await page.click('[data-testid="explorer-row"][data-path="ops/plan 2.md"]', { button: "right" });
    await page.click(".shell-menu-item >> text=Delete");
    await waitNoRow(page, "ops/plan 2.md");
    assert.equal(fs.existsSync(path.join(dir, "plan 2.md")), false);
  });

  test("deleting into the vault's .trash folder keeps the file there", async ({ page, app, vault }) => {
    await page.waitForLoadState("load");
    fs.writeFileSync(path.join(vault, "Trash me.md"), "x\n");
    const trash = (await app.invoke("vault_get_trash_path", { ensureExists: true })).value;
    await openVault(page, app, vault, { files: { new_file_location: "root", deleted_files: "tavo-trash" } });
    await page.click('[data-testid="explorer-row"][data-path="Trash me.md"]', { button: "right" });
    await page.click(".shell-menu-item >> text=Delete");
    await waitNoRow(page, "Trash me.md");
    assert.equal(fs.existsSync(path.join(vault, "Trash me.md")), false);
    const kept = fs.readdirSync(trash, { recursive: true }).map(String);
    assert.ok(kept.some((f) => f.includes("Trash me")), `trash ${trash} holds ${JSON.stringify(kept)}`);
  });

  test("new notes take the first free Untitled name in the current folder", async ({ page, app, vault }) => {
    await page.waitForLoadState("load");
    fs.mkdirSync(path.join(vault, "naming"), { recursive: true });
    fs.writeFileSync(path.join(vault, "naming", "a.md"), "a\n");
    fs.writeFileSync(path.join(vault, "naming", "Untitled.md"), "\n");
    await openVault(page, app, vault, { files: { new_file_location: "current", deleted_files: "trash" } });
    await page.click('[data-testid="explorer-row"][data-path="naming"]');
    await page.click('[data-testid="explorer-row"][data-path="naming/a.md"]');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="tab"]')].some((t) => t.title === "a.md"));
    await page.click('[data-testid="tab-new"]');
    await waitRow(page, "naming/Untitled 1.md");
    assert.ok(fs.existsSync(path.join(vault, "naming", "Untitled 1.md")));
  });

  test("a new file's field sits among the folder's children; the new note opens with the caret in it", async ({ page, app, vault }) => {
    await page.waitForLoadState("load");
    fs.mkdirSync(path.join(vault, "fresh"), { recursive: true });
    fs.writeFileSync(path.join(vault, "fresh", "Old.md"), "old\n");
    await openVault(page, app, vault, { files: { new_file_location: "root", deleted_files: "trash" } });
    await page.click('[data-testid="explorer-row"][data-path="fresh"]');
    await waitRow(page, "fresh/Old.md");
    await page.click('[data-testid="new-file"]');
    const field = page.locator('[data-testid="explorer-create-row"] [data-testid="explorer-name-input"]');
    await field.waitFor({ timeout: 5000 });
    const iconX = (sel) => page.$eval(sel, (row) => row.querySelector("svg").getBoundingClientRect().left);
    const childIcon = await iconX('[data-testid="explorer-row"][data-path="fresh/Old.md"]');
    assert.equal(await iconX('[data-testid="explorer-create-row"]'), childIcon);
    await field.fill("Brand");
    await page.keyboard.press("Enter");
    await waitRow(page, "fresh/Brand.md");
    assert.ok(fs.existsSync(path.join(vault, "fresh", "Brand.md")));
    const focusedIn = (name) =>
      page.waitForFunction(
        (n) =>
          document.querySelector('[data-testid="tab"].active')?.title === n &&
          !!document.activeElement?.closest(".tavo-editor.is-empty"),
        name,
        { timeout: 10000 },
      );
    await focusedIn("Brand.md");
    assert.equal(await page.getAttribute('[data-testid="explorer-row"][data-path="fresh/Brand.md"]', "class").then((c) => /selected|active/.test(c)), true);
    await page.keyboard.type("First words");
    await page.waitForFunction(() => document.querySelector(".tavo-editor p")?.textContent === "First words", null, { timeout: 5000 });

    // New Tab: an empty Untitled note with its prompt and the caret in it.
    await page.click('[data-testid="tab-new"]');
    await waitRow(page, "Untitled.md");
    await focusedIn("Untitled.md");
    assert.equal(await page.$eval(".tavo-editor.is-empty", (el) => getComputedStyle(el, "::before").content), '"Start writing…"');
  });

  test("twenty external changes cost one listing after the burst", async ({ page, app, vault }) => {
    await page.waitForLoadState("load");
    await openVault(page, app, vault);
    const listings = [];
    page.on("request", (r) => r.url().includes("/ipc/vault_list_dir") && listings.push(Date.now()));
    fs.mkdirSync(path.join(vault, "burst"), { recursive: true });
    for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(vault, "burst", `n${i}.md`), `${i}\n`);
    await waitRow(page, "burst");
    await page.waitForTimeout(800);
    assert.equal(listings.length, 1, `listings: ${listings.length}`);
  });

  test("tabs reorder by drag and the layout survives a reload", async ({ page, app, vault }) => {
    await page.waitForLoadState("load");
    fs.mkdirSync(path.join(vault, "tabs"), { recursive: true });
    for (const n of ["one", "two", "three"]) fs.writeFileSync(path.join(vault, "tabs", `${n}.md`), `${n}\n`);
    await openVault(page, app, vault);
    await page.click('[data-testid="explorer-row"][data-path="tabs"]');
    for (const n of ["one", "two", "three"]) await page.click(`[data-testid="explorer-row"][data-path="tabs/${n}.md"]`);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="tab"]').length === 3);
    const tabs = await page.$$('[data-testid="tab"]');
    const first = await tabs[0].boundingBox();
    const third = await tabs[2].boundingBox();
    await page.mouse.move(first.x + 20, first.y + 10);
    await page.mouse.down();
    await page.mouse.move(first.x + 30, first.y + 10, { steps: 2 });
    await page.mouse.move(third.x + third.width * 0.75, third.y + 10, { steps: 5 });
    await page.mouse.up();
    const order = () => page.$$eval('[data-testid="tab"]', (els) => els.map((e) => e.title));
    assert.deepEqual(await order(), ["two.md", "three.md", "one.md"]);

    await page.click('[data-testid="toggle-right-panel"]');
    await page.waitForSelector('[data-testid="right-panel"]');
    await page.reload({ waitUntil: "load" });
    await ready(page);
    await page.waitForSelector('[data-testid="right-panel"]', { timeout: 5000 });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("layout-state")));
    assert.equal(stored.rightPanelOpen, true);
    assert.equal(stored.activeRightPanelViewId, "graph-view.panel");
    assert.deepEqual(await order(), ["two.md", "three.md", "one.md"]);
  });

  test("every settings page opens and a change is saved", async ({ page, app, home }) => {
    await ready(page);
    await page.click('[data-testid="empty-settings"]').catch(async () => {
      await page.keyboard.press("Control+Comma");
    });
    await page.waitForSelector('[data-testid="settings-view"]');
    const entries = await page.$$eval('[data-testid="settings-nav"]', (els) => els.map((e) => e.dataset.entry));
    assert.deepEqual(entries.slice(0, 6), ["general", "appearance", "editor", "files", "keybindings", "plugins"]);
    assert.equal(entries.at(-1), "about");
    for (const id of entries) {
      await page.click(`[data-testid="settings-nav"][data-entry="${id}"]`);
      await page.waitForSelector(`[data-testid="settings-pages"] [data-settings-anchor="${id}"], [data-testid="settings-pages"] .settings-banner`);
    }
    await page.click('[data-testid="settings-nav"][data-entry="editor"]');
    await page.selectOption('[data-testid="settings-tab-size"]', "8");
    await page.click('[data-testid="settings-nav"][data-entry="appearance"]');
    await page.selectOption('[data-testid="settings-theme"]', "dark");
    await page.click('[data-testid="settings-nav"][data-entry="plugins"]');
    await page.waitForSelector('[data-testid="settings-plugin"]');
    // Saves are queued; poll until both changes have been written.
    let saved;
    for (const deadline = Date.now() + 10000; Date.now() < deadline; await page.waitForTimeout(100)) {
      saved = await app.invoke("app_settings_get");
      if (saved.value.editor.tab_size === 8 && saved.value.appearance.theme === "dark") break;
    }
    assert.equal(saved.value.editor.tab_size, 8);
    assert.equal(saved.value.appearance.theme, "dark");
    assert.ok(fs.existsSync(path.join(home, ".tavo", "settings.json")));
  });

  test("every settings page fits its tab without sideways scrolling at 1110 and 800 px with the right panel open", async ({ page, app, vault }) => {
    await page.setViewportSize({ width: 1110, height: 720 });
    await openVault(page, app, vault);
    await page.keyboard.press("Control+Shift+KeyB");
    await page.keyboard.press("Control+Comma");
    await page.waitForSelector('[data-testid="settings-view"]');
    const entries = await page.$$eval('[data-testid="settings-nav"]', (els) => els.map((e) => e.dataset.entry));
    for (const width of [1110, 800]) {
      await page.setViewportSize({ width, height: 720 });
      for (const id of entries) {
        await page.click(`[data-testid="settings-nav"][data-entry="${id}"]`);
        await page.waitForSelector(`[data-testid="settings-pages"] [data-settings-anchor="${id}"], [data-testid="settings-pages"] .settings-banner`);
        // Poll: lazy pages and their data arrive after the first frame.
        const wide = await page
          .waitForFunction(
            () => {
              const area = document.querySelector('[data-testid="settings-pages"]');
              const right = area.getBoundingClientRect().right;
              const out = [...area.querySelectorAll("*")].filter((el) => el.getBoundingClientRect().right > right + 1);
              return area.scrollWidth <= area.clientWidth && out.length === 0 && area.querySelector(".settings-page, [data-settings-anchor]");
            },
            null,
            { timeout: 3000 },
          )
          .then(() => null, () => page.evaluate(() => document.querySelector('[data-testid="settings-pages"]').scrollWidth));
        assert.equal(wide, null, `${id} at ${width} px is wider than its tab (${wide})`);
        // A field's label and description take only their own lines, with no gap below them.
        const tall = await page.evaluate(() =>
          [...document.querySelectorAll('[data-testid="settings-pages"] .settings-field-text')]
            .map((el) => {
              const kids = [...el.children];
              if (kids.length === 0) return null;
              const used = kids[kids.length - 1].getBoundingClientRect().bottom - kids[0].getBoundingClientRect().top;
              return el.getBoundingClientRect().height - used > 4 ? el.textContent.slice(0, 40) : null;
            })
            .filter(Boolean),
        );
        assert.deepEqual(tall, [], `${id} at ${width} px has a field text taller than its lines`);
        // Field labels keep a line of their own instead of a word per line beside the control.
        const broken = await page.evaluate(() =>
          [...document.querySelectorAll('[data-testid="settings-pages"] .settings-field-label')]
            .filter((el) => el.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(el).fontSize))
            .map((el) => el.textContent),
        );
        assert.deepEqual(broken, [], `${id} at ${width} px breaks field labels`);
      }
    }
  });

  test("explorer and tab icons keep their size beside a long name", async ({ page, app, vault }) => {
    const name = `${"A very long note name that cannot fit ".repeat(4).trim()}.md`;
    fs.writeFileSync(path.join(vault, name), "# Long\n");
    await page.setViewportSize({ width: 900, height: 600 });
    await openVault(page, app, vault);
    await waitRow(page, name);
    await page.click(`[data-testid="explorer-row"][data-path="${name}"]`);
    await page.waitForSelector(`[data-testid="tab"].active[title="${name}"]`);
    const sizes = await page.evaluate((n) => {
      const row = document.querySelector(`[data-testid="explorer-row"][data-path="${n}"]`);
      const tab = document.querySelector('[data-testid="tab"].active');
      const box = (el) => [Math.round(el.getBoundingClientRect().width), Math.round(el.getBoundingClientRect().height)];
      return { row: [...row.querySelectorAll(":scope > svg")].map(box), tab: box(tab.querySelector(":scope > svg")) };
    }, name);
    assert.deepEqual(sizes, { row: [[14, 14]], tab: [13, 13] });
    // The strip reads as tabs, and every button in it has a name.
    const roles = await page.evaluate(() => {
      const list = document.querySelector('[data-testid="tabbar"] [role="tablist"]');
      const tabs = [...list.querySelectorAll('[role="tab"]')];
      const unnamed = [...document.querySelectorAll('[data-testid="tabbar"] button')].filter(
        (b) => !(b.getAttribute("aria-label") || b.textContent.trim()),
      );
      return { tabs: tabs.length, selected: tabs.filter((t) => t.getAttribute("aria-selected") === "true").map((t) => t.title), unnamed: unnamed.length };
    });
    assert.deepEqual(roles, { tabs: await page.locator('[data-testid="tab"]').count(), selected: [name], unnamed: 0 });
  });

  test("the close-tab shortcut writes unsaved edits first when auto-save is off", async ({ page, app, vault }) => {
    await page.waitForLoadState("load");
    const file = path.join(vault, "Guard.md");
    fs.writeFileSync(file, "Guard\n");
    await openVault(page, app, vault, { general: { auto_save: false, spell_check: false, typing_indicator: true } });
    await page.click('[data-testid="explorer-row"][data-path="Guard.md"]');
    await page.waitForFunction(() => document.querySelector(".ProseMirror")?.textContent.includes("Guard"), null, { timeout: 10000 });
    await page.click(".ProseMirror p");
    await page.keyboard.press("End");
    await page.keyboard.type(" kept");
    await page.waitForSelector('[data-testid="tab-dirty"]', { timeout: 5000 });
    await page.keyboard.press("Control+KeyW");
    await page.waitForFunction(() => !document.querySelector('[data-testid="tab"]'), null, { timeout: 5000 });
    assert.match(fs.readFileSync(file, "utf8"), /Guard kept/);
  });

  test("a press on the title bar's free area moves the window; its buttons do not", async ({ page }) => {
    await ready(page);
    await page.waitForSelector("header.titlebar[data-drag-region]", { timeout: 5000 });
    const drags = [];
    page.on("request", (r) => r.url().includes("/ipc/plugin%3Awindow%7Cstart_dragging") && drags.push(r.url()));
    const bar = await page.locator("header.titlebar").boundingBox();
    const toggle = await page.locator('[data-testid="toggle-left-panel"]').boundingBox();
    await page.mouse.click(toggle.x + toggle.width / 2, toggle.y + toggle.height / 2);
    const sent = page.waitForRequest((r) => r.url().includes("/ipc/plugin%3Awindow%7Cstart_dragging"), { timeout: 5000 });
    await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
    await sent;
    // Requests leave in order: a press on the button would have sent its own before this one.
    assert.equal(drags.length, 1);
  });
};
