// How the editor shows a note: the document's styles follow the editor settings, lists show
// their markers, each tab keeps its own scroll position, and a search hit is scrolled into view.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { nativeCall, openVault, ready } from "./page.mjs";

function writeNote(vault, rel, text) {
  fs.mkdirSync(path.dirname(path.join(vault, rel)), { recursive: true });
  fs.writeFileSync(path.join(vault, rel), text);
}

async function openNote(page, rel, shows) {
  const row = `[data-testid="explorer-row"][data-path="${rel}"]`;
  // The folder may still be restoring its expanded state after a reload: a click then folds it,
  // so click again until the note's row shows.
  for (let attempt = 0; attempt < 3 && !(await page.$(row)); attempt++) {
    await page.click('[data-testid="explorer-row"][data-path="doc"]');
    await page.waitForSelector(row, { timeout: 3000 }).catch(() => {});
  }
  await page.waitForSelector(row, { timeout: 10000 });
  await page.click(row);
  await page.waitForFunction((t) => (document.querySelector(".tavo-editor")?.textContent ?? "").includes(t), shows, {
    timeout: 10000,
  });
}

/** A long note: sections of paragraphs, the last section holding `word`. */
function longNote(title, sections, word = "") {
  const out = [`# ${title}`, ""];
  for (let s = 1; s <= sections; s++) {
    out.push(`## Part ${s}`, "");
    for (let p = 0; p < 6; p++) out.push(`Paragraph ${p} of part ${s} in ${title}, with enough words to fill a line.`, "");
  }
  out.push("## Deep end", "", `The ${word || "end"} is here.`, "");
  return out.join("\n");
}

const scrollTop = (page) => page.evaluate(() => document.querySelector(".tavo-editor-scroll").scrollTop);

// The long notes are read under a slowed page thread.
export const testTimeoutMs = 90000;

export default (register) => {
  const test = (name, fn) =>
    register(name, async (ctx) => {
      try {
        await fn(ctx);
      } finally {
        fs.rmSync(path.join(ctx.vault, "doc"), { recursive: true, force: true });
      }
    });

  test("the document follows the editor font settings; lists show markers, a task its checkbox on its line", async ({ page, app, vault, origin, token }) => {
    writeNote(
      vault,
      "doc/lists.md",
      "---\ntitle: Lists\n---\n# Lists\n\n- bullet item\n  - nested item\n\n1. ordered item\n2. second\n\n- [ ] task item\n- [x] done item\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> a quote with `code`\n\n```js\nconst x = 1;\n```\n\n<div>html</div>\n",
    );
    const measure = () =>
      page.evaluate(() => {
        const ed = document.querySelector(".tavo-editor");
        const item = (kind) => ed.querySelector(`.prosemirror-flat-list[data-list-kind="${kind}"]`);
        const box = item("task").querySelector(".tavo-task-checkbox__input").getBoundingClientRect();
        const text = item("task").querySelector(".list-content p").getBoundingClientRect();
        const cs = getComputedStyle(ed);
        return {
          fontSize: cs.fontSize,
          lineHeight: cs.lineHeight,
          bullet: [getComputedStyle(item("bullet")).display, getComputedStyle(item("bullet")).listStyleType],
          ordered: getComputedStyle(item("ordered"), "::before").content,
          box: { top: box.top, bottom: box.bottom, right: box.right },
          text: { top: text.top, left: text.left, line: parseFloat(getComputedStyle(item("task")).lineHeight) },
          cellBorder: getComputedStyle(ed.querySelector("td")).borderTopStyle,
          padLeft: parseFloat(cs.paddingLeft),
          outline: (ed.focus(), getComputedStyle(ed).outlineStyle),
        };
      });
    await openVault(page, app, vault, { editor: { font_size: 16, line_height: 1.5 } });
    await openNote(page, "doc/lists.md", "task item");
    const before = await measure();
    assert.deepEqual([before.fontSize, before.lineHeight], ["16px", "24px"]);
    assert.deepEqual(before.bullet, ["list-item", "disc"]);
    assert.match(before.ordered, /counter/);
    // The checkbox sits left of the text, within the text's first line.
    assert.ok(before.box.right <= before.text.left + 1, JSON.stringify(before));
    assert.ok(before.box.top >= before.text.top - 2 && before.box.bottom <= before.text.top + before.text.line + 2, JSON.stringify(before));
    assert.equal(before.cellBorder, "solid");
    assert.ok(before.padLeft >= 16);
    assert.equal(before.outline, "none");

    const invoke = (name, args) => nativeCall({ origin, token }, name, args);
    const current = await invoke("app_settings_get");
    assert.ok(current.ok, JSON.stringify(current));
    await invoke("app_settings_set", { settings: { ...current.value, editor: { ...current.value.editor, font_size: 20, line_height: 2 } } });
    await page.reload({ waitUntil: "load" });
    await ready(page);
    await page.waitForSelector('[data-testid="explorer-tree"]', { timeout: 10000 });
    await openNote(page, "doc/lists.md", "task item");
    const after = await measure();
    await page.screenshot({ path: path.join(process.env.TAVO_E2E_SHOTS || "/tmp", "document-styles.png") });
    assert.deepEqual([after.fontSize, after.lineHeight], ["20px", "40px"]);
  });

  test("typing into one paragraph of a hard-wrapped note rewrites only that paragraph", async ({ page, app, vault }) => {
    const text = [
      "Intro line one of a paragraph",
      "wrapped by hand, with _emphasis_ and",
      "a [link](https://a.example).",
      "",
      "* star bullet",
      "* another one",
      "",
      "Target paragraph first line",
      "and its second line.",
      "",
      "Closing words",
      "over two lines.",
      "",
    ].join("\n");
    writeNote(vault, "doc/wrapped.md", text);
    await openVault(page, app, vault, { general: { auto_save: true } });
    await openNote(page, "doc/wrapped.md", "Target paragraph");
    await page.click(".tavo-editor p:nth-of-type(2)");
    await page.keyboard.press("End");
    await page.keyboard.type(" Added");
    const file = path.join(vault, "doc/wrapped.md");
    const end = Date.now() + 10000;
    while (!fs.readFileSync(file, "utf8").includes("Added") && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    const saved = fs.readFileSync(file, "utf8");
    const changed = text.split("\n").filter((line, i) => saved.split("\n")[i] !== line);
    assert.deepEqual(changed.length, 1, JSON.stringify(saved));
    assert.match(saved, /\nTarget paragraph first line\nand its second line\. Added\n|\nTarget paragraph first line Added\nand its second line\.\n/);
  });

  // Long enough that its rest is still being read when the first keys arrive.
  const bigNote = () => {
    // A table with a short row is kept as read, not filled in.
    const extra = ["```sh", "fenced", "", "code", "```", "", "- loose", "", "- list", "", "<!-- a", "", "comment -->", "", "| a | b |", "|---|---|", "| 1 |", ""].join("\n");
    return longNote("Big", 1200).replace("## Part 80\n", `${extra}\n## Part 80\n`);
  };
  const waitForFile = async (file, done, ms = 20000) => {
    const end = Date.now() + ms;
    while (!done(fs.readFileSync(file, "utf8")) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    return fs.readFileSync(file, "utf8");
  };
  /** Types at the end of the note's first paragraph as soon as it shows; the editor's block count when the first key landed. */
  async function typeAtFirstScreen(page, typed) {
    await page.evaluate(() => {
      // The note's top-level blocks, in their chunks in a long note.
      window.__blocks ??= (e) => (e.querySelector(":scope > .tavo-chunk") ? e.querySelectorAll(":scope > .tavo-chunk > *").length : e.childElementCount);
      window.__atKey = null;
      document.addEventListener("keydown", () => (window.__atKey ??= window.__blocks(document.querySelector(".tavo-editor"))), { capture: true });
    });
    // The caret at the paragraph's end, not its first line's (an earlier test's font size may
    // wrap it, and a click lands mid-paragraph); set again until the editor, which places its own
    // caret as it takes focus, leaves it there.
    await page.evaluate(async () => {
      const editor = document.querySelector(".tavo-editor");
      const p = editor.querySelector("p");
      editor.focus();
      const atEnd = (sel) => {
        if (!sel.isCollapsed || !sel.rangeCount || !p.contains(sel.anchorNode)) return false;
        const rest = document.createRange();
        rest.setStart(sel.anchorNode, sel.anchorOffset);
        rest.setEnd(p, p.childNodes.length);
        return rest.toString() === "";
      };
      for (let i = 0; i < 50; i++) {
        const sel = getSelection();
        if (i > 0 && atEnd(sel)) return;
        const range = document.createRange();
        range.selectNodeContents(p);
        range.collapse(false);
        sel.removeAllRanges();
        sel.addRange(range);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      }
    });
    await page.keyboard.type(typed);
    return page.evaluate(() => window.__atKey);
  }
  /** Where two texts first differ, for a failure message. */
  const firstDifference = (a, b) => {
    let i = 0;
    while (i < a.length && a[i] === b[i]) i++;
    return `at ${i}: ${JSON.stringify(a.slice(Math.max(0, i - 40), i + 40))} against ${JSON.stringify(b.slice(Math.max(0, i - 40), i + 40))}`;
  };
  const wholeShown = (page) =>
    page.waitForFunction(() => (document.querySelector(".tavo-editor")?.lastElementChild?.textContent ?? "").includes("The end is here."), null, {
      timeout: 30000,
    });

  test("a long note takes input at its first screen; the typing survives the rest of the read, is saved with the note unchanged around it, and undo removes only it", async ({ page, app, vault }) => {
    const text = bigNote();
    assert.ok(text.length > 256 * 1024);
    writeNote(vault, "doc/big.md", text);
    await openVault(page, app, vault, { general: { auto_save: true } });
    // Every frame: whether the editor took input and how many blocks it held.
    await page.evaluate(() => {
      window.__blocks ??= (e) => (e.querySelector(":scope > .tavo-chunk") ? e.querySelectorAll(":scope > .tavo-chunk > *").length : e.childElementCount);
      window.__frames = [];
      const sample = () => {
        const e = document.querySelector(".tavo-editor");
        if (e) window.__frames.push({ editable: e.getAttribute("contenteditable"), blocks: window.__blocks(e), children: e.childElementCount });
        requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
    });
    await openNote(page, "doc/big.md", "Paragraph 0 of part 1 in Big");
    const atKey = await typeAtFirstScreen(page, " Added");
    await wholeShown(page);
    const frames = await page.evaluate(() => window.__frames);
    const whole = frames[frames.length - 1].blocks;
    assert.ok(atKey < whole, `${atKey} of ${whole} blocks when the first key landed`);
    assert.ok(frames.some((f) => f.editable === "true" && f.blocks > 1 && f.blocks < whole), JSON.stringify(frames.slice(0, 5)));
    // The blocks lie in chunks: a key's update meets a few dozen siblings, not every block.
    const { children } = frames[frames.length - 1];
    assert.ok(children * 16 < whole, `${children} elements in the editor for ${whole} blocks`);
    const file = path.join(vault, "doc/big.md");
    const saved = await waitForFile(file, (t) => t.includes("Added"));
    const expected = text.replace("Paragraph 0 of part 1 in Big, with enough words to fill a line.", "$& Added");
    assert.ok(saved === expected, `saved ${firstDifference(saved, expected)}`);
    // Undo takes back the typing and nothing the read appended.
    await page.keyboard.press("Control+KeyZ");
    await page.waitForFunction(() => !document.querySelector(".tavo-editor").textContent.includes("Added"), null, { timeout: 5000 });
    assert.equal(await page.evaluate(() => window.__blocks(document.querySelector(".tavo-editor"))), whole);
    const undone = await waitForFile(file, (t) => !t.includes("Added"));
    assert.ok(undone === text, `saved ${firstDifference(undone, text)}`);
  });

  test("keys typed and taken back while a long note is still read reach the file in order; the tab shows unsaved until the file holds the last", async ({ page, app, vault }) => {
    const text = bigNote();
    writeNote(vault, "doc/big.md", text);
    await openVault(page, app, vault, { general: { auto_save: true } });
    // Writes wait while the test holds them, as on a slow disk.
    const held = [];
    let holding = false;
    await page.route("**/ipc/vault_write_with_checksum", (route) => (holding ? void held.push(route) : route.continue()));
    // A busy machine: the page's thread runs several times slower, so keys meet the read.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 6 });
    await openNote(page, "doc/big.md", "Paragraph 0 of part 1 in Big");
    const file = path.join(vault, "doc/big.md");
    const line = (p) => `Paragraph ${p} of part 1 in Big, with enough words to fill a line.`;
    const caretIn = (p, offset) =>
      page.evaluate(
        ([n, at]) => {
          const node = [...document.querySelectorAll(".tavo-editor p")][n].firstChild;
          const range = document.createRange();
          range.setStart(node, at);
          getSelection().removeAllRanges();
          getSelection().addRange(range);
        },
        [p, offset],
      );
    const dirty = () => page.evaluate(() => !!document.querySelector('[data-testid="tab-dirty"]'));
    // Mid-paragraph, at the first screen, while the rest is read.
    for (let round = 0; round < 8; round++) {
      await caretIn(round % 5, 10);
      await page.keyboard.type("x");
      await page.keyboard.press("Backspace");
    }
    await caretIn(2, 10);
    await page.keyboard.type("Q");
    let expected = text.replace(line(2), `${line(2).slice(0, 10)}Q${line(2).slice(10)}`);
    await wholeShown(page);
    await page.waitForFunction(() => !document.querySelector('[data-testid="tab-dirty"]'), null, { timeout: 30000 });
    let saved = fs.readFileSync(file, "utf8");
    assert.ok(saved === expected, `the tab shows saved, the file ${firstDifference(saved, expected)}`);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });

    // A key typed while a write runs, saved, then taken back before that write is answered.
    holding = true;
    await caretIn(3, 10);
    await page.keyboard.type("A");
    expected = expected.replace(line(3), `${line(3).slice(0, 10)}A${line(3).slice(10)}`);
    await page.keyboard.press("Control+KeyS");
    for (let i = 0; i < 200 && !held.length; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(held.length, 1);
    await page.keyboard.type("x");
    await page.keyboard.press("Control+KeyS");
    await page.keyboard.press("Backspace");
    holding = false;
    await held.shift().continue();
    for (let i = 0; i < 400 && (await dirty()); i++) await new Promise((r) => setTimeout(r, 25));
    saved = fs.readFileSync(file, "utf8");
    assert.ok(saved === expected, `the tab shows saved, the file ${firstDifference(saved, expected)}`);
    const shown = await page.evaluate(() => document.querySelector(".tavo-editor").textContent);
    assert.ok(shown.includes("Paragraph Q2 of part 1") && shown.includes("Paragraph A3 of part 1") && !shown.includes("Ax"));
  });

  test("closing the tab of a long note while its rest is read saves the whole note with the edit", async ({ page, app, vault }) => {
    const text = bigNote();
    writeNote(vault, "doc/big.md", text);
    await openVault(page, app, vault, { general: { auto_save: true } });
    await openNote(page, "doc/big.md", "Paragraph 0 of part 1 in Big");
    const atKey = await typeAtFirstScreen(page, " Closing");
    await page.keyboard.press("Control+KeyW");
    await page.waitForFunction(() => !document.querySelector(".tavo-editor"), null, { timeout: 10000 });
    const saved = await waitForFile(path.join(vault, "doc/big.md"), (t) => t.includes("Closing"));
    const expected = text.replace("Paragraph 0 of part 1 in Big, with enough words to fill a line.", "$& Closing");
    assert.ok(saved === expected, `saved ${firstDifference(saved, expected)}; ${atKey} blocks at the first key`);
  });

  test("select all at the first screen of a long note takes the whole note", async ({ page, app, vault }) => {
    writeNote(vault, "doc/big.md", bigNote());
    await openVault(page, app, vault);
    await openNote(page, "doc/big.md", "Paragraph 0 of part 1 in Big");
    await page.click(".tavo-editor p");
    await page.keyboard.press("Control+KeyA");
    const selected = await page.evaluate(() => {
      const sel = getSelection();
      return { text: sel.toString().slice(-200), last: document.querySelector(".tavo-editor").lastElementChild.textContent };
    });
    assert.ok(selected.last.includes("The end is here."), selected.last);
    assert.ok(selected.text.includes("The end is here."), selected.text);
  });

  test("each tab keeps its own scroll position", async ({ page, app, vault }) => {
    writeNote(vault, "doc/a.md", longNote("Alpha", 40));
    writeNote(vault, "doc/b.md", longNote("Beta", 40));
    await openVault(page, app, vault);
    await openNote(page, "doc/a.md", "in Alpha");
    await page.evaluate(() => (document.querySelector(".tavo-editor-scroll").scrollTop = 3000));
    await page.waitForTimeout(300);
    await openNote(page, "doc/b.md", "in Beta");
    assert.equal(await scrollTop(page), 0);
    await page.evaluate(() => (document.querySelector(".tavo-editor-scroll").scrollTop = 1200));
    await page.waitForTimeout(300);
    await page.click('[data-testid="explorer-row"][data-path="doc/a.md"]');
    await page.waitForFunction(() => Math.abs(document.querySelector(".tavo-editor-scroll").scrollTop - 3000) < 2, null, { timeout: 5000 });
    await page.click('[data-testid="explorer-row"][data-path="doc/b.md"]');
    await page.waitForFunction(() => Math.abs(document.querySelector(".tavo-editor-scroll").scrollTop - 1200) < 2, null, { timeout: 5000 });
    // The area around the pane does not scroll.
    assert.equal(await page.evaluate(() => document.querySelector(".shell-centre-view").scrollTop), 0);
  });

  test("a quick-search hit deep in a long note is in view after opening", async ({ page, app, vault }) => {
    writeNote(vault, "doc/long.md", longNote("Long", 60, "wombatword"));
    for (let i = 0; i < 100; i++) {
      const r = await app.invoke("search_query_simple", { query: "wombatword", maxResults: 5 });
      if (r.ok && r.value.items.some((h) => h.docId === "doc/long.md")) break;
      await new Promise((res) => setTimeout(res, 100));
    }
    await openVault(page, app, vault);
    await page.keyboard.press("Control+KeyP");
    await page.locator(".search-dialog .search-input").fill("wombatword");
    await page.locator(".search-dialog .search-hit").first().waitFor({ timeout: 5000 });
    await page.keyboard.press("Enter");
    await page.waitForFunction(
      () => {
        const h = [...document.querySelectorAll(".tavo-editor h2")].find((e) => e.textContent === "Deep end");
        const area = document.querySelector(".tavo-editor-scroll")?.getBoundingClientRect();
        if (!h || !area) return false;
        const r = h.getBoundingClientRect();
        return r.top >= area.top && r.bottom <= area.bottom;
      },
      null,
      { timeout: 8000 },
    );
    assert.ok((await scrollTop(page)) > 3000);
  });
};
